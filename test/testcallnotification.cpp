#include <QtTest>

#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>

#include "callstatechecker.h"
#include "configfile.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "syncedfoldertesting.h"
#include "systray.h"
#include "testserver.h"
#include "trayqml.h"

using namespace VYC;
using namespace VYC::Test;

// The incoming-call window and the checker behind it, against the test
// server's chat app over HTTP, in a real QML engine under Xvfb.
namespace {

const QString token = QStringLiteral("conv7token");

QQuickItem *findIn(QQuickItem *item, const QString &name, bool visibleOnly = false)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name && (!visibleOnly || item->isVisible()))
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findIn(child, name, visibleOnly))
            return found;
    }
    return nullptr;
}

int countIn(QQuickItem *item, const QString &name)
{
    if (!item)
        return 0;
    int n = item->objectName() == name && item->isVisible() ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        n += countIn(child, name);
    return n;
}

void click(QQuickItem *item)
{
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

QVariantMap webLink(const QString &label)
{
    return { { QStringLiteral("label"), label }, { QStringLiteral("link"), QString() },
        { QStringLiteral("verb"), QByteArray("WEB") }, { QStringLiteral("primary"), true },
        { QStringLiteral("imageSource"), QString() }, { QStringLiteral("imageSourceHovered"), QString() } };
}

} // namespace

