#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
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
    void onBurstTimerTimeout();
    void checkChannelLoad();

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

    // Ends the channel for a fault of the server's, after the present
    // slot: one warning with the reason, then as a lost connection.
    void dropChannel(const QString &reason);
    // Counts what the server makes the channel do beyond its messages.
    void countControlTraffic(qint64 bytesSent, int unaskedPongs);
    // Logs what a burst brought since the last line, if anything.
    void logBurst();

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
    bool _dropQueued = false;

    // What the server made the channel send, and the pongs it sent without
    // a ping of ours, since the window started.
    QElapsedTimer _controlWindow;
    qint64 _bytesSentInWindow = 0;
    int _unaskedPongsInWindow = 0;

    // Runs from a message that was handled at once, and again while
    // messages keep coming. The messages it holds are logged as one line
    // and each kind of change among them is announced once when it fires.
    QTimer _burstTimer;
    QElapsedTimer _burstClock;
    int _burstFiles = 0;
    int _burstActivities = 0;
    int _burstNotifications = 0;
    int _burstOther = 0;
    // A login accepted again within the burst: everything is refreshed.
    bool _burstRefreshAll = false;
};

}
