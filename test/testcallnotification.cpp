#include <QtTest>

#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "activityapi.h"
#include "callstatechecker.h"
#include "configfile.h"
#include "httpfrontend.h"
#include "logger.h"
#include "networkutil_p.h"
#include "shownpixels.h"
#include "messagecapture.h"
#include "syncedfoldertesting.h"
#include "systray.h"
#include "testserver.h"
#include "tray/user.h"
#include "trayqml.h"
#include "userstatusconnector.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// The incoming-call window and the checker behind it, against the test
// server's chat app over HTTP, in a real QML engine under Xvfb.
namespace {

const QString token = QStringLiteral("conv7token");
// How often a call's state is asked, and how long a call rings at most.
constexpr int checkMs = 200;
constexpr int ringMs = 60000;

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

// The visible texts that are elided or cut short.
QStringList truncatedTexts(QQuickItem *item)
{
    QStringList found;
    if (!item || !item->isVisible())
        return found;
    if (item->property("truncated").toBool())
        found << item->property("text").toString();
    for (QQuickItem *child : item->childItems())
        found << truncatedTexts(child);
    return found;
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

QVariantMap webLink(const QString &label)
{
    return { { QStringLiteral("label"), label }, { QStringLiteral("link"), QString() },
        { QStringLiteral("verb"), QByteArray("WEB") }, { QStringLiteral("primary"), true },
        { QStringLiteral("imageSource"), QString() }, { QStringLiteral("imageSourceHovered"), QString() } };
}

// The call windows on screen.
QList<QQuickWindow *> callWindows()
{
    QList<QQuickWindow *> found;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->objectName() == QLatin1String("callNotificationDialog") && quick->isVisible())
            found << quick;
    }
    return found;
}

// Counts the call windows shown while it lives.
class ShownCallWindows : public QObject
{
public:
    ShownCallWindows() { qApp->installEventFilter(this); }
    ~ShownCallWindows() override { qApp->removeEventFilter(this); }
    int count() const { return _count; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWindowType()
            && watched->objectName() == QLatin1String("callNotificationDialog") && !watched->property(seen).toBool()) {
            watched->setProperty(seen, true);
            ++_count;
        }
        return false;
    }

private:
    static constexpr const char *seen = "shownCallWindowCounted";
    int _count = 0;
};