class TestCallNotification : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    AccountStatePtr _state;
    QQmlApplicationEngine *_engine = nullptr;

    void connectAs(const QString &serverVersion)
    {
        _server->setVersion(serverVersion);
        _state = connectedAccountState(*_server, _front->url(), QStringLiteral("alice"), QStringLiteral("secret"));
    }

    QList<LoggedRequest> callRequests() const
    {
        QList<LoggedRequest> found;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path.contains(QLatin1String("/apps/parvex/")))
                found << entry;
        }
        return found;
    }

    QQuickWindow *openCallWindow(const QVariantList &links, const QString &link)
    {
        QQmlComponent component(_engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml")));
        if (component.isError()) {
            qWarning() << component.errorString();
            return nullptr;
        }
        const QVariantMap data { { QStringLiteral("conversationToken"), token }, { QStringLiteral("messageId"), QString() },
            { QStringLiteral("messageSent"), QString() }, { QStringLiteral("userAvatar"), QString() } };
        QObject *object = component.createWithInitialProperties({
            { QStringLiteral("accountState"), QVariant::fromValue(_state.data()) },
            { QStringLiteral("parloNotificationData"), data },
            { QStringLiteral("links"), links },
            { QStringLiteral("subject"), QStringLiteral("Bob is calling") },
            { QStringLiteral("link"), link },
        });
        return qobject_cast<QQuickWindow *>(object);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        CallStateChecker::setIntervalsForTests(200, 3000);
        registerTrayQmlTypes();
        _engine = new QQmlApplicationEngine(this);
        Systray::instance()->setTrayEngine(_engine);
    }

    void cleanupTestCase() { Systray::instance()->setTrayEngine(nullptr); }

    void init()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        withoutPushChannel(*_server);
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        _state.reset();
        _front.reset();
        _server.reset();
    }

    // Servers from version 22 are asked through the newer call API and
    // name participants by "actorId"; older ones by "userId". The user
    // among the participants ends the ringing.
    void joiningElsewhereStopsTheCall_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("api");
        QTest::newRow("21.0.3") << "21.0.3" << "/ocs/v2.php/apps/parvex/api/v1/call/";
        QTest::newRow("22.0.0") << "22.0.0" << "/ocs/v2.php/apps/parvex/api/v4/call/";
    }

    void joiningElsewhereStopsTheCall()
    {
        QFETCH(QString, version);
        QFETCH(QString, api);
        connectAs(version);
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        MessageCapture capture;
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(_state.data());
        checker.setToken(token);
        QVERIFY(checker.checking());
        QTRY_VERIFY(callRequests().size() >= 2);
        QCOMPARE(callRequests().first().path, api + token);
        QCOMPARE(stop.size(), 0);

        _server->parvexApi().setParticipants(token, { QStringLiteral("bob"), QStringLiteral("alice") });
        QTRY_COMPARE(stop.size(), 1);
        QVERIFY(!checker.checking());
        QVERIFY(capture.contains(QStringLiteral("Found own account ID in participants list")));
        // The checker names the call only by a short hash of its token.
        for (const auto &line : capture.lines()) {
            if (line.contains(QLatin1String("call with token")) || line.contains(QLatin1String("Checking state of call")))
                QVERIFY2(!line.contains(token), qPrintable(line));
        }
    }

    // The caller hangs up: nobody left in the call ends it. A failing
    // server changes nothing, and the minute's limit ends it regardless.
    void abandonedFailedAndExpiredCalls()
    {
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, {});
        {
            CallStateChecker checker;
            QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
            checker.setAccountState(_state.data());
            checker.setToken(token);
            QTRY_COMPARE(stop.size(), 1);
            QVERIFY(!checker.checking());
        }
        _server->parvexApi().setCallFailStatus(500);
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        QElapsedTimer clock;
        clock.start();
        checker.setAccountState(_state.data());
        checker.setToken(token);
        QTRY_VERIFY(callRequests().size() >= 3);
        QVERIFY(checker.checking());
        QTRY_COMPARE_WITH_TIMEOUT(stop.size(), 1, 10000);
        QVERIFY(clock.elapsed() >= 2500);
        QVERIFY(!checker.checking());
    }

    // A request still unanswered at the next tick makes that tick skip.
    void aSlowServerIsNotAskedTwiceAtOnce()
    {
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        _server->addFault(rule(QStringLiteral("GET /apps/parvex/ delay=700")));
        CallStateChecker checker;
        checker.setAccountState(_state.data());
        checker.setToken(token);
        QTest::qWait(1300);
        // Ticks every 200 ms, answers after 700 ms: at most two requests.
        const int sent = callRequests().size();
        QVERIFY2(sent >= 1 && sent <= 2, qPrintable(QString::number(sent)));
    }

    // Without a connection or a token nothing is asked.
    void nothingIsAskedWithoutConnectionOrToken()
    {
        connectAs(QStringLiteral("25.0.0"));
        CallStateChecker checker;
        checker.setAccountState(_state.data());
        QTest::qWait(500);
        static_cast<IdleAccountState *>(_state.data())->setState(AccountState::Disconnected);
        checker.setToken(token);
        QTest::qWait(500);
        QVERIFY(callRequests().isEmpty());
    }

    // The window: one answer button per web link, "Decline" always; the
    // answer opens only a web link; both close the window and stop the
    // checking; the window sits in the top right corner on a desktop that
    // has no tray icon place to offer.
    void windowAnswersAndDeclines_data()
    {
        QTest::addColumn<QVariantList>("links");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("answerButtons");
        QTest::addColumn<bool>("opened");
        QVariantMap other = webLink(QStringLiteral("Dismiss"));
        other.insert(QStringLiteral("verb"), QByteArray("DELETE"));
        QTest::newRow("answer over https") << QVariantList { webLink(QStringLiteral("Answer")), other }
                                           << "https://cloud.example/call/x" << "answerCallButton" << 1 << true;
        QTest::newRow("answer with a foreign scheme") << QVariantList { webLink(QStringLiteral("Answer")) }
                                                      << "file:///etc/passwd" << "answerCallButton" << 1 << false;
        QTest::newRow("no web link, decline") << QVariantList { other } << "https://cloud.example/call/x"
                                              << "declineCallButton" << 0 << false;
    }

    void windowAnswersAndDeclines()
    {
        QFETCH(QVariantList, links);
        QFETCH(QString, link);
        QFETCH(QString, press);
        QFETCH(int, answerButtons);
        QFETCH(bool, opened);
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

        QPointer<QQuickWindow> window = openCallWindow(links, link);
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(window->flags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(window->width(), 240);
        if (!Systray::instance()->useNormalWindow() && !Systray::instance()->geometry().isValid()) {
            const QRect screen = window->screen()->geometry();
            QVERIFY2(window->x() + window->width() >= screen.right() - 30, qPrintable(QString::number(window->x())));
            QVERIFY(window->y() <= screen.top() + 30);
        }
        QCOMPARE(countIn(window->contentItem(), QStringLiteral("answerCallButton")), answerButtons);
        QVERIFY(findIn(window->contentItem(), QStringLiteral("declineCallButton")));
        auto *checker = window->findChild<CallStateChecker *>();
        QVERIFY(checker);
        QVERIFY(checker->checking());
        QCOMPARE(checker->token(), token);
        QObject *ringtone = window->findChild<QObject *>(QStringLiteral("ringtone"));
        QVERIFY(ringtone);
        QCOMPARE(ringtone->property("loops").toInt(), 9);

        click(findIn(window->contentItem(), press, true));
        QTRY_VERIFY(!window);
        QCOMPARE(recorder.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(recorder.opened.first(), QUrl(link));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    // The user joins from the browser: the window closes by itself.
    void windowClosesWhenTheUserJoined()
    {
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        QPointer<QQuickWindow> window = openCallWindow({ webLink(QStringLiteral("Answer")) }, QStringLiteral("https://x.example"));
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QTest::qWait(500);
        QVERIFY(window);
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob"), QStringLiteral("alice") });
        QTRY_VERIFY(!window);
    }
};

QTEST_MAIN(TestCallNotification)
#include "testcallnotification.moc"
