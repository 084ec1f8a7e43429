#pragma once

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers dialogs that the code under test opens, modal ones included: a
// timer keeps looking for a visible top-level widget of type T and hands
// each newly shown one to the test's handler once. The timer runs in nested
// event loops too, so it reaches dialogs that exec() or wait for an answer.
template <typename T>
class DialogWatcher
{
public:
    explicit DialogWatcher(std::function<void(T *)> handler)
        : _handler(std::move(handler))
    {
        QObject::connect(&_timer, &QTimer::timeout, [this] { look(); });
        _timer.start(20);
    }

    int shown() const { return _shown; }

private:
    void look()
    {
        for (auto *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<T *>(widget);
            if (!dialog)
                continue;
            if (!dialog->isVisible()) {
                if (dialog == _current)
                    _current = nullptr;
                continue;
            }
            if (dialog == _current)
                continue;
            _current = dialog;
            ++_shown;
            _handler(dialog);
            // A check that failed inside the handler must not leave a modal
            // dialog waiting for an answer that never comes.
            if (QTest::currentTestFailed() && dialog->isVisible()) {
                if (auto *modal = qobject_cast<QDialog *>(dialog))
                    modal->reject();
            }
            if (!dialog->isVisible())
                _current = nullptr;
            return;
        }
    }

    std::function<void(T *)> _handler;
    QTimer _timer;
    QPointer<T> _current;
    int _shown = 0;
};
