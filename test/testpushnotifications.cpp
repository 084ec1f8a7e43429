#include <QtTest>

#include <QCryptographicHash>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <optional>

#include "fakenetwork.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "residentmemory.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The push channel against a WebSocket server on the loopback address.
namespace {

// A push server that records what each connection sent and lets the test
// answer on the newest one.
class RecordingPushServer : public QObject
{
    Q_OBJECT
public:
    RecordingPushServer()
        : _server(QStringLiteral("push"), QWebSocketServer::NonSecureMode)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            auto *socket = _server.nextPendingConnection();
            socket->setParent(this);
            connections.append(socket);
            frames.append(QStringList());
            const int index = connections.size() - 1;
            connect(socket, &QWebSocket::textMessageReceived, this,
                [this, index](const QString &text) { frames[index].append(text); });
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(_server.serverPort())); }
    void send(const QString &text) { connections.last()->sendTextMessage(text); }

    QList<QWebSocket *> connections;
    QList<QStringList> frames;

private:
    QWebSocketServer _server;
};

// A WebSocket server that accepts the login and then never answers a ping.
class SilentPushServer : public QObject
{
    Q_OBJECT
public:
    SilentPushServer()
    {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            auto *socket = _server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(_server.serverPort())); }
    int connectionCount = 0;

private:
    void onData(QTcpSocket *socket)
    {
        const QByteArray data = socket->readAll();
        if (!data.startsWith("GET "))
            return; // frames: user, password, pings; none is answered except below
        // Counted at the handshake: a connection the client gave up before it
        // was made is no channel.
        ++connectionCount;
        QByteArray key;
        for (const QByteArray &line : data.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        }
        const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
            QCryptographicHash::Sha1).toBase64();
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
        const QByteArray text = "authenticated";
        socket->write(QByteArray(1, char(0x81)) + QByteArray(1, char(text.size())) + text);
    }

    QTcpServer _server;
};

