// One start of the tray window, whole, as a user with 50 pictures from the
// server sees it: 25 chat messages from 25 people (their avatars in the
// rows), 25 activities with their app's icon, and then the apps menu with
// 25 apps' icons. Timed from the window's creation until every picture
// from the server the window shows is drawn, and the apps menu's too. Each
// run starts the tray once; time whole runs, of this build against
// another's, with farm-bench --vs. Prints its own times as well:
//
//   list N ms   the window made, the account connected, its rows' pictures drawn
//   apps N ms   then the apps menu opened and its icons drawn
//
// Usage (an X display and a keyring, as the GUI tests have):
//   test/common/with-keyring.sh test/common/with-xvfb.sh build/bin/benchtraystart

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "activityapi.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "httpfrontend.h"
#include "parvexapi.h"
#include "quickitemtesting.h"
#include "systray.h"
#include "testserver.h"
#include "benchtraycommon.h"
#include "tray/usermodel.h"

using namespace VYC;
using namespace BenchTray;
using namespace VYC::Test;

namespace {

constexpr int people = 25;
constexpr int activities = 25;
constexpr int apps = 25;

// The pictures from the server the window shows now: ready, failed, and
// the rest (still loading).
struct Pictures
{
    int ready = 0;
    int failed = 0;
    int loading = 0;
};

void countPictures(QQuickItem *item, Pictures &pictures)
{
    if (!item)
        return;
    if (item->inherits("QQuickImage")) {
        const QString source = item->property("source").toUrl().toString();
        // An empty source (a row without that picture) asks for nothing.
        // The tray's own pictures come from its resources.
        if ((source.startsWith(QLatin1String("image://tray-image-provider/")) && source.size() > 28) || source.startsWith(QLatin1String("http"))) {
            switch (item->property("status").toInt()) {
            case 1: // Image.Ready
                ++pictures.ready;
                break;
            case 3: // Image.Error
                ++pictures.failed;
                break;
            default:
                ++pictures.loading;
                break;
            }
        }
    }
    for (QQuickItem *child : item->childItems())
        countPictures(child, pictures);
}

// Every list makes all its rows at once, as on a screen tall enough for
// all of them: each row's picture is asked for.
void makeAllRows(QQuickItem *item)
{
    if (!item)
        return;
    if (item->inherits("QQuickListView") && item->property("cacheBuffer").toInt() < 1000000)
        item->setProperty("cacheBuffer", 1000000);
    for (QQuickItem *child : item->childItems())
        makeAllRows(child);
}

Pictures shownPictures(QQuickWindow *window)
{
    Pictures pictures;
    countPictures(rootOf(window), pictures);
    return pictures;
}

// Looked at every 10 ms, not after each event: the walk through the
// window's items would cost more than what it waits for.
bool waitFor(const std::function<bool()> &state, int timeoutMs = 60000)
{
    if (state())
        return true;
    QEventLoop loop;
    QTimer look;
    bool reached = false;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (state()) {
            reached = true;
            loop.quit();
        }
    });
    look.start(10);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return reached;
}

QTemporaryDir *confDirToRemove = nullptr;

