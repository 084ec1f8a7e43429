#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the log lines of a test while it runs, so the test can assert
// what the user's log would show. Install in init(), remove in cleanup().
class MessageCapture
{
public:
    MessageCapture() { _previous = qInstallMessageHandler(&MessageCapture::handler); instance() = this; }
    ~MessageCapture()
    {
        qInstallMessageHandler(_previous);
        instance() = nullptr;
    }

    bool contains(const QString &text) const
    {
        QMutexLocker locker(&_mutex);
        for (const auto &line : _lines) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    QStringList lines() const
    {
        QMutexLocker locker(&_mutex);
        return _lines;
    }
    void clear()
    {
        QMutexLocker locker(&_mutex);
        _lines.clear();
    }

private:
    static MessageCapture *&instance()
    {
        static MessageCapture *current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        if (auto *self = instance()) {
            QMutexLocker locker(&self->_mutex);
            self->_lines.append(msg);
        }
        Q_UNUSED(type)
        Q_UNUSED(context)
    }

    mutable QMutex _mutex;
    QStringList _lines;
    QtMessageHandler _previous = nullptr;
};
