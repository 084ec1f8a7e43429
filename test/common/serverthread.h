#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <initializer_list>

namespace VYC {
namespace Test {

// Runs the test server (and its front end) on a thread of its own while it
// lives, as a server in another process would: the client's thread then sees
// a reply as it arrives, not in one piece after the server, busy on the same
// thread, has written it, and that thread's work is the program's alone.
class ServerThread
{
public:
    ServerThread(std::initializer_list<QObject *> objects)
        : _objects(objects)
    {
        for (QObject *o : _objects)
            o->moveToThread(&_thread);
        _thread.start();
    }
    ~ServerThread()
    {
        QThread *here = QThread::currentThread();
        for (QObject *o : _objects)
            QMetaObject::invokeMethod(o, [o, here] { o->moveToThread(here); }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }

private:
    QList<QObject *> _objects;
    QThread _thread;
};

} // namespace Test
} // namespace VYC
