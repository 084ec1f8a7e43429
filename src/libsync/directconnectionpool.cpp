/*
 * Holds open sockets in _idle, ordered by when they were put in, and hands them out again by
 * server and, for https, by TLS configuration. While a socket waits, the pool is its parent and
 * listens to its signals; take() undoes both before the caller gets it. One single-shot timer
 * serves all entries: put() starts it and expire() sets it again while sockets remain.
 */
#include "directconnectionpool.h"

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QUrl>

namespace VYC {

Q_LOGGING_CATEGORY(lcDirectPool, "skarvelin.sync.networkjob.directpool", QtInfoMsg)

namespace {

    QString serverOf(const QUrl &url)
    {
        const bool tls = url.scheme() == QLatin1String("https");
        return url.scheme() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
            + QString::number(url.port(tls ? 443 : 80));
    }

    bool usesTls(const QUrl &url) { return url.scheme() == QLatin1String("https"); }

}

DirectConnectionPool::DirectConnectionPool(QObject *parent)
    : QObject(parent)
{
    _expiry.setSingleShot(true);
    connect(&_expiry, &QTimer::timeout, this, &DirectConnectionPool::expire);
}

DirectConnectionPool::~DirectConnectionPool()
{
    // Disconnected first, so that closing a socket cannot call drop() and change _idle during this
    // loop.
    for (const Idle &idle : _idle) {
        idle.socket->disconnect(this);
        delete idle.socket;
    }
}

QAbstractSocket *DirectConnectionPool::take(const QUrl &url, const QSslConfiguration &configuration)
{
    const QString server = serverOf(url);
    // The most recently used first: the least likely to have been closed.
    for (auto it = _idle.rbegin(); it != _idle.rend(); ++it) {
        if (it->server != server || (usesTls(url) && !(it->configuration && *it->configuration == configuration)))
            continue;
        QAbstractSocket *socket = it->socket;
        // A reverse iterator's base() points one element further on, hence the std::next. The
        // erase invalidates the iterator, which is why an unusable socket leads to a fresh call
        // instead of another round; each such call has one entry fewer.
        _idle.erase(std::next(it).base());
        socket->disconnect(this);
        socket->setParent(nullptr);
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
            // Closed, or sent what nobody asked for: of no use.
            socket->deleteLater();
            return take(url, configuration);
        }
        return socket;
    }
    return nullptr;
}

void DirectConnectionPool::put(QAbstractSocket *socket, const QUrl &url, const QSslConfiguration &configuration)
{
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    const QString server = serverOf(url);
    int sameServer = 0;
    for (const Idle &idle : _idle)
        sameServer += idle.server == server ? 1 : 0;
    // New entries go to the end, so the first match is the oldest: a seventh connection closes the
    // first. drop() erases from _idle, so the loop must stop right after it.
    if (sameServer >= maxIdlePerServer) {
        for (const Idle &idle : _idle) {
            if (idle.server == server) {
                drop(idle.socket);
                break;
            }
        }
    }

    socket->setParent(this);
    Idle idle;
    idle.server = server;
    if (usesTls(url))
        idle.configuration = configuration;
    idle.socket = socket;
    idle.since.start();
    _idle.push_back(idle);
    // While it waits, anything from the server (data, a close, an error)
    // makes the connection useless.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { drop(socket); });
    // A running timer is left alone, as it is already due for an earlier entry.
    if (!_expiry.isActive())
        _expiry.start(_idleTimeout);
}

void DirectConnectionPool::setIdleTimeout(std::chrono::milliseconds timeout)
{
    _idleTimeout = timeout;
    if (_expiry.isActive())
        _expiry.start(_idleTimeout);
}

void DirectConnectionPool::drop(QAbstractSocket *socket)
{
    for (auto it = _idle.begin(); it != _idle.end(); ++it) {
        if (it->socket != socket)
            continue;
        // Erased and disconnected before abort(), whose own signals would otherwise lead back
        // here. A socket that is no longer listed is ignored.
        _idle.erase(it);
        socket->disconnect(this);
        socket->abort();
        // Possibly called from the socket's own signal.
        socket->deleteLater();
        qCDebug(lcDirectPool) << "dropped an idle connection," << _idle.size() << "left";
        return;
    }
}

void DirectConnectionPool::expire()
{
    // Collected first, because drop() changes the list being walked. With a timeout of 30000 ms
    // and ages of 30000 and 12000, the first socket is dropped and the timer is set to 18000.
    std::vector<QAbstractSocket *> old;
    qint64 nextDue = _idleTimeout.count();
    for (const Idle &idle : _idle) {
        const qint64 age = idle.since.elapsed();
        if (age >= _idleTimeout.count())
            old.push_back(idle.socket);
        else
            nextDue = qMin(nextDue, _idleTimeout.count() - age);
    }
    for (QAbstractSocket *socket : old)
        drop(socket);
    if (!_idle.empty())
        _expiry.start(std::chrono::milliseconds(qMax<qint64>(1, nextDue)));
}

}
