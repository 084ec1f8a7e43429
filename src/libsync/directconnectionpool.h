#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <optional>
#include <vector>

#include "syncexport.h"

class QAbstractSocket;
class QUrl;

namespace VYC {

// Keeps the connections of finished direct GET replies open for the next
// request to the same server, as HTTP/1.1 allows: a new connection per small
// download would cost more than the download itself. Bounded per server and
// in time; a connection the server closes or writes to while it waits is
// dropped. Owned by the access manager and used on its thread.
class SYNC_EXPORT DirectConnectionPool : public QObject
{
    Q_OBJECT
public:
    // Idle connections kept per server; the oldest beyond it is closed.
    static constexpr int maxIdlePerServer = 6;

    explicit DirectConnectionPool(QObject *parent = nullptr);
    ~DirectConnectionPool() override;

    // An idle connection to the server of `url` (for https, one set up with
    // `configuration`), now the caller's; nullptr when there is none.
    QAbstractSocket *take(const QUrl &url, const QSslConfiguration &configuration);
    // Keeps `socket`, whose last answer was read to its end, for the next
    // request to the server of `url`.
    void put(QAbstractSocket *socket, const QUrl &url, const QSslConfiguration &configuration);

    // How long an unused connection is kept (30 s unless set).
    void setIdleTimeout(std::chrono::milliseconds timeout);
    int idleCount() const { return int(_idle.size()); }

private:
    struct Idle
    {
        QString server;
        std::optional<QSslConfiguration> configuration; // secure connections only
        QAbstractSocket *socket = nullptr;
        QElapsedTimer since;
    };

    void drop(QAbstractSocket *socket);
    void expire();

    std::vector<Idle> _idle;
    QTimer _expiry;
    std::chrono::milliseconds _idleTimeout { 30000 };
};

}
