#include "pushnotifications.h"

#include <QLoggingCategory>
#include <QWebSocket>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "networkutil_p.h"

Q_LOGGING_CATEGORY(lcPushNotifications, "skarvelin.sync.pushnotifications", QtInfoMsg)

namespace VYC {

namespace {

constexpr int defaultPingIntervalMs = 30 * 1000;
constexpr int maxAllowedFailedAuthenticationAttempts = 3;
// The server's messages are a few short words; anything much larger is no
// message of the channel and is not taken in.
constexpr quint64 maxIncomingMessageBytes = 64 * 1024;
// What a log line quotes of a text from the server.
constexpr int loggedCharacters = 128;

QString forLog(const QString &text)
{
    if (text.size() <= loggedCharacters)
        return text;
    return text.left(loggedCharacters) + QStringLiteral("... (%1 characters)").arg(text.size());
}

} // namespace

PushNotifications::PushNotifications(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _webSocket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    connect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);
    connect(_webSocket, &QWebSocket::connected, this, &PushNotifications::onWebSocketConnected);
    connect(_webSocket, &QWebSocket::disconnected, this, &PushNotifications::onWebSocketDisconnected);
    connect(_webSocket, &QWebSocket::pong, this, &PushNotifications::onWebSocketPongReceived);
    connect(_webSocket, &QWebSocket::aboutToClose, this, &PushNotifications::onWebSocketAboutToClose);

    // Qt would otherwise take in frames and messages of up to 2 GiB, each
    // whole, before handing them over.
    _webSocket->setMaxAllowedIncomingFrameSize(maxIncomingMessageBytes);
    _webSocket->setMaxAllowedIncomingMessageSize(maxIncomingMessageBytes);

    connect(&_pingTimer, &QTimer::timeout, this, &PushNotifications::pingWebSocketServer);
    _pingTimer.setSingleShot(true);
    _pingTimer.setInterval(defaultPingIntervalMs);

    connect(&_pingTimedOutTimer, &QTimer::timeout, this, &PushNotifications::onPingTimedOut);
    _pingTimedOutTimer.setSingleShot(true);
    _pingTimedOutTimer.setInterval(defaultPingIntervalMs);
}

PushNotifications::~PushNotifications()
{
    closeWebSocket();
}

void PushNotifications::setup()
{
    qCInfo(lcPushNotifications) << "Setup push notifications";
    _failedAuthenticationAttemptsCount = 0;
    reconnectToWebSocket();
}

void PushNotifications::reconnectToWebSocket()
{
    closeWebSocket();
    openWebSocket();
}

void PushNotifications::closeWebSocket()
{
    qCInfo(lcPushNotifications) << "Close websocket for account" << _account->url();

    _pingTimer.stop();
    _pingTimedOutTimer.stop();
    _isReady = false;

    if (_reconnectTimer)
        _reconnectTimer->stop();

    // Closing on purpose is no error worth handling.
    disconnect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    disconnect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);

    ++_generation;
    _closingOnPurpose = true;
    _webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    _closingOnPurpose = false;
}

void PushNotifications::onWebSocketAboutToClose()
{
    // Qt closes the channel itself when the server sends what it does not
    // take (a message over the bound, a broken frame), or the server closes
    // it with such a reason. Either ends the channel as an error does; the
    // rest of what the server is sending is not read.
    const auto code = _webSocket->closeCode();
    if (_closingOnPurpose || code == QWebSocketProtocol::CloseCodeNormal)
        return;
    const auto generation = _generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, code] {
            if (generation != _generation)
                return; // closed or opened anew meanwhile
            qCWarning(lcPushNotifications).nospace()
                << "Websocket closed for account " << _account->url() << ": " << forLog(_webSocket->closeReason()) << " (close code "
                << int(code) << ", messages are taken up to " << maxIncomingMessageBytes << " bytes)";
            closeWebSocket();
            _webSocket->abort();
            emit connectionLost();
        },
        Qt::QueuedConnection);
}

bool PushNotifications::isAcceptableEndpoint(const QUrl &accountUrl, const QUrl &endpoint)
{
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    // The WebSocket schemes stand for the HTTP ones they run over.
    QUrl asHttp = endpoint;
    if (endpoint.scheme() == QLatin1String("wss"))
        asHttp.setScheme(QStringLiteral("https"));
    else if (endpoint.scheme() == QLatin1String("ws"))
        asHttp.setScheme(QStringLiteral("http"));
    else
        return false;
    return NetworkUtil::sameOrigin(accountUrl, asHttp);
}

void PushNotifications::openWebSocket()
{
    const auto capabilities = _account->capabilities();
    const auto webSocketUrl = capabilities.pushNotificationsWebSocketUrl();

    // The login sends the user's password in the first frames, so it goes
    // only where the account's own password may go.
    if (!isAcceptableEndpoint(_account->url(), webSocketUrl)) {
        qCWarning(lcPushNotifications) << "Not opening push channel" << forLog(webSocketUrl.toString(QUrl::RemoveUserInfo))
                                       << "for account" << _account->url()
                                       << ": it must be on the account's own scheme (wss:// for https, ws:// for http), host and port";
        // Refused like a certificate: the account learns that push is not
        // available, polls instead and tries the set-up again later.
        emit authenticationFailed();
        return;
    }

    qCInfo(lcPushNotifications) << "Open connection to websocket on" << forLog(webSocketUrl.toString(QUrl::RemoveUserInfo))
                                << "for account" << _account->url();
    ++_generation;
    connect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError, Qt::UniqueConnection);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors, Qt::UniqueConnection);
    _webSocket->open(webSocketUrl);
}

