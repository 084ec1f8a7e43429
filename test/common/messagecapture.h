#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

// Collects the log lines of a test while it runs, so the test can assert
// what the user's log would show. Install in init(), remove in cleanup().
class MessageCapture
{
public:
    // With Echo::On each line also goes on to the handler installed before,
    // so the test's own output still shows it.
    enum class Echo { Off, On };

    explicit MessageCapture(Echo echo = Echo::Off)
        : _echo(echo)
    {
        _previous = qInstallMessageHandler(&MessageCapture::handler);
        instance() = this;
    }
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
    // The lines written by threads other than the one that installed the
    // capture, in their order.
    QStringList linesFromOtherThreads() const
    {
        QMutexLocker locker(&_mutex);
        return _otherThreadLines;
    }
    // The warnings and worse among the lines.
    QStringList warnings() const
    {
        QMutexLocker locker(&_mutex);
        return _warnings;
    }
    void clear()
    {
        QMutexLocker locker(&_mutex);
        _lines.clear();
        _warnings.clear();
        _otherThreadLines.clear();
    }

private:
    static MessageCapture *&instance()
    {
        static MessageCapture *current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        auto *self = instance();
        if (!self)
            return;
        {
            QMutexLocker locker(&self->_mutex);
            self->_lines.append(msg);
            if (QThread::currentThread() != self->_thread)
                self->_otherThreadLines.append(msg);
            if (type != QtDebugMsg && type != QtInfoMsg)
                self->_warnings.append(msg);
        }
        if (self->_echo == Echo::On && self->_previous)
            self->_previous(type, context, msg);
    }

    const Echo _echo;
    mutable QMutex _mutex;
    QStringList _lines;
    QStringList _warnings;
    QStringList _otherThreadLines;
    QThread *const _thread = QThread::currentThread();
    QtMessageHandler _previous = nullptr;
};