// A call notification of the chat app as the server lists it.
QJsonObject callNotification(qint64 id, int secondsAgo, const QString &callToken = token)
{
    const QString link = QStringLiteral("/index.php/call/") + callToken;
    return QJsonObject { { QStringLiteral("notification_id"), id }, { QStringLiteral("app"), QStringLiteral("parvex") },
        { QStringLiteral("subject"), QStringLiteral("Bob would like to talk with you") },
        { QStringLiteral("object_type"), QStringLiteral("call") }, { QStringLiteral("object_id"), callToken },
        { QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-secondsAgo).toString(Qt::ISODate) },
        { QStringLiteral("link"), link },
        { QStringLiteral("actions"),
            QJsonArray { QJsonObject { { QStringLiteral("label"), QStringLiteral("Answer call") }, { QStringLiteral("link"), link },
                { QStringLiteral("type"), QStringLiteral("WEB") }, { QStringLiteral("primary"), true } } } } };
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

    QQuickWindow *openCallWindow(const QVariantList &links, const QString &link, const QString &userAvatar = QString())
    {
        QQmlComponent component(_engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml")));
        if (component.isError()) {
            qWarning() << component.errorString();
            return nullptr;
        }
        const QVariantMap data { { QStringLiteral("conversationToken"), token }, { QStringLiteral("messageId"), QString() },
            { QStringLiteral("messageSent"), QString() }, { QStringLiteral("userAvatar"), userAvatar } };
        QObject *object = component.createWithInitialProperties({
            { QStringLiteral("accountState"), QVariant::fromValue(_state.data()) },
            { QStringLiteral("parloNotificationData"), data },
            { QStringLiteral("links"), links },
            { QStringLiteral("subject"), QStringLiteral("Bob is calling") },
            { QStringLiteral("link"), link },
        });
        return qobject_cast<QQuickWindow *>(object);
    }

    // The user's notification fetch, ended.
    void userFetches(User &user)
    {
        user.slotRefreshNotifications();
        QVERIFY(user.isNotificationFetchRunning());
        QTRY_VERIFY(!user.isNotificationFetchRunning());
    }

    void closeCallWindows()
    {
        for (QQuickWindow *window : callWindows())
            Systray::instance()->destroyDialog(window);
        QTRY_VERIFY(callWindows().isEmpty());
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Asked often; ringing for the product's minute, so that no window
        // or checker goes away by its time limit while a slow machine is
        // still at a test's steps. The one test of that limit shortens it.
        CallStateChecker::setIntervalsForTests(checkMs, ringMs);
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
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        CallStateChecker::setIntervalsForTests(checkMs, ringMs);
        closeCallWindows();
        ConfigFile().setShowCallNotifications(true);
        ConfigFile().setOptionalServerNotifications(true);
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
        {
            CallStateChecker checker;
            QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
            checker.setAccountState(_state.data());
            checker.setToken(token);
            QTRY_VERIFY(callRequests().size() >= 3);
            QVERIFY(checker.checking());
            QCOMPARE(stop.size(), 0);
        }
        const int limitMs = 1500;
        CallStateChecker::setIntervalsForTests(checkMs, limitMs);
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        QElapsedTimer clock;
        clock.start();
        checker.setAccountState(_state.data());
        checker.setToken(token);
        QTRY_COMPARE_WITH_TIMEOUT(stop.size(), 1, 10000);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= limitMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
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
        QTest::newRow("answer over https") << QVariantList { webLink(QStringLiteral("Answer call")), other }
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

        MessageCapture capture;
        QPointer<QQuickWindow> window = openCallWindow(links, link);
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(window->flags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(window->width(), 240);
        // The height follows the content, computed once.
        QVERIFY(window->height() > findIn(window->contentItem(), QStringLiteral("declineCallButton"))->height());
        QVERIFY2(!capture.contains(QStringLiteral("Binding loop")), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        if (!Systray::instance()->useNormalWindow() && !Systray::instance()->geometry().isValid()) {
            const QRect screen = window->screen()->geometry();
            QVERIFY2(window->x() + window->width() >= screen.right() - 30, qPrintable(QString::number(window->x())));
            QVERIFY(window->y() <= screen.top() + 30);
        }
        // The narrow window shows every text whole, the buttons' too.
        const QStringList cut = truncatedTexts(window->contentItem());
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(", "))));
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

    // A call notification from the server opens the call window near the
    // tray, unless it is over two minutes old, the user does not want to be
    // disturbed or the settings switch calls or notifications off.
    void callNotificationsOpenTheWindow_data()
    {
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<bool>("opens");
        QTest::newRow("a fresh call") << 5 << QString() << true;
        QTest::newRow("over two minutes old") << 150 << QString() << false;
        QTest::newRow("do not disturb") << 5 << "dnd" << false;
        QTest::newRow("calls switched off") << 5 << "calls" << false;
        QTest::newRow("notifications switched off") << 5 << "notifications" << false;
    }

    void callNotificationsOpenTheWindow()
    {
        QFETCH(int, secondsAgo);
        QFETCH(QString, hold);
        QFETCH(bool, opens);
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        if (hold == QLatin1String("dnd")) {
            _server->mergeCapabilities(TestServer::userStatusCapability());
            _server->setUserStatus(QStringLiteral("alice"), QJsonObject { { QStringLiteral("status"), QStringLiteral("dnd") } });
        }
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        if (hold == QLatin1String("dnd")) {
            QSignalSpy allowed(_state.data(), &AccountState::desktopNotificationsAllowedChanged);
            _state->account()->userStatusConnector()->fetchUserStatus();
            QVERIFY(allowed.wait());
            QVERIFY(!_state->isDesktopNotificationsAllowed());
        } else if (hold == QLatin1String("calls")) {
            ConfigFile().setShowCallNotifications(false);
        } else if (hold == QLatin1String("notifications")) {
            ConfigFile().setOptionalServerNotifications(false);
        }
        // Ids differ per row: the tray remembers every call it showed.
        static qint64 nextId = 1000;
        _server->activityApi().addNotification(QStringLiteral("alice"), callNotification(++nextId, secondsAgo));
        User user(_state);
        userFetches(user);
        if (!opens) {
            QTest::qWait(300);
            QVERIFY(callWindows().isEmpty());
            QVERIFY(callRequests().isEmpty());
            qunsetenv("XDG_CURRENT_DESKTOP");
            return;
        }
        QTRY_COMPARE(callWindows().size(), 1);
        QQuickWindow *window = callWindows().first();
        QCOMPARE(findIn(window->contentItem(), QStringLiteral("callSubject"))->property("text").toString(),
            QStringLiteral("Bob would like to talk with you"));
        QVERIFY(findIn(window->contentItem(), QStringLiteral("answerCallButton"), true));
        // Near the tray: a desktop that has no tray icon place to offer
        // puts notifications in its top right corner.
        if (!Systray::instance()->useNormalWindow() && !Systray::instance()->geometry().isValid()) {
            const QRect screen = window->screen()->geometry();
            QVERIFY2(window->x() + window->width() >= screen.right() - 30, qPrintable(QString::number(window->x())));
            QVERIFY(window->y() <= screen.top() + 30);
        }
        // The window asks after the call it rings for.
        QTRY_VERIFY(!callRequests().isEmpty());
        QCOMPARE(callRequests().first().path, QStringLiteral("/ocs/v2.php/apps/parvex/api/v4/call/") + token);
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    // One window per notification id, also when the server lists the call
    // again after its window was closed; another call gets its own.
    void aCallRingsOncePerNotification()
    {
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        _server->parvexApi().setParticipants(QStringLiteral("other7token"), { QStringLiteral("carol") });
        User user(_state);
        _server->activityApi().addNotification(QStringLiteral("alice"), callNotification(2001, 5));
        userFetches(user);
        QTRY_COMPARE(callWindows().size(), 1);
        click(findIn(callWindows().first()->contentItem(), QStringLiteral("declineCallButton"), true));
        QTRY_VERIFY(callWindows().isEmpty());

        // A changed list brings the same call again, and a second one.
        _server->activityApi().addNotification(QStringLiteral("alice"), callNotification(2002, 5, QStringLiteral("other7token")));
        userFetches(user);
        QTRY_COMPARE(callWindows().size(), 1);
        QTest::qWait(300);
        QCOMPARE(callWindows().size(), 1);
        auto *checker = callWindows().first()->findChild<CallStateChecker *>();
        QVERIFY(checker);
        QCOMPARE(checker->token(), QStringLiteral("other7token"));
    }

    // A server that lists many new calls at every answer rings only for
    // the newest few: windows of older calls are closed and gone, the
    // newest stay, and each answer opens no more than that.
    void onlyTheNewestCallsRing()
    {
        connectAs(QStringLiteral("25.0.0"));
        User user(_state);
        constexpr int callsPerAnswer = 12;
        const auto tokenOf = [](qint64 id) { return QStringLiteral("many%1token").arg(id); };
        // Every call window there is, shown or not, by its call's token.
        const auto windowTokens = [] {
            QStringList tokens;
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() != QLatin1String("callNotificationDialog"))
                    continue;
                auto *checker = window->findChild<CallStateChecker *>();
                tokens << (checker ? checker->token() : QString());
            }
            tokens.sort();
            return tokens;
        };
        qint64 id = 5000;
        for (int answer = 0; answer < 3; ++answer) {
            QStringList newest;
            for (int i = 0; i < callsPerAnswer; ++i) {
                ++id;
                _server->parvexApi().setParticipants(tokenOf(id), { QStringLiteral("bob") });
                // The later a call, the newer; all still ring.
                _server->activityApi().addNotification(QStringLiteral("alice"), callNotification(id, 110 - int(id - 5000), tokenOf(id)));
                if (i >= callsPerAnswer - Systray::maxOpenCallDialogs)
                    newest << tokenOf(id);
            }
            newest.sort();
            ShownCallWindows shown;
            userFetches(user);
            QTRY_COMPARE(windowTokens(), newest);
            QCOMPARE(callWindows().size(), Systray::maxOpenCallDialogs);
            QCOMPARE(shown.count(), Systray::maxOpenCallDialogs);
        }
    }

    // The call's token reaches the log file only as a short hash, though
    // the window asks the server after the call by it.
    void callTokensStayOutOfTheLogFile()
    {
        QTemporaryDir dir;
        const QString logFile = dir.filePath(QStringLiteral("brennova.log"));
        Logger::instance()->setLogFile(logFile);
        Logger::instance()->setLogFlush(true);
        Logger::instance()->setLogDebug(true);
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        _server->activityApi().addNotification(QStringLiteral("alice"), callNotification(3001, 5));
        {
            User user(_state);
            userFetches(user);
            QTRY_COMPARE(callWindows().size(), 1);
            QTRY_VERIFY(callRequests().size() >= 2);
            // The caller hangs up.
            _server->parvexApi().setParticipants(token, {});
            QTRY_VERIFY(callWindows().isEmpty());
        }
        Logger::instance()->setLogDebug(false);
        Logger::instance()->setLogFile(QString());
        QFile f(logFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray log = f.readAll();
        QVERIFY(log.contains("apps/parvex/api/v4/call/#" + NetworkUtil::shortTokenHash(token).toUtf8()));
        QVERIFY(log.contains("Call has no participants"));
        QVERIFY2(!log.contains(token.toUtf8()), log.constData());
    }

    // The caller's avatar, which the server gives only to a logged-in user,
    // is fetched with the account's login and shows; one the server does
    // not have leaves the chat icon instead of an empty box.
    void callerAvatarOrChatIcon_data()
    {
        QTest::addColumn<bool>("served");
        QTest::newRow("served") << true;
        QTest::newRow("missing") << false;
    }

    void callerAvatarOrChatIcon()
    {
        QFETCH(bool, served);
        connectAs(QStringLiteral("25.0.0"));
        _server->parvexApi().setParticipants(token, { QStringLiteral("bob") });
        if (served)
            _server->setAvatar(QStringLiteral("bob"), TestServer::generatedAvatar(QStringLiteral("bob")));
        // As in the program, the window's account is one of its accounts.
        AccountState *listed = AccountManager::instance()->addAccount(_state->account());
        const auto unlist = qScopeGuard([listed] { AccountManager::instance()->deleteAccount(listed); });
        _server->clearRequestLog();
        const QString avatarUrl = _front->url().toString() + QStringLiteral("/index.php/avatar/bob/128");
        QPointer<QQuickWindow> window = openCallWindow({ webLink(QStringLiteral("Answer")) }, QStringLiteral("https://x.example"), avatarUrl);
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        const QPointer<QQuickItem> avatar = findIn(window->contentItem(), QStringLiteral("callerAvatar"));
        QVERIFY(avatar);
        if (served) {
            QTRY_COMPARE_WITH_TIMEOUT(avatar ? avatar->property("status").toInt() : -1, 1, 10000); // Image.Ready
            QVERIFY(avatar && avatar->property("implicitWidth").toReal() > 0);
            QCOMPARE(avatar->property("source").toString(), QStringLiteral("image://tray-image-provider/") + avatarUrl);
            // Drawn on screen, also by the software renderer.
            QTRY_VERIFY(avatar && drawsSomething(avatar));
        } else {
            QTRY_VERIFY2(avatar && avatar->property("source").toString().contains(QLatin1String("wizard-parlo")),
                qPrintable(avatar ? avatar->property("source").toString() : QStringLiteral("the window went away")));
        }
        int fetches = 0;
        for (const auto &entry : _server->requestLog()) {
            if (!entry.path.startsWith(QLatin1String("/index.php/avatar/")))
                continue;
            ++fetches;
            QCOMPARE(entry.path, QStringLiteral("/index.php/avatar/bob/128"));
            QCOMPARE(entry.user, QStringLiteral("alice"));
            QCOMPARE(entry.status, served ? 200 : 404);
        }
        QVERIFY(fetches > 0);
        Systray::instance()->destroyDialog(window);
        QTRY_VERIFY(!window);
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