QVariantMap pushCapabilities(const QUrl &endpoint)
{
    return { { QStringLiteral("notify_push"),
        QVariantMap { { QStringLiteral("type"),
                          QStringList { QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications") } },
            { QStringLiteral("endpoints"), QVariantMap { { QStringLiteral("websocket"), endpoint.toString() } } } } } };
}

// The test server's push server, which the test sets to misbehave, and the
// channel of an account to it.
class ServedPushChannel
{
public:
    // The test server, with a user, listens on a loopback port; an account
    // of it, whose closed channel is set up again after backOffMs, is given
    // the push server, and its channel becomes ready. From just before, the
    // log is captured and the resident memory's peak is measured afresh
    // (its size then in before).
    void open(const std::shared_ptr<FakeServer> &fakeServer, int backOffMs)
    {
        QVERIFY(testServer.addUser(QStringLiteral("admin"), QStringLiteral("secret")));
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        pushServer.attach(&front);
        account = fakeAccount(fakeServer, front.url());
        account->setPushNotificationsReconnectInterval(backOffMs);
        ready.emplace(account.data(), &Account::pushNotificationsReady);
        disabled.emplace(account.data(), &Account::pushNotificationsDisabled);
        capture.emplace();
        QVERIFY(resetResidentPeak());
        before = residentKiB();

        account->setCapabilities(pushCapabilities(pushServer.url()));
        QTRY_COMPARE_WITH_TIMEOUT(ready->count(), 1, 20000);
    }

    TestServer testServer;
    HttpFrontEnd front { &testServer };
    VYC::PushServer pushServer { &testServer };
    AccountPtr account;
    std::optional<QSignalSpy> ready;
    std::optional<QSignalSpy> disabled;
    std::optional<MessageCapture> capture;
    qint64 before = 0;
};

}

class TestPushNotifications : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> fakeServer = std::make_shared<FakeServer>();

    // The account's own address is that of the endpoint (http for ws, https
    // for wss) unless given.
    AccountPtr accountFor(const QUrl &endpoint, QUrl accountUrl = QUrl())
    {
        if (accountUrl.isEmpty()) {
            accountUrl = endpoint;
            accountUrl.setScheme(endpoint.scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
            accountUrl.setPath(QStringLiteral("/"));
        }
        auto account = fakeAccount(fakeServer, accountUrl);
        // The account's own push object stays out of these tests until they
        // ask for it; only the capabilities are wanted here.
        account->setCapabilities(pushCapabilities(endpoint));
        delete account->pushNotifications();
        return account;
    }

    // Sets the channel up and answers its login: it is ready.
    void logIn(RecordingPushServer &server, PushNotifications &push)
    {
        QSignalSpy ready(&push, &PushNotifications::ready);
        push.setup();
        QTRY_COMPARE(server.frames.value(0).size(), 2);
        server.send(QStringLiteral("authenticated"));
        QTRY_COMPARE(ready.count(), 1);
    }

private slots:
    void loginSendsUserThenPasswordAndAnnouncesEverything()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        QSignalSpy ready(&push, &PushNotifications::ready);
        QSignalSpy files(&push, &PushNotifications::filesChanged);
        QSignalSpy activities(&push, &PushNotifications::activitiesChanged);
        QSignalSpy notifications(&push, &PushNotifications::notificationsChanged);

        push.setup();
        QVERIFY(!push.isReady());
        QTRY_COMPARE(server.frames.value(0).size(), 2);
        QCOMPARE(server.frames.at(0), (QStringList { QStringLiteral("admin"), QStringLiteral("secret") }));
        QVERIFY(!push.isReady());

        server.send(QStringLiteral("authenticated"));
        QTRY_COMPARE(ready.count(), 1);
        QVERIFY(push.isReady());
        QCOMPARE(files.count(), 1);
        QCOMPARE(activities.count(), 1);
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(files.at(0).at(0).value<Account *>(), account.data());
    }

    void serverMessagesBecomeSignals_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("activities");
        QTest::addColumn<int>("notifications");

        QTest::newRow("files") << QStringLiteral("notify_file") << 1 << 0 << 0;
        QTest::newRow("activity") << QStringLiteral("notify_activity") << 0 << 1 << 0;
        QTest::newRow("notification") << QStringLiteral("notify_notification") << 0 << 0 << 1;
        QTest::newRow("other case") << QStringLiteral("Notify_file") << 0 << 0 << 0;
        QTest::newRow("trailing blank") << QStringLiteral("notify_file ") << 0 << 0 << 0;
        QTest::newRow("empty") << QString() << 0 << 0 << 0;
        QTest::newRow("unknown") << QStringLiteral("notify_everything") << 0 << 0 << 0;
    }

    void serverMessagesBecomeSignals()
    {
        QFETCH(QString, message);
        QFETCH(int, files);
        QFETCH(int, activities);
        QFETCH(int, notifications);

        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        logIn(server, push);
        if (QTest::currentTestFailed())
            return;

        QSignalSpy filesSpy(&push, &PushNotifications::filesChanged);
        QSignalSpy activitiesSpy(&push, &PushNotifications::activitiesChanged);
        QSignalSpy notificationsSpy(&push, &PushNotifications::notificationsChanged);
        server.send(message);
        // A marker message after it shows that it has been handled.
        server.send(QStringLiteral("notify_activity"));
        QTRY_COMPARE(activitiesSpy.count(), activities + 1);
        QCOMPARE(filesSpy.count(), files);
        QCOMPARE(notificationsSpy.count(), notifications);
    }

    // A message within the channel's bound that is none of its messages is
    // logged by its beginning only: the rest of what the server sent never
    // reaches the log.
    void longMessageIsLoggedByItsBeginningOnly()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        logIn(server, push);
        if (QTest::currentTestFailed())
            return;

        const QString beginning = QStringLiteral("unexpected server text");
        const QString rest = QStringLiteral("-the-rest-of-it");
        const QString message = beginning + QString(32 * 1024, QLatin1Char('x')) + rest;
        QSignalSpy activities(&push, &PushNotifications::activitiesChanged);
        MessageCapture capture;
        server.send(message);
        // A marker message after it shows that it has been handled.
        server.send(QStringLiteral("notify_activity"));
        QTRY_COMPARE(activities.count(), 1);
        QVERIFY2(capture.contains(beginning), qPrintable(capture.lines().join(QLatin1Char('\n')).left(2000)));
        for (const QString &line : capture.lines()) {
            QVERIFY2(!line.contains(rest) && !line.contains(QString(4096, QLatin1Char('x'))),
                qPrintable(QStringLiteral("a log line of %1 characters: %2").arg(line.size()).arg(line.left(200))));
        }
    }

    void threeRefusalsGiveUp()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        push.setReconnectTimerInterval(50);
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);

        push.setup();
        for (int refusal = 1; refusal <= 3; ++refusal) {
            QTRY_COMPARE(server.frames.size(), refusal);
            QTRY_COMPARE(server.frames.last().size(), 2);
            server.send(QStringLiteral("err: Invalid credentials"));
        }
        QTRY_COMPARE(failed.count(), 1);
        QTest::qWait(300);
        QCOMPARE(server.connections.size(), 3);
        QVERIFY(!push.isReady());

        // A new set-up starts from zero refusals.
        push.setup();
        QTRY_COMPARE(server.frames.size(), 4);
        QTRY_COMPARE(server.frames.last().size(), 2);
        server.send(QStringLiteral("err: Invalid credentials"));
        QTRY_COMPARE(server.frames.size(), 5);
        QCOMPARE(failed.count(), 1);
    }

    void loginBetweenRefusalsResetsTheCount()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        push.setReconnectTimerInterval(50);
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);
        QSignalSpy ready(&push, &PushNotifications::ready);

        push.setup();
        const QStringList answers { QStringLiteral("err: Invalid credentials"), QStringLiteral("err: Invalid credentials"),
            QStringLiteral("authenticated") };
        for (int i = 0; i < answers.size(); ++i) {
            QTRY_COMPARE(server.frames.size(), i + 1);
            QTRY_COMPARE(server.frames.last().size(), 2);
            server.send(answers.at(i));
        }
        QTRY_COMPARE(ready.count(), 1);

        // Two more refusals on the same connection are again retried.
        server.send(QStringLiteral("err: Invalid credentials"));
        QTRY_COMPARE(server.frames.size(), 4);
        QTRY_COMPARE(server.frames.last().size(), 2);
        server.send(QStringLiteral("err: Invalid credentials"));
        QTRY_COMPARE(server.frames.size(), 5);
        QCOMPARE(failed.count(), 0);
    }

    void missingPongReopensTheChannel()
    {
        SilentPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        push.setPingInterval(400);
        QSignalSpy ready(&push, &PushNotifications::ready);

        push.setup();
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(server.connectionCount, 1);
        // Ping after 400 ms, no pong within another 400 ms: a fresh connection.
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount, 2, 5000);
        QTRY_COMPARE(ready.count(), 2);
    }

    void pongsKeepTheChannel()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        push.setPingInterval(50);
        logIn(server, push);
        if (QTest::currentTestFailed())
            return;

        QTest::qWait(500);
        QCOMPARE(server.connections.size(), 1);
        QVERIFY(push.isReady());
    }

    void lostConnectionIsReported()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        QSignalSpy lost(&push, &PushNotifications::connectionLost);
        logIn(server, push);
        if (QTest::currentTestFailed())
            return;

        server.connections.last()->abort();
        QTRY_COMPARE(lost.count(), 1);
        QVERIFY(!push.isReady());
    }

    void credentialsGoOnlyToAnAcceptableEndpoint_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("acceptable");

        QTest::newRow("wss on the account's host") << "https://cloud.example/" << "wss://cloud.example/push/ws" << true;
        QTest::newRow("host in other letter case") << "https://cloud.example/" << "wss://CLOUD.example/ws" << true;
        QTest::newRow("default port written out") << "https://cloud.example/" << "wss://cloud.example:443/push/ws" << true;
        QTest::newRow("the account's own other port") << "https://cloud.example:8443/" << "wss://cloud.example:8443/ws" << true;
        QTest::newRow("another port") << "https://cloud.example/" << "wss://cloud.example:8443/push/ws" << false;
        QTest::newRow("the default port for another") << "https://cloud.example:8443/" << "wss://cloud.example/push/ws" << false;
        QTest::newRow("another port, plain") << "http://cloud.example/" << "ws://cloud.example:8080/push/ws" << false;
        QTest::newRow("plain ws for https") << "https://cloud.example/" << "ws://cloud.example/push/ws" << false;
        QTest::newRow("https url") << "https://cloud.example/" << "https://cloud.example/push/ws" << false;
        QTest::newRow("another host") << "https://cloud.example/" << "wss://evil.example/push/ws" << false;
        QTest::newRow("sub-domain") << "https://cloud.example/" << "wss://push.cloud.example/ws" << false;
        QTest::newRow("ws for http") << "http://cloud.example/" << "ws://cloud.example/push/ws" << true;
        QTest::newRow("wss for http") << "http://cloud.example/" << "wss://cloud.example/push/ws" << false;
        QTest::newRow("empty") << "https://cloud.example/" << "" << false;
        QTest::newRow("relative") << "https://cloud.example/" << "/push/ws" << false;
    }

    void credentialsGoOnlyToAnAcceptableEndpoint()
    {
        QFETCH(QString, account);
        QFETCH(QString, endpoint);
        QFETCH(bool, acceptable);
        QCOMPARE(PushNotifications::isAcceptableEndpoint(QUrl(account), QUrl(endpoint)), acceptable);
    }

    // Another port of the account's host may be another program's: it hears
    // nothing of the account.
    void endpointOnAnotherPortGetsNoLogin()
    {
        RecordingPushServer server;
        RecordingPushServer accountsPort;
        auto account = accountFor(server.url(), QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(accountsPort.url().port())));
        PushNotifications push(account.data());
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);
        push.setup();
        QCOMPARE(failed.count(), 1);
        // A connection opened after the set-up reaches each server after any
        // connection the set-up had begun: each server's first connection is
        // this one.
        for (RecordingPushServer *listening : { &server, &accountsPort }) {
            QWebSocket probe;
            probe.open(listening->url());
            QTRY_VERIFY(!listening->connections.isEmpty());
            QCOMPARE(listening->connections.first()->peerPort(), probe.localPort());
            QCOMPARE(listening->connections.size(), 1);
            QVERIFY(listening->frames.first().isEmpty());
        }
        QVERIFY(!push.isReady());
    }

    // A message of the server larger than the channel's messages ever are,
    // in one frame or in many, is not taken in: the channel closes with one
    // short log line, the account polls instead, and the process's resident
    // memory stays where it was.
    void oversizedMessageClosesTheChannel_data()
    {
        QTest::addColumn<qint64>("frameBytes");
        QTest::newRow("one frame") << qint64(0);
        QTest::newRow("frames of 1 MiB") << qint64(1024 * 1024);
        QTest::newRow("frames of 16 KiB") << qint64(16 * 1024);
    }

    void oversizedMessageClosesTheChannel()
    {
        QFETCH(qint64, frameBytes);
        constexpr qint64 messageBytes = 96 * 1024 * 1024;
        ServedPushChannel served;
        served.pushServer.setOversizedMessage(messageBytes, frameBytes);
        served.open(fakeServer, 60 * 60 * 1000);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(served.disabled->count(), 1, 60000);
        QVERIFY(!served.account->pushNotifications()->isReady());

        const qint64 peak = residentPeakKiB();
        if (residentSizeIsMeasured)
            QVERIFY2(peak - served.before < 32 * 1024,
                qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(served.before).arg(peak)));
        QVERIFY2(served.capture->contains(QStringLiteral("Websocket closed for account")),
            qPrintable(served.capture->lines().join(QLatin1Char('\n'))));
        for (const QString &line : served.capture->lines())
            QVERIFY2(line.size() < 1024, qPrintable(QStringLiteral("a log line of %1 characters: %2").arg(line.size()).arg(line.left(200))));
    }

    // A server that keeps the channel busy with control frames, which need
    // no message: pings whose pongs it never reads (each pong would wait in
    // memory), pings whose pongs it reads as fast as they come, pongs that
    // no ping asked for. The channel closes with one log line, the account
    // polls and tries again after its back-off, and memory stays where it
    // was.
    void controlFrameFloodClosesTheChannel_data()
    {
        QTest::addColumn<int>("flood");
        QTest::addColumn<QString>("reason");
        // The server's first lot of pings, read at once, leaves more pongs
        // waiting than allowed.
        QTest::newRow("pings, pongs never read") << int(VYC::PushServer::Flood::UnreadPings) << "bytes wait to be sent";
        // Never much waits at once, but the channel is kept answering.
        QTest::newRow("pings, pongs read") << int(VYC::PushServer::Flood::AnsweredPings) << "bytes sent within";
        QTest::newRow("pongs without pings") << int(VYC::PushServer::Flood::Pongs) << "pongs without a ping";
    }

    void controlFrameFloodClosesTheChannel()
    {
        QFETCH(int, flood);
        QFETCH(QString, reason);
        // Each frame would cost the client its 132 bytes of pong.
        constexpr qint64 frames = 1000 * 1000;
        constexpr int backOffMs = 1000;
        ServedPushChannel served;
        served.pushServer.setFlood(VYC::PushServer::Flood(flood), frames);
        served.open(fakeServer, backOffMs);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(served.disabled->count(), 1, 20000);
        QElapsedTimer sinceClosed;
        sinceClosed.start();
        // Not ready: the account's folders are polled again.
        QVERIFY(!served.account->pushNotifications()->isReady());
        const auto closings = [&served] {
            QStringList found;
            for (const QString &line : served.capture->warnings()) {
                if (line.contains(QLatin1String("Websocket closed for account")))
                    found << line;
            }
            return found;
        };
        QVERIFY2(closings().size() == 1, qPrintable(served.capture->warnings().join(QLatin1Char('\n'))));
        QVERIFY2(closings().first().contains(reason), qPrintable(closings().first()));

        // The next try comes after the back-off, and ends the same way.
        QTRY_COMPARE_WITH_TIMEOUT(served.ready->count(), 2, 20000);
        QVERIFY2(sinceClosed.elapsed() >= backOffMs - 100, qPrintable(QString::number(sinceClosed.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(served.disabled->count(), 2, 20000);
        QCOMPARE(closings().size(), 2);

        const qint64 peak = residentPeakKiB();
        QVERIFY2(peak - served.before < 32 * 1024,
            qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(served.before).arg(peak)));
    }

    // Many messages in a row are logged as the first of them and one line
    // with their count, and each kind of change is announced once more when
    // they stop: the log, and the listeners that log and work for every
    // announcement, cost the same for a burst of any size.
    void aBurstOfMessagesIsLoggedOnce_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one message") << 1;
        QTest::newRow("a burst") << 5000;
    }

    void aBurstOfMessagesIsLoggedOnce()
    {
        QFETCH(int, count);
        RecordingPushServer server;
        auto account = accountFor(server.url());
        PushNotifications push(account.data());
        logIn(server, push);
        if (QTest::currentTestFailed())
            return;

        QSignalSpy files(&push, &PushNotifications::filesChanged);
        QSignalSpy activities(&push, &PushNotifications::activitiesChanged);
        QSignalSpy notifications(&push, &PushNotifications::notificationsChanged);
        MessageCapture capture;
        QElapsedTimer elapsed;
        elapsed.start();
        // The first is a file change; the rest a mix of every kind.
        const QStringList kinds { QStringLiteral("notify_file"), QStringLiteral("notify_activity"),
            QStringLiteral("notify_notification"), QStringLiteral("notify_everything") };
        QMap<QString, int> sent;
        for (int i = 0; i < count; ++i) {
            const QString &text = kinds.at(i % kinds.size());
            server.send(text);
            ++sent[text];
        }
        const QRegularExpression summary(QStringLiteral("Received (\\d+) more push notifications within \\d+ ms: (\\d+) notify_file, "
                                                        "(\\d+) notify_activity, (\\d+) notify_notification, (\\d+) other$"));
        // What the log tells, by kind, and the changes announced for it.
        QMap<QString, int> told;
        QMap<QString, int> announced;
        int summaries = 0;
        const auto readLog = [&] {
            told.clear();
            announced.clear();
            summaries = 0;
            for (const QString &line : capture.lines()) {
                if (line.contains(QLatin1String("Received push notification:"))) {
                    ++told[kinds.at(0)];
                    ++announced[kinds.at(0)];
                }
                const auto match = summary.match(line);
                if (!match.hasMatch())
                    continue;
                ++summaries;
                int total = 0;
                for (int i = 0; i < kinds.size(); ++i) {
                    const int n = match.captured(2 + i).toInt();
                    told[kinds.at(i)] += n;
                    announced[kinds.at(i)] += n > 0 ? 1 : 0;
                    total += n;
                }
                if (match.captured(1).toInt() != total)
                    return -1;
            }
            int total = 0;
            for (int n : qAsConst(told))
                total += n;
            return total;
        };
        QTRY_COMPARE_WITH_TIMEOUT(readLog(), count, 20000);
        const qint64 ms = elapsed.elapsed();
        for (const QString &kind : kinds)
            QCOMPARE(told.value(kind), sent.value(kind));

        // The first message as ever, then at most a line a second.
        const QStringList lines = capture.lines();
        QVERIFY2(lines.size() == 2 + summaries, qPrintable(lines.mid(0, 20).join(QLatin1Char('\n'))));
        QVERIFY(lines.at(0).contains(QLatin1String("Received push notification:")) && lines.at(0).contains(kinds.at(0)));
        QVERIFY2(summaries <= 1 + ms / 1000, qPrintable(QStringLiteral("%1 lines in %2 ms").arg(summaries).arg(ms)));
        QCOMPARE(files.count(), announced.value(QStringLiteral("notify_file")));
        QCOMPARE(activities.count(), announced.value(QStringLiteral("notify_activity")));
        QCOMPARE(notifications.count(), announced.value(QStringLiteral("notify_notification")));
        QVERIFY(files.count() <= 1 + summaries);
    }

    void unencryptedEndpointOfAnHttpsAccountIsNeverOpened()
    {
        RecordingPushServer server;
        auto account = accountFor(server.url(), QUrl(QStringLiteral("https://127.0.0.1/")));
        PushNotifications push(account.data());
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);
        push.setup();
        QCOMPARE(failed.count(), 1);
        QTest::qWait(200);
        QVERIFY(server.connections.isEmpty());
        QVERIFY(!push.isReady());
    }

    void refusedEndpointDisablesPushAndRetriesLater()
    {
        RecordingPushServer server;
        auto account = fakeAccount(fakeServer, QUrl(QStringLiteral("https://127.0.0.1/")));
        account->setPushNotificationsReconnectInterval(100);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);

        // A plain ws:// endpoint for an https account gets no credentials.
        account->setCapabilities(pushCapabilities(server.url()));
        QCOMPARE(disabled.count(), 1);
        QVERIFY(!account->pushNotifications()->isReady());
        // The set-up is tried again after the account's retry interval.
        QTRY_VERIFY(disabled.count() >= 2);
        QVERIFY(server.connections.isEmpty());
    }

    void untrustedCertificateFailsWithoutSendingCredentials()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("openssl is not installed");
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("c.pem"));
        const QString key = dir.filePath(QStringLiteral("k.pem"));
        QCOMPARE(QProcess::execute(openssl, { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                                                QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), key,
                                                QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1") }),
            0);
        QFile certFile(cert);
        QFile keyFile(key);
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration ssl;
        ssl.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        ssl.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));

        QWebSocketServer tlsServer(QStringLiteral("push"), QWebSocketServer::SecureMode);
        tlsServer.setSslConfiguration(ssl);
        QVERIFY(tlsServer.listen(QHostAddress::LocalHost, 0));
        QStringList received;
        connect(&tlsServer, &QWebSocketServer::newConnection, this, [&] {
            auto *socket = tlsServer.nextPendingConnection();
            connect(socket, &QWebSocket::textMessageReceived, this, [&](const QString &text) { received.append(text); });
        });

        const QUrl endpoint(QStringLiteral("wss://127.0.0.1:%1/ws").arg(tlsServer.serverPort()));
        auto account = accountFor(endpoint);
        PushNotifications push(account.data());
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);
        push.setup();
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QTest::qWait(200);
        QVERIFY(received.isEmpty());
        QVERIFY(!push.isReady());
    }

    void accountCreatesTheChannelOnceAndRetriesAfterLoss()
    {
        RecordingPushServer server;
        auto account = fakeAccount(fakeServer, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.url().port())));
        account->setPushNotificationsReconnectInterval(100);
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);

        account->setCapabilities({});
        QVERIFY(!account->pushNotifications());

        account->setCapabilities(pushCapabilities(server.url()));
        PushNotifications *push = account->pushNotifications();
        QVERIFY(push);
        QTRY_COMPARE(server.frames.value(0).size(), 2);
        server.send(QStringLiteral("authenticated"));
        QTRY_COMPARE(accountReady.count(), 1);

        // New capabilities reconnect the same object.
        account->setCapabilities(pushCapabilities(server.url()));
        QCOMPARE(account->pushNotifications(), push);
        QTRY_COMPARE(server.connections.size(), 2);

        // A lost channel is disabled, then set up again by the retry timer.
        QTRY_COMPARE(server.frames.value(1).size(), 2);
        server.send(QStringLiteral("authenticated"));
        QTRY_COMPARE(accountReady.count(), 2);
        server.connections.last()->abort();
        QTRY_COMPARE(disabled.count(), 1);
        QTRY_COMPARE(server.connections.size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestPushNotifications)
#include "testpushnotifications.moc"
