#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include "syncexport.h"

class QWebSocket;

namespace VYC {

class Account;

// One account's client of the server's push channel: a WebSocket endpoint
// announced in the capabilities. Logs in with the account's credentials,
// keeps the connection alive with pings and turns the server's messages into
// filesChanged, activitiesChanged and notificationsChanged. A child of its
// account; lives on the GUI thread.
class SYNC_EXPORT PushNotifications : public QObject
{
    Q_OBJECT

public:
    explicit PushNotifications(Account *account, QObject *parent = nullptr);
    ~PushNotifications() override;

    // Drops any open channel and opens it again, from zero refusals.
    void setup();

    void setReconnectTimerInterval(uint32_t interval);
    bool isReady() const;
    void setPingInterval(int timeoutInterval);

    // Whether the account may send its credentials to this endpoint: a
    // WebSocket on the account's own scheme (wss for https, ws for http),
    // host and port.
    static bool isAcceptableEndpoint(const QUrl &accountUrl, const QUrl &endpoint);

signals:
    void ready();
    void filesChanged(VYC::Account *account);
    void activitiesChanged(VYC::Account *account);
    void notificationsChanged(VYC::Account *account);
    void authenticationFailed();
    void connectionLost();

private slots:
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketAboutToClose();
    void onWebSocketTextMessageReceived(const QString &message);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketSslErrors(const QList<QSslError> &errors);
    void onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onPingTimedOut();

private:
    void openWebSocket();
    void reconnectToWebSocket();
    void closeWebSocket();
    void authenticateOnWebSocket();
    bool tryReconnectToWebSocket();
    void initReconnectTimer();
    void pingWebSocketServer();
    void startPingTimer();
    void startPingTimedOutTimer();

    void handleAuthenticated();
    void handleNotifyFile();
    void handleInvalidCredentials();
    void handleNotifyNotification();
    void handleNotifyActivity();

    void emitFilesChanged();
    void emitNotificationsChanged();
    void emitActivitiesChanged();

    Account *_account = nullptr;
    QWebSocket *_webSocket;
    uint8_t _failedAuthenticationAttemptsCount = 0;
    QTimer *_reconnectTimer = nullptr;
    uint32_t _reconnectTimerInterval = 20 * 1000;
    bool _isReady = false;
    bool _closingOnPurpose = false;
    // Counts the openings and closings, so that a late reaction to an
    // earlier channel leaves the present one alone.
    quint64 _generation = 0;

    QTimer _pingTimer;
    QTimer _pingTimedOutTimer;
    bool _pongReceivedFromWebSocketServer = false;
};

}