int fail(const char *what)
{
    if (confDirToRemove)
        confDirToRemove->remove();
    std::fprintf(stderr, "benchtraystart: %s\n", what);
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nqml.warning=false"));
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir confDir;
    confDirToRemove = &confDir;
    if (!ConfigFile::setConfDir(confDir.path()))
        return fail("no configuration folder");

    TestServer server;
    server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
    withoutPushChannel(server);
    server.mergeCapabilities(ActivityApi::notificationsCapability());
    server.mergeCapabilities(ActivityApi::activityCapability());
    HttpFrontEnd http(&server);
    QString error;
    if (!http.listen(0, &error))
        return fail(qPrintable(error));
    const QString base = http.url().toString();

    for (int i = 0; i < people; ++i) {
        const QString user = QStringLiteral("person%1").arg(i, 2, 10, QLatin1Char('0'));
        server.setAvatar(user, TestServer::generatedAvatar(user));
        server.addChatMessageNotification(QStringLiteral("alice"), user, QStringLiteral("room%1").arg(i), QStringLiteral("hello"));
    }
    for (int i = 0; i < activities; ++i) {
        const QString icon = QStringLiteral("/apps/tool%1/img/activity.svg").arg(i);
        server.addFault(answer(icon, iconSvg(i)));
        server.activityApi().addActivity(QStringLiteral("alice"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("calendar_event") },
                { QStringLiteral("app"), QStringLiteral("tool%1").arg(i) }, { QStringLiteral("object_type"), QStringLiteral("calendar") },
                { QStringLiteral("subject"), QStringLiteral("Event %1 was updated").arg(i) }, { QStringLiteral("icon"), QString(base + icon) } });
    }
    QJsonArray navigation;
    for (int i = 0; i < apps; ++i) {
        const QString icon = QStringLiteral("/apps/tool%1/img/app.svg").arg(i);
        server.addFault(answer(icon, iconSvg(100 + i)));
        navigation.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("tool%1").arg(i) },
            { QStringLiteral("name"), QStringLiteral("Tool %1").arg(i) },
            { QStringLiteral("href"), QStringLiteral("/index.php/apps/tool%1/").arg(i) }, { QStringLiteral("icon"), icon },
            { QStringLiteral("type"), QStringLiteral("link") } });
    }
    server.setNavigationApps(navigation);

    QElapsedTimer clock;
    clock.start();
    const auto engine = makeTrayEngine();
    Systray::instance()->create();
    QQuickWindow *window = Systray::instance()->trayWindow();
    if (!window)
        return fail("no tray window");
    auto account = AccountManager::createAccount();
    account->setUrl(http.url());
    account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    AccountState *state = AccountManager::instance()->addAccount(account);
    AccountManager::instance()->save();
    window->show();
    if (!waitFor([state] { return state->isConnected(); }))
        return fail("the account did not connect");
    UserModel::instance()->setCurrentUserId(UserModel::instance()->findUserIdForAccount(state));

    QQuickItem *list = nullptr;
    if (!waitFor([&] {
            list = findAnyIn(rootOf(window), QStringLiteral("activityListView"));
            return list && list->property("count").toInt() >= people + activities;
        }))
        return fail("the activity list did not fill");
    makeAllRows(rootOf(window));
    const int rowPictures = people + activities;
    Pictures pictures;
    if (!waitFor([&] {
            pictures = shownPictures(window);
            return pictures.loading == 0 && pictures.ready + pictures.failed >= rowPictures;
        }))
        return fail("the rows' pictures were not drawn");
    const qint64 listMs = clock.elapsed();
    if (pictures.failed > 0)
        std::fprintf(stderr, "benchtraystart: %d of the rows' pictures failed\n", pictures.failed);

    QQuickItem *appsButton = findVisibleIn(rootOf(window), QStringLiteral("appsButton"));
    if (!appsButton)
        return fail("no apps button");
    click(appsButton);
    if (!waitFor([&] {
            makeAllRows(rootOf(window));
            pictures = shownPictures(window);
            return pictures.loading == 0 && pictures.ready + pictures.failed >= rowPictures + apps;
        }))
    {
        std::fprintf(stderr, "benchtraystart: %d ready, %d failed, %d loading\n", pictures.ready, pictures.failed, pictures.loading);
        return fail("the apps' icons were not drawn");
    }
    const qint64 appsMs = clock.elapsed();
    std::printf("list %lld ms\napps %lld ms\n", static_cast<long long>(listMs), static_cast<long long>(appsMs));
    if (pictures.failed > 0)
        std::fprintf(stderr, "benchtraystart: %d pictures failed\n", pictures.failed);
    std::fflush(nullptr);
    // The run is measured: what the program does at its end is not.
    confDir.remove();
    std::_Exit(pictures.failed > 0 ? 1 : 0);
}
