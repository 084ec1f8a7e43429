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

// The channel itself sends its login (the user name and the password) and
// an empty ping, 6 bytes on the wire, every half minute. All else it sends
// are pongs, which Qt writes by itself for every ping of the server while it
// reads, and keeps in full while the server does not read them. A live
// channel needs a ping or two a minute each way; a server that makes it do
// far more is flooding it, and the channel is closed when:
// - more bytes wait to be sent than a login ever needs;
constexpr qint64 maxQueuedBytes = 64 * 1024;
// - within one window, the channel sent more than this: some 500 pongs to
//   pings of the largest payload, or 10000 to empty ones;
constexpr qint64 maxBytesSentPerWindow = 64 * 1024;
// - within one window, more pongs came than this that no ping asked for.
constexpr int maxUnaskedPongsPerWindow = 100;
constexpr qint64 controlWindowMs = 10 * 1000;

// Messages that follow a message within this interval are held: when it
// ends they are told in one log line with their count, each kind of change
// among them is announced once (the listeners log and work for every
// announcement), and the next interval starts. An interval without messages
// ends the burst.
constexpr int burstIntervalMs = 1000;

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
    connect(_webSocket, &QWebSocket::bytesWritten, this, [this](qint64 bytes) { countControlTraffic(bytes, 0); });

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

    connect(&_burstTimer, &QTimer::timeout, this, &PushNotifications::onBurstTimerTimeout);
    _burstTimer.setSingleShot(true);
    _burstTimer.setInterval(burstIntervalMs);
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

    // What a burst held so far is logged; its changes are not announced any
    // more: a new login announces everything, and without one the account
    // polls.
    logBurst();
    _burstTimer.stop();

    // Closing on purpose is no error worth handling.
    disconnect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    disconnect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);

    ++_generation;
    _dropQueued = false;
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
    dropChannel(QStringLiteral("%1 (close code %2, messages are taken up to %3 bytes)")
                    .arg(forLog(_webSocket->closeReason()))
                    .arg(int(code))
                    .arg(maxIncomingMessageBytes));
}

void PushNotifications::dropChannel(const QString &reason)
{
    // Called from within the socket's own handling of what it read, where
    // the socket must not go away yet.
    if (_dropQueued)
        return;
    _dropQueued = true;
    const auto generation = _generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, reason] {
            if (generation != _generation)
                return; // closed or opened anew meanwhile
            qCWarning(lcPushNotifications).nospace() << "Websocket closed for account " << _account->url() << ": " << reason;
            closeWebSocket();
            // Drops what still waits to be sent.
            _webSocket->abort();
            emit connectionLost();
        },
        Qt::QueuedConnection);
}

void PushNotifications::checkChannelLoad()
{
    countControlTraffic(0, 0);
}

void PushNotifications::countControlTraffic(qint64 bytesSent, int unaskedPongs)
{
    // What a channel that is being closed still reports is no doing of the
    // server's.
    if (_closingOnPurpose || _webSocket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!_controlWindow.isValid() || _controlWindow.elapsed() >= controlWindowMs) {
        _controlWindow.start();
        _bytesSentInWindow = 0;
        _unaskedPongsInWindow = 0;
    }
    _bytesSentInWindow += bytesSent;
    _unaskedPongsInWindow += unaskedPongs;

    const qint64 queued = _webSocket->bytesToWrite();
    if (queued > maxQueuedBytes) {
        dropChannel(QStringLiteral("%1 bytes wait to be sent, over the %2 allowed: the server sends pings and does not read the pongs")
                        .arg(queued)
                        .arg(maxQueuedBytes));
    } else if (_bytesSentInWindow > maxBytesSentPerWindow) {
        dropChannel(QStringLiteral("%1 bytes sent within %2 ms, over the %3 allowed: the server keeps the channel answering pings")
                        .arg(_bytesSentInWindow)
                        .arg(_controlWindow.elapsed())
                        .arg(maxBytesSentPerWindow));
    } else if (_unaskedPongsInWindow > maxUnaskedPongsPerWindow) {
        dropChannel(QStringLiteral("%1 pongs without a ping within %2 ms, over the %3 allowed")
                        .arg(_unaskedPongsInWindow)
                        .arg(_controlWindow.elapsed())
                        .arg(maxUnaskedPongsPerWindow));
    }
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
    _controlWindow.start();
    _bytesSentInWindow = 0;
    _unaskedPongsInWindow = 0;
    _webSocket->open(webSocketUrl);

    // Qt answers the server's pings while it reads, and tells nobody; the
    // socket it reads from is its child, made by open. What each read left
    // to be sent is looked at once Qt has handled the read: Qt does so in a
    // queued call, and this one is queued after it.
    const auto sockets = _webSocket->findChildren<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (auto *socket : sockets) {
        connect(socket, &QIODevice::readyRead, this, &PushNotifications::checkChannelLoad,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }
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
    const bool files = message == QLatin1String("notify_file");
    const bool activity = message == QLatin1String("notify_activity");
    const bool notification = message == QLatin1String("notify_notification");
    const bool authenticated = message == QLatin1String("authenticated");
    const bool refused = message == QLatin1String("err: Invalid credentials");

    // The answers to the login are acted on at once: they come once per
    // login. A login accepted again changes nothing but asks, as the login
    // did, that everything be refreshed.
    const bool loginAnswer = refused || (authenticated && !_isReady);
    if (_burstTimer.isActive() && !loginAnswer) {
        if (files || activity || notification) {
            _burstFiles += files ? 1 : 0;
            _burstActivities += activity ? 1 : 0;
            _burstNotifications += notification ? 1 : 0;
        } else {
            _burstRefreshAll = _burstRefreshAll || authenticated;
            ++_burstOther;
        }
        return;
    }

    qCInfo(lcPushNotifications) << "Received push notification:" << forLog(message);
    if (!loginAnswer) {
        _burstClock.start();
        _burstTimer.start();
    }

    if (files) {
        handleNotifyFile();
    } else if (activity) {
        handleNotifyActivity();
    } else if (notification) {
        handleNotifyNotification();
    } else if (authenticated) {
        handleAuthenticated();
    } else if (refused) {
        handleInvalidCredentials();
    }
}

void PushNotifications::onBurstTimerTimeout()
{
    const bool files = _burstFiles > 0 || _burstRefreshAll;
    const bool activities = _burstActivities > 0 || _burstRefreshAll;
    const bool notifications = _burstNotifications > 0 || _burstRefreshAll;
    if (_burstFiles + _burstActivities + _burstNotifications + _burstOther == 0)
        return; // the burst is over
    logBurst();
    // More may follow: they are held until the next interval ends.
    _burstClock.start();
    _burstTimer.start();
    if (files)
        emitFilesChanged();
    if (notifications)
        emitNotificationsChanged();
    if (activities)
        emitActivitiesChanged();
}

void PushNotifications::logBurst()
{
    const qint64 count = qint64(_burstFiles) + _burstActivities + _burstNotifications + _burstOther;
    if (count == 0)
        return;
    qCInfo(lcPushNotifications).nospace() << "Received " << count << " more push notifications within "
                                          << _burstClock.elapsed() << " ms: " << _burstFiles << " notify_file, "
                                          << _burstActivities << " notify_activity, " << _burstNotifications
                                          << " notify_notification, " << _burstOther << " other";
    _burstFiles = 0;
    _burstActivities = 0;
    _burstNotifications = 0;
    _burstOther = 0;
    _burstRefreshAll = false;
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
    // A pong while none of our pings waits answers nothing.
    if (!_pingTimedOutTimer.isActive())
        countControlTraffic(0, 1);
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