void PushNotifications::onWebSocketConnected()
{
    qCInfo(lcPushNotifications) << "Connected to websocket for account" << _account->url();

    connect(_webSocket, &QWebSocket::textMessageReceived, this, &PushNotifications::onWebSocketTextMessageReceived,
        Qt::UniqueConnection);

    authenticateOnWebSocket();
}

void PushNotifications::authenticateOnWebSocket()
{
    const auto credentials = _account->credentials();
    const auto username = credentials ? credentials->user() : QString();
    const auto password = credentials ? credentials->password() : QString();

    _webSocket->sendTextMessage(username);
    _webSocket->sendTextMessage(password);
}

void PushNotifications::onWebSocketDisconnected()
{
    qCInfo(lcPushNotifications) << "Disconnected from websocket for account" << _account->url();
}

void PushNotifications::onWebSocketTextMessageReceived(const QString &message)
{
    qCInfo(lcPushNotifications) << "Received push notification:" << forLog(message);

    if (message == QLatin1String("notify_file")) {
        handleNotifyFile();
    } else if (message == QLatin1String("notify_activity")) {
        handleNotifyActivity();
    } else if (message == QLatin1String("notify_notification")) {
        handleNotifyNotification();
    } else if (message == QLatin1String("authenticated")) {
        handleAuthenticated();
    } else if (message == QLatin1String("err: Invalid credentials")) {
        handleInvalidCredentials();
    }
}

void PushNotifications::onWebSocketError(QAbstractSocket::SocketError error)
{
    // Opening a socket that is still connecting, or closing one that never
    // opened, reports this; it is no failure of the channel.
    if (error == QAbstractSocket::UnfinishedSocketOperationError)
        return;

    qCWarning(lcPushNotifications) << "Websocket error on with account" << _account->url() << error;
    closeWebSocket();
    emit connectionLost();
}

bool PushNotifications::tryReconnectToWebSocket()
{
    ++_failedAuthenticationAttemptsCount;
    if (_failedAuthenticationAttemptsCount >= maxAllowedFailedAuthenticationAttempts) {
        qCInfo(lcPushNotifications) << "Max authentication attempts reached";
        return false;
    }

    if (!_reconnectTimer)
        initReconnectTimer();

    _reconnectTimer->setInterval(static_cast<int>(_reconnectTimerInterval));
    _reconnectTimer->start();

    return true;
}

void PushNotifications::initReconnectTimer()
{
    _reconnectTimer = new QTimer(this);
    _reconnectTimer->setSingleShot(true);
    connect(_reconnectTimer, &QTimer::timeout, this, &PushNotifications::reconnectToWebSocket);
}

void PushNotifications::onWebSocketSslErrors(const QList<QSslError> &errors)
{
    qCWarning(lcPushNotifications) << "Websocket ssl errors on with account" << _account->url() << errors;
    closeWebSocket();
    emit authenticationFailed();
}

void PushNotifications::handleAuthenticated()
{
    qCInfo(lcPushNotifications) << "Authenticated successful on websocket";
    _failedAuthenticationAttemptsCount = 0;
    _isReady = true;
    startPingTimer();
    emit ready();

    // Whatever happened while the channel was down is unknown: refresh all.
    emitFilesChanged();
    emitNotificationsChanged();
    emitActivitiesChanged();
}

void PushNotifications::handleNotifyFile()
{
    qCInfo(lcPushNotifications) << "Files push notification arrived";
    emitFilesChanged();
}

void PushNotifications::handleInvalidCredentials()
{
    qCInfo(lcPushNotifications) << "Invalid credentials submitted to websocket";
    if (!tryReconnectToWebSocket()) {
        closeWebSocket();
        emit authenticationFailed();
    }
}

void PushNotifications::handleNotifyNotification()
{
    qCInfo(lcPushNotifications) << "Push notification arrived";
    emitNotificationsChanged();
}

void PushNotifications::handleNotifyActivity()
{
    qCInfo(lcPushNotifications) << "Push activity arrived";
    emitActivitiesChanged();
}

void PushNotifications::onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    Q_UNUSED(payload)
    qCDebug(lcPushNotifications) << "Pong received in time";
    _pongReceivedFromWebSocketServer = true;
    startPingTimer();
}

void PushNotifications::onPingTimedOut()
{
    if (_pongReceivedFromWebSocketServer) {
        qCDebug(lcPushNotifications) << "Websocket respond with a pong in time.";
        return;
    }

    qCInfo(lcPushNotifications) << "Websocket did not respond with a pong in time. Try to reconnect.";
    setup();
}

void PushNotifications::setReconnectTimerInterval(uint32_t interval)
{
    _reconnectTimerInterval = interval;
}

bool PushNotifications::isReady() const
{
    return _isReady;
}

void PushNotifications::setPingInterval(int timeoutInterval)
{
    _pingTimer.setInterval(timeoutInterval);
    _pingTimedOutTimer.setInterval(timeoutInterval);
}

void PushNotifications::pingWebSocketServer()
{
    qCDebug(lcPushNotifications) << "Ping websocket server";

    _pongReceivedFromWebSocketServer = false;

    _webSocket->ping({});
    startPingTimedOutTimer();
}

void PushNotifications::startPingTimer()
{
    _pingTimedOutTimer.stop();
    _pingTimer.start();
}

void PushNotifications::startPingTimedOutTimer()
{
    _pingTimedOutTimer.start();
}

void PushNotifications::emitFilesChanged()
{
    emit filesChanged(_account);
}

void PushNotifications::emitNotificationsChanged()
{
    emit notificationsChanged(_account);
}

void PushNotifications::emitActivitiesChanged()
{
    emit activitiesChanged(_account);
}

}
