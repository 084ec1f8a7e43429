#include <QtTest>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolTip>
#include <QWizard>

#include <KMessageWidget>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <qt5keychain/keychain.h>

#include <csignal>
#include <sys/resource.h>

#include "accountsettings.h"
#include "clientsideencryption.h"
#include "settingstesting.h"
#include "theme.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "dialogwatcher.h"
#include "e2eapi.h"
#include "e2etesting.h"
#include "filereadwatch.h"
#include "encryptfolderjob.h"
#include "folder.h"
#include "folderdefinition.h"
#include "foldercreationdialog.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "ignorelisttablewidget.h"
#include "labeltesting.h"
#include "logger.h"
#include "syncedfoldertesting.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testserver.h"
#include "urlrecorder.h"
#include "utility.h"
#include "vfs.h"

using namespace VYC;

// The account page of a real account on the test server's HTTP front end,
// under Xvfb, with real folders: what its labels say, what its menus offer,
// and what their actions leave on disk, in the journals and in the server's
// request log.
namespace {

// Literal lists in tests, as UTF-8.
QStringList names(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *s : list)
        out << QString::fromUtf8(s);
    return out;
}

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// A label's text without the link colours the page puts in for the palette.
QString withoutLinkStyle(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral(" style='[^']*'")));
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A menu's entries as "text" or "text (disabled)", submenus as "text >".
QStringList entriesOf(const QMenu *menu)
{
    QStringList entries;
    for (const QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        QString e = a->text();
        if (a->menu())
            e += QStringLiteral(" >");
        if (!a->isEnabled())
            e += QStringLiteral(" (disabled)");
        entries << e;
    }
    return entries;
}

QAction *actionOf(const QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Whether a line edit shows its whole text: the room its style leaves
// for the text against the text's width in the edit's own font.
bool textFitsIn(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).marginsRemoved(edit->textMargins());
    // The edit keeps two pixels free on each side of its text.
    return QFontMetrics(edit->font()).horizontalAdvance(edit->text()) <= room.width() - 4;
}

int requestsTo(const TestServer &server, const QByteArray &method, const QString &pathEnd)
{
    int n = 0;
    for (const auto &e : server.requestLog())
        n += e.method == method && e.path.endsWith(pathEnd) ? 1 : 0;
    return n;
}

} // namespace

class TestAccountSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<PushServer> push;
    AccountPtr account;
    QExplicitlySharedDataPointer<AccountState> state;
    IdleAccountState *idle = nullptr;
    std::unique_ptr<FolderMan> folderMan;
    std::unique_ptr<AccountSettings> page;
    std::unique_ptr<QAbstractItemModelTester> tester;

    DavTree &remote() const { return *server->files(userName); }

    // The server offers end-to-end encryption.
    void announceEncryption()
    {
        QJsonObject e2e;
        e2e.insert(QStringLiteral("enabled"), true);
        e2e.insert(QStringLiteral("api-version"), QStringLiteral("1.2"));
        server->mergeCapabilities(QJsonObject{ { QStringLiteral("end-to-end-encryption"), e2e } });
    }

    // The server announces changes of files on its push channel, where the
    // account listens as the program's does.
    void openPushChannel()
    {
        push = std::make_unique<PushServer>(server.get());
        push->attach(front.get());
        QJsonObject caps = server->capabilities();
        caps.insert(QStringLiteral("notify_push"),
            QJsonObject { { QStringLiteral("type"), QJsonArray { QStringLiteral("files") } },
                { QStringLiteral("endpoints"), QJsonObject { { QStringLiteral("websocket"), push->url().toString() } } } });
        server->setCapabilities(caps);
    }

    // Runs, once enabled, start as soon as they are scheduled, until the
    // test ends.
    auto startRunsAtOnce()
    {
        const FolderMan::Timing before = FolderMan::timing();
        FolderMan::Timing timing = before;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);
        return qScopeGuard([before] { FolderMan::setTiming(before); });
    }

    // An account that holds still in the state a test gives it.
    void makeIdleAccount(const QUrl &url)
    {
        account = Account::create();
        account->setUrl(url);
        account->setDavUser(userName);
        account->setCredentials(new TestCredentials(userName, password));
        account->setCapabilities(server->capabilities().toVariantMap());
        account->setServerVersion(server->version());
        idle = new IdleAccountState(account);
        idle->setState(AccountState::Connected);
        state = QExplicitlySharedDataPointer<AccountState>(idle);
    }

    // An account whose state follows its connection checks with the server.
    void makeCheckedAccount(const QUrl &url)
    {
        account = Account::create();
        account->setUrl(url);
        account->setDavUser(userName);
        auto *credentials = new TestCredentials(userName, password);
        // What the user types when asked again after signing out.
        credentials->answer = password;
        account->setCredentials(credentials);
        account->setCredentialSetting(QStringLiteral("user"), userName);
        idle = nullptr;
        state = QExplicitlySharedDataPointer<AccountState>(new AccountState(account));
    }

    Folder *addFolder(const QString &name) { return Test::addRootFolder(*folderMan, state.data(), work->filePath(name)); }

    void showPage()
    {
        page = std::make_unique<AccountSettings>(state.data());
        page->resize(700, 600);
        tester = std::make_unique<QAbstractItemModelTester>(model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }

    FolderStatusView *view() const { return page->findChild<FolderStatusView *>(QStringLiteral("_folderList")); }
    FolderStatusModel *model() const { return page->findChild<FolderStatusModel *>(); }
    QLabel *label(const char *name) const { return page->findChild<QLabel *>(QString::fromLatin1(name)); }
    QWidget *widget(const char *name) const { return page->findChild<QWidget *>(QString::fromLatin1(name)); }

    QModelIndex rootOf(Folder *f) const { return model()->indexForPath(f, QString()); }

    // Opens the folder list's context menu on a row, as a right click does.
    QMenu *menuOn(const QModelIndex &index)
    {
        const QPoint at = view()->visualRect(index).center();
        emit view()->customContextMenuRequested(at);
        QMenu *menu = nullptr;
        for (auto *m : view()->findChildren<QMenu *>()) {
            if (m->isVisible())
                menu = m;
        }
        return menu;
    }

    // Triggers an entry of the folder's menu and closes the menu.
    void trigger(Folder *f, const QString &text)
    {
        QMenu *menu = menuOn(rootOf(f));
        QVERIFY(menu);
        QAction *a = actionOf(menu, text);
        QVERIFY2(a, qPrintable(entriesOf(menu).join(QLatin1Char(','))));
        QVERIFY(a->isEnabled());
        a->trigger();
        menu->close();
    }

    // The open dialog of a folder's ignored files.
    static QDialog *ignoredFilesDialog()
    {
        for (auto *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->findChild<IgnoreListTableWidget *>())
                return qobject_cast<QDialog *>(w);
        }
        return nullptr;
    }

    // Expands the row in the view and waits for its listing to end, listed
    // or failed (a view with a layout pending asks for the listing only at
    // its next layout); a failed listing fails here with its error.
    void expandAndWait(const QModelIndex &index)
    {
        const QPersistentModelIndex row(index);
        QVERIFY(model()->infoForIndex(row));
        view()->expand(row);
        const auto ended = [&] {
            const auto *info = model()->infoForIndex(row);
            return info && !info->_fetchingJob && (info->_fetched || info->_hasError);
        };
        QTRY_VERIFY(ended());
        QVERIFY2(model()->infoForIndex(row)->_fetched, qPrintable(model()->infoForIndex(row)->_lastErrorString));
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        FolderMan::Timing timing = FolderMan::timing();
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(ConfigFile::setConfDir(work->filePath(QStringLiteral("config"))));
        Test::startServerOverHttp(server, front);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);
        folderMan->setEtagPollInterval(std::chrono::hours(1));
        for (const auto &dir : { "Photos", "Docs/deep" })
            QVERIFY(remote().mkpath(QString::fromLatin1(dir)));
    }

    void cleanup()
    {
        tester.reset();
        page.reset();
        folderMan.reset();
        state.reset();
        account.clear();
        push.reset();
        front.reset();
        server.reset();
        work.reset();
    }

    // Connection label.

    void connectionLabelFollowsTheServer_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<int>("expectedState");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("errorStyle");

        const QString v = QStringLiteral("27.1.2.1");
        QTest::newRow("connected") << QString() << v << false << int(AccountState::Connected)
                                   << QStringLiteral("Connected to <a href=\"%1\">%1</a> as Alice A..") << false;
        QTest::newRow("unsupported version") << QString() << QStringLiteral("15.0.0") << false << int(AccountState::Connected)
                                             << QStringLiteral("Connected to <a href=\"%1\">%1</a> as Alice A..\n"
                                                               "The server version 15.0.0 is unsupported! Proceed at your own risk.")
                                             << true;
        QTest::newRow("maintenance") << QString() << v << true << int(AccountState::MaintenanceMode)
                                     << QStringLiteral("Server <a href=\"%1\">%1</a> is currently in maintenance mode.") << false;
        QTest::newRow("unavailable") << QStringLiteral("PROPFIND . status=503") << v << false
                                     << int(AccountState::ServiceUnavailable)
                                     << QStringLiteral("Server <a href=\"%1\">%1</a> is temporarily unavailable.") << false;
        QTest::newRow("redirected") << QStringLiteral("GET ^/index.php/204$ status=302 header=Location:http://127.0.0.1:9/")
                                    << v << false << int(AccountState::RedirectDetected)
                                    << QStringLiteral("Server <a href=\"%1\">%1</a> is currently being redirected, or your "
                                                      "connection is behind a captive portal.")
                                    << false;
        QTest::newRow("server error") << QStringLiteral("GET ^/status.php$ status=500") << v << false
                                      << int(AccountState::NetworkError)
                                      << QStringLiteral("No connection to Brennova at <a href=\"%1\">%1</a>.\n") << true;
        QTest::newRow("too old") << QString() << QStringLiteral("6.9.9") << false << int(AccountState::ConfigurationError)
                                 << QStringLiteral("Server configuration error: Brennova at <a href=\"%1\">%1</a>.\n") << true;
    }

    void connectionLabelFollowsTheServer()
    {
        QFETCH(QString, fault);
        QFETCH(QString, serverVersion);
        QFETCH(bool, maintenance);
        QFETCH(int, expectedState);
        QFETCH(QString, text);
        QFETCH(bool, errorStyle);

        if (!fault.isEmpty())
            server->addFault(rule(fault));
        server->setVersion(serverVersion);
        server->setMaintenance(maintenance);
        makeCheckedAccount(front->url());
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(int(state->state()), expectedState, 20000);

        const QString url = front->url().toString();
        const QString shown = withoutLinkStyle(label("connectLabel")->text());
        QVERIFY2(shown.startsWith(text.arg(url)), qPrintable(shown));
        QCOMPARE(!label("connectLabel")->styleSheet().isEmpty(), errorStyle);
        QVERIFY(widget("accountStatus")->isVisible());
        if (errorStyle) {
            // The link on the red bar is drawn light, also after the window's
            // style changed (the settings window passes that on when shown):
            // no dark blue pixels.
            page->slotStyleChanged();
            const QImage shot = label("connectLabel")->grab().toImage();
            int darkBlue = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    darkBlue += c.blue() > 120 && c.red() < 90 && c.green() < 90 ? 1 : 0;
                }
            }
            QVERIFY2(darkBlue == 0, qPrintable(QString::number(darkBlue) + QLatin1Char(' ') + label("connectLabel")->text()));
        }
    }

    // What the server says about itself is text: neither its version nor
    // the reason phrase of an error draws a local file into the label or
    // gives it a link to one; the label's links go through the check of
    // every server link.
    void serverTextsInTheLabelAreText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<int>("expectedState");
        QTest::addColumn<QString>("hostile");

        const QString markup = QStringLiteral("<img src='file:///etc/hostname'><a href='file:///etc/passwd'>Click here</a>");
        QTest::newRow("version") << (QStringLiteral("15.0.0") + markup) << QByteArray() << int(AccountState::Connected)
                                 << QStringLiteral("15.0.0") + markup;
        QTest::newRow("reason phrase") << QStringLiteral("27.1.2.1") << ("Oops" + markup.toUtf8())
                                       << int(AccountState::NetworkError) << QStringLiteral("Oops") + markup;
    }

    void serverTextsInTheLabelAreText()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, reason);
        QFETCH(int, expectedState);
        QFETCH(QString, hostile);

        Test::UrlRecorder desktop;
        for (const char *scheme : { "http", "https", "file" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &desktop, "open");
        auto unset = qScopeGuard([] {
            for (const char *scheme : { "http", "https", "file" })
                QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        });

        if (!reason.isEmpty()) {
            FaultRule fault = rule(QStringLiteral("GET ^/status.php$ status=500"));
            fault.transport.reason = reason;
            server->addFault(fault);
        }
        server->setVersion(version);
        makeCheckedAccount(front->url());
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(int(state->state()), expectedState, 20000);

        QLabel *connectLabel = label("connectLabel");
        const QString text = connectLabel->text();
        QVERIFY2(text.contains(Utility::escape(hostile)), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("<img")) && !text.contains(QStringLiteral("<a href='file"))
                && !text.contains(QStringLiteral("href=\"file")),
            qPrintable(text));

        // The pointer passed over the whole label finds no link but the
        // server's own; a click on every other place of the label, the
        // server's text included, opens nothing, and a click on the
        // server's link opens it in the browser.
        QSignalSpy hovered(connectLabel, &QLabel::linkHovered);
        QPoint serverLink(-1, -1);
        QList<QPoint> plainText;
        for (int y = 2; y < connectLabel->height(); y += 4) {
            for (int x = 2; x < connectLabel->width(); x += 4) {
                const int before = hovered.count();
                QTest::mouseMove(connectLabel, QPoint(x, y));
                const QString link = hovered.count() > before ? hovered.last().at(0).toString() : QStringLiteral("<same>");
                if (link == front->url().toString() && serverLink.x() < 0)
                    serverLink = QPoint(x, y);
                else if (link.isEmpty() && plainText.size() < 40 && x % 16 == 2)
                    plainText << QPoint(x, y);
            }
        }
        QStringList links;
        for (const auto &args : qAsConst(hovered)) {
            if (!args.at(0).toString().isEmpty())
                links << args.at(0).toString();
        }
        links.removeDuplicates();
        QVERIFY2(links.isEmpty() || links == QStringList { front->url().toString() }, qPrintable(links.join(QLatin1Char(' '))));
        for (const QPoint &p : qAsConst(plainText))
            QTest::mouseClick(connectLabel, Qt::LeftButton, {}, p);
        QCoreApplication::processEvents();
        QCOMPARE(desktop.opened, QList<QUrl>());
        if (expectedState == int(AccountState::Connected)) {
            QVERIFY(serverLink.x() >= 0);
            QTest::mouseClick(connectLabel, Qt::LeftButton, {}, serverLink);
            QTRY_COMPARE(desktop.opened, QList<QUrl> { front->url() });
        }
    }

    void signOutAndInToggle()
    {
        makeCheckedAccount(front->url());
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QMetaObject::invokeMethod(page.get(), "slotToggleSignInState");
        QCOMPARE(state->state(), AccountState::SignedOut);
        QCOMPARE(withoutLinkStyle(label("connectLabel")->text()),
            QStringLiteral("Signed out from <a href=\"%1\">%1</a> as Alice A..").arg(front->url().toString()));
        QMetaObject::invokeMethod(page.get(), "slotToggleSignInState");
        QCOMPARE(state->state(), AccountState::Disconnected);
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QVERIFY(withoutLinkStyle(label("connectLabel")->text()).startsWith(QStringLiteral("Connected to")));
    }

    // A deliberate log-out is no failure: the page of a signed-out account
    // lists nothing, so no listing goes out without credentials and no
    // error row shows, only the signed-out state.
    void signedOutPageListsNothing()
    {
        makeCheckedAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        state->signOut();
        QCOMPARE(state->state(), AccountState::SignedOut);
        const int logBefore = server->requestLog().size();

        showPage();
        QTest::qWait(1500);
        const auto log = server->requestLog();
        for (int i = logBefore; i < log.size(); ++i)
            QVERIFY2(log.at(i).method != "PROPFIND", qPrintable(log.at(i).path + QStringLiteral(" %1").arg(log.at(i).status)));
        auto *info = model()->infoForIndex(rootOf(f));
        QVERIFY(info);
        QVERIFY(!info->_hasError);
        QVERIFY(!info->_fetchingJob);
        for (int r = 0; r < model()->rowCount(rootOf(f)); ++r)
            QVERIFY(model()->classify(model()->index(r, 0, rootOf(f))) != FolderStatusModel::FetchLabel);
        QCOMPARE(withoutLinkStyle(label("connectLabel")->text()),
            QStringLiteral("Signed out from <a href=\"%1\">%1</a> as Alice A..").arg(front->url().toString()));
    }

    void unreachableServer()
    {
        const QUrl url = front->url();
        front.reset();
        makeCheckedAccount(url);
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NetworkError, 20000);
        QVERIFY(withoutLinkStyle(label("connectLabel")->text()).startsWith(
            QStringLiteral("No connection to Brennova at <a href=\"%1\">%1</a>.\n").arg(url.toString())));
        QVERIFY(!label("connectLabel")->styleSheet().isEmpty());
    }

    void passwordInTheAccountUrlIsNeverShownNorLogged()
    {
        MessageCapture log(MessageCapture::Echo::On);
        QUrl url = front->url();
        url.setUserName(userName);
        url.setPassword(QStringLiteral("TopSecret42"));
        makeIdleAccount(url);
        showPage();
        for (auto s : { AccountState::Connected, AccountState::MaintenanceMode, AccountState::SignedOut }) {
            idle->setState(s);
            const QString text = label("connectLabel")->text();
            QVERIFY2(!text.contains(QStringLiteral("TopSecret42")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("alice@127.0.0.1")), qPrintable(text));
        }
        QVERIFY(!log.contains(QStringLiteral("TopSecret42")));
    }

    // Quota.

    void quota_data()
    {
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar"); // -1: hidden

        QTest::newRow("a quarter") << qint64(256 * 1024 * 1024) << qint64(1024 * 1024 * 1024)
                                   << QStringLiteral("256 MB of 1 GB in use") << 25;
        QTest::newRow("over the limit") << qint64(3000) << qint64(1024) << QStringLiteral("3 KB of 1 KB in use") << 100;
        QTest::newRow("total 0") << qint64(5000) << qint64(0)
                                 << QStringLiteral("Currently there is no storage usage information available.") << -1;
        QTest::newRow("total -1") << qint64(5000) << qint64(-1)
                                  << QStringLiteral("Currently there is no storage usage information available.") << -1;
        QTest::newRow("total -2") << qint64(5000) << qint64(-2) << QStringLiteral("5 KB in use") << -1;
        QTest::newRow("total -3") << qint64(5000) << qint64(-3) << QStringLiteral("5 KB in use") << -1;
    }

    void quota()
    {
        QFETCH(qint64, used);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QFETCH(int, bar);

        server->setQuota(userName, used, total);
        makeIdleAccount(front->url());
        showPage();
        auto *quotaLabel = label("quotaInfoLabel");
        QTRY_COMPARE(quotaLabel->text(), text);
        auto *progress = page->findChild<QProgressBar *>(QStringLiteral("quotaProgressBar"));
        QCOMPARE(progress->isVisible(), bar >= 0);
        if (bar >= 0) {
            QCOMPARE(progress->value(), bar);
            QVERIFY(quotaLabel->toolTip().contains(QStringLiteral("in use. Some folders")));
        } else {
            QVERIFY(quotaLabel->toolTip().isEmpty());
        }
    }

    void quotaIsFetchedOnlyWhileVisible()
    {
        makeIdleAccount(front->url());
        page = std::make_unique<AccountSettings>(state.data());
        QTest::qWait(300);
        QCOMPARE(requestsTo(*server, "GET", QStringLiteral("cloud/user")), 0);
        page->show();
        QTRY_COMPARE(requestsTo(*server, "GET", QStringLiteral("cloud/user")), 1);
    }

    // The folder list.

    void showingExpandsASingleFolder_data()
    {
        QTest::addColumn<int>("folders");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
    }

    void showingExpandsASingleFolder()
    {
        QFETCH(int, folders);
        makeIdleAccount(front->url());
        Folder *first = addFolder(QStringLiteral("one"));
        QVERIFY(first);
        if (folders == 2)
            QVERIFY(addFolder(QStringLiteral("two")));
        showPage();
        QCOMPARE(model()->rowCount(), folders + 1);
        QCOMPARE(view()->isExpanded(rootOf(first)), folders == 1);
    }

    void folderMenu_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("entries");

        QTest::newRow("connected") << false << true
                                   << names({ "Open folder", "Edit Ignored Files", "Create new folder", "Choose what to sync",
                                          "Force sync now", "Pause sync", "Remove folder sync connection" });
        QTest::newRow("paused") << true << true
                                << names({ "Open folder", "Edit Ignored Files", "Create new folder", "Choose what to sync",
                                       "Resume sync", "Remove folder sync connection" });
        QTest::newRow("disconnected") << false << false
                                      << names({ "Open folder", "Edit Ignored Files", "Create new folder",
                                             "Choose what to sync (disabled)", "Force sync now (disabled)", "Pause sync",
                                             "Remove folder sync connection" });
    }

    void folderMenu()
    {
        QFETCH(bool, paused);
        QFETCH(bool, connected);
        QFETCH(QStringList, entries);

        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(addFolder(QStringLiteral("two")));
        f->setSyncPaused(paused);
        showPage();
        idle->setState(connected ? AccountState::Connected : AccountState::ServiceUnavailable);
        model()->resetFolders();

        QMenu *menu = menuOn(rootOf(f));
        QVERIFY(menu);
        QCOMPARE(entriesOf(menu), entries);
        menu->close();

        // No menu on the add-folder row.
        QVERIFY(!menuOn(model()->index(model()->rowCount() - 1, 0)));
    }

    // Clicks where the pointer really is, as the page reads it.
    void clickAt(const QPoint &point)
    {
        QCursor::setPos(view()->viewport()->mapToGlobal(point));
        QTRY_COMPARE(view()->viewport()->mapFromGlobal(QCursor::pos()), point);
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, point);
    }

    void clicksOnAFolderCard()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a pointer the test can move");
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(addFolder(QStringLiteral("two")));
        showPage();
        const QModelIndex root = rootOf(f);
        const QRect rect = view()->visualRect(root);

        // The body opens and closes the subfolders.
        QVERIFY(!view()->isExpanded(root));
        clickAt(QPoint(rect.left() + rect.width() / 3, rect.center().y()));
        QTRY_VERIFY(view()->isExpanded(root));
        clickAt(QPoint(rect.left() + rect.width() / 3, rect.center().y()));
        QTRY_VERIFY(!view()->isExpanded(root));

        // The "more" button opens the folder's menu. (A click right after
        // another would count as a double click.)
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        clickAt(FolderStatusDelegate::moreButtonRect(view()->visualRect(root), page->layoutDirection()).center());
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = [this] {
            for (auto *m : view()->findChildren<QMenu *>()) {
                if (m->isVisible())
                    return m;
            }
            return static_cast<QMenu *>(nullptr);
        }()));
        QCOMPARE(entriesOf(menu).first(), QStringLiteral("Open folder"));
        menu->close();
        QVERIFY(!view()->isExpanded(root));
    }

    void addFolderButton_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("disconnected") << false;
    }

    void addFolderButton()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a pointer the test can move");
        QFETCH(bool, connected);
        makeIdleAccount(front->url());
        QVERIFY(addFolder(QStringLiteral("one")));
        QVERIFY(addFolder(QStringLiteral("two")));
        showPage();
        if (!connected)
            idle->setState(AccountState::ServiceUnavailable);
        const QModelIndex add = model()->index(model()->rowCount() - 1, 0);
        QCOMPARE(model()->classify(add), FolderStatusModel::AddButton);
        clickAt(view()->visualRect(add).center());

        if (connected) {
            // The wizard opens, and no sync starts while it is open.
            QTRY_VERIFY(page->findChild<QWizard *>());
            QVERIFY(!folderMan->isSyncEnabled());
            page->findChild<QWizard *>()->reject();
            QVERIFY(folderMan->isSyncEnabled());
        } else {
            QTRY_VERIFY(QToolTip::isVisible());
            QCOMPARE(QToolTip::text(), QStringLiteral("You need to be connected to add a folder"));
            QVERIFY(!page->findChild<QWizard *>());
            QToolTip::hideText();
        }
    }

    void expandedRowOffersNoChoiceOfWhatToSync()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        expandAndWait(rootOf(f));
        QMenu *menu = menuOn(rootOf(f));
        QVERIFY(menu);
        QVERIFY(!entriesOf(menu).contains(QStringLiteral("Choose what to sync")));
        menu->close();
    }

    void pauseAndResume()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(addFolder(QStringLiteral("two")));
        showPage();
        DialogWatcher<QMessageBox> watcher([](QMessageBox *box) { box->reject(); });
        trigger(f, QStringLiteral("Pause sync"));
        QVERIFY(f->syncPaused());
        trigger(f, QStringLiteral("Resume sync"));
        QVERIFY(!f->syncPaused());
        QTest::qWait(100);
        // An idle folder is paused without a question.
        QCOMPARE(watcher.shown(), 0);
    }

    // A download the server refuses fails, and the run after it skips the
    // file until its retry: the folder's row does not read as synced (no
    // synced icon either), and names the file that waits.
    void aFolderWithAWaitingFileSaysSo()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        remote().putFile(QStringLiteral("report.txt"), "new version");
        server->addFault(rule(QStringLiteral("GET .*/report\\.txt status=500")));
        showPage();
        for (int run = 0; run < 2; ++run) {
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QVERIFY(finished.wait(30000));
        }
        QVERIFY(!QFile::exists(f->path() + QStringLiteral("report.txt")));
        const QModelIndex root = rootOf(f);
        QTRY_COMPARE(root.data(FolderStatusModel::WaitingMessageRole).toString(), QStringLiteral("report.txt is waiting to be synced."));
        QCOMPARE(root.data(FolderStatusModel::ConflictMessagesRole).toStringList(), QStringList());
        QVERIFY2(root.data(Qt::ToolTipRole).toString().startsWith(QLatin1String("Sync incomplete: some files are waiting to be synced\n")),
            qPrintable(root.data(Qt::ToolTipRole).toString()));
        const auto shownIcon = [&root] { return qvariant_cast<QIcon>(root.data(FolderStatusModel::StatusIconRole)).cacheKey(); };
        const qint64 syncedIcon = Theme::instance()->syncStateIcon(SyncResult::Success, false).cacheKey();
        QCOMPARE(shownIcon(), Theme::instance()->syncStateIcon(SyncResult::Problem, false).cacheKey());
        QVERIFY(shownIcon() != syncedIcon);

        server->clearFaults();
        f->slotWipeErrorBlacklist();
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        QVERIFY(finished.wait(30000));
        QTRY_COMPARE(root.data(FolderStatusModel::WaitingMessageRole).toString(), QString());
        QVERIFY2(root.data(Qt::ToolTipRole).toString().startsWith(QLatin1String("Sync Success\n")), qPrintable(root.data(Qt::ToolTipRole).toString()));
        QCOMPARE(shownIcon(), syncedIcon);
    }

    void pausingASyncingFolderAsksAndTerminates()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(addFolder(QStringLiteral("two")));
        showPage();
        // Every listing waits until the test lets it go, the run's among
        // them: the run is still going however long the questions below
        // take. (The page's own listings may reach the server after this
        // point, so a rule for the first listing only could catch one of
        // theirs instead.)
        server->addFault(rule(QStringLiteral("PROPFIND . hold")));
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        QTRY_VERIFY(f->isBusy());

        // The menu says what the entry does to a running sync.
        QMenu *menu = menuOn(rootOf(f));
        QVERIFY(menu);
        QVERIFY(entriesOf(menu).contains(QStringLiteral("Restart sync")));
        menu->close();

        QString question;
        bool answer = false;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            question = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(answer ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        trigger(f, QStringLiteral("Pause sync"));
        QTRY_COMPARE(watcher.shown(), 1);
        QCOMPARE(question, QStringLiteral("Sync Running|The syncing operation is running.<br/>Do you want to terminate it?"));
        QVERIFY(!f->syncPaused());
        QVERIFY(f->isBusy());

        answer = true;
        trigger(f, QStringLiteral("Pause sync"));
        QTRY_VERIFY(f->syncPaused());
        // Terminated while its listing still waits.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QVERIFY(!f->isBusy());
        QVERIFY(f->syncResult().status() != SyncResult::Success);
        server->releaseHeld();
    }

    void shortcutsSchedule()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(addFolder(QStringLiteral("two")));
        const auto runOnce = [f] {
            QTRY_VERIFY(!f->isBusy());
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QVERIFY(finished.wait(20000));
        };
        const auto listingsOfPhotos = [this] {
            int n = 0;
            for (const auto &e : server->requestLog())
                n += e.method == "PROPFIND" && e.path.endsWith(QStringLiteral("/alice/Photos")) ? 1 : 0;
            return n;
        };
        runOnce();
        showPage();
        view()->setCurrentIndex(rootOf(f));
        // Shortcuts reach the active window only.
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get()));

        // F6 schedules the folder; its run lists only what changed.
        QTest::keyClick(view(), Qt::Key_F6);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>({ f }));
        runOnce();
        server->clearRequestLog();
        runOnce();
        const int usual = listingsOfPhotos();

        // Ctrl+F6 makes the next run list the whole server tree.
        QTRY_VERIFY(!f->isBusy());
        server->clearRequestLog();
        QTest::keyClick(view(), Qt::Key_F6, Qt::ControlModifier);
        QVERIFY(folderMan->scheduleQueue().contains(f) || f->isBusy());
        runOnce();
        QVERIFY2(listingsOfPhotos() > usual, qPrintable(QStringLiteral("%1 vs %2").arg(listingsOfPhotos()).arg(usual)));
    }

    void removingAFolderKeepsItsFiles()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        const QString local = f->path();
        const QByteArray content("precious bytes\n");
        QVERIFY(writeFile(local + QStringLiteral("keep.txt"), content));
        QVERIFY(writeFile(local + QStringLiteral("sub/inner.bin"), QByteArray(4096, '\1')));
        const QString journal = f->journalDb()->databaseFilePath();
        QVERIFY(QFileInfo::exists(journal));
        showPage();

        QString question;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            question = box->windowTitle();
            for (auto *b : box->buttons()) {
                if (b->text() == QStringLiteral("Remove Folder Sync Connection"))
                    b->click();
            }
        });
        trigger(f, QStringLiteral("Remove folder sync connection"));
        QTRY_VERIFY(folderMan->map().isEmpty());
        QCOMPARE(question, QStringLiteral("Confirm Folder Sync Connection Removal"));

        QCOMPARE(readAll(local + QStringLiteral("keep.txt")), content);
        QCOMPARE(readAll(local + QStringLiteral("sub/inner.bin")), QByteArray(4096, '\1'));
        QTRY_VERIFY(!QFileInfo::exists(journal));
        QTRY_VERIFY(!settingsFileBytes().contains("one"));
        // Only the add-folder row is left.
        QTRY_COMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->classify(model()->index(0, 0)), FolderStatusModel::AddButton);
    }

    void cancellingRemovalKeepsTheFolder()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        DialogWatcher<QMessageBox> watcher([](QMessageBox *box) {
            for (auto *b : box->buttons()) {
                if (b->text() == QStringLiteral("Cancel"))
                    b->click();
            }
        });
        trigger(f, QStringLiteral("Remove folder sync connection"));
        QTRY_COMPARE(watcher.shown(), 1);
        QTest::qWait(100);
        QCOMPARE(folderMan->map().size(), 1);
    }

    void createNewFolderOpensTheDialogOnTheFolder()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        trigger(f, QStringLiteral("Create new folder"));
        auto *dialog = page->findChild<FolderCreationDialog *>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(QFileInfo(f->path() + QStringLiteral("New folder")).isDir());
    }

    void editIgnoredFilesWritesTheFoldersList()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        const QString list = f->path() + QStringLiteral(".sync-exclude.lst");
        QVERIFY(writeFile(list, "# mine\n*.tmp\n"));
        showPage();
        trigger(f, QStringLiteral("Edit Ignored Files"));

        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = ignoredFilesDialog()));
        auto *table = dialog->findChild<IgnoreListTableWidget *>();
        table->addPattern(QStringLiteral("build/"), true, false);
        QPointer<QDialog> guard(dialog);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        // The list is written with its comment, the new pattern after the rest.
        QCOMPARE(readAll(list), QByteArray("# mine\n*.tmp\n]build/\n"));
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>({ f }));
        QTRY_VERIFY(!guard);
    }

    // A list that cannot be written (here a file-size limit, as on a full
    // disk) keeps the dialog open with what was typed; a second OK saves it
    // once there is room.
    void editIgnoredFilesKeepsTheDialogOpenWhenTheWriteFails()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        const QString list = f->path() + QStringLiteral(".sync-exclude.lst");
        QByteArray old;
        for (int i = 0; old.size() < 710; ++i)
            old += QByteArray("pattern-number-") + QByteArray::number(i) + "-*.tmp\n";
        QVERIFY(writeFile(list, old));
        showPage();
        QStringList warnings;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            warnings << box->text();
            box->button(QMessageBox::Ok)->click();
        });
        trigger(f, QStringLiteral("Edit Ignored Files"));
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = ignoredFilesDialog()));
        QPointer<QDialog> guard(dialog);
        dialog->findChild<IgnoreListTableWidget *>()->addPattern(QStringLiteral("build/"), true, false);
        QAbstractButton *ok = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);

        {
            // Writing past 200 bytes fails with EFBIG instead of ending the process.
            struct rlimit saved {};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
            const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = saved;
            limited.rlim_cur = 200;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
            ok->click();
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
            signal(SIGXFSZ, oldHandler);
        }
        QTRY_COMPARE(warnings, QStringList { QStringLiteral("Cannot write changes to \"%1\".").arg(list) });
        QCoreApplication::processEvents();
        QVERIFY(guard && guard->isVisible());
        QCOMPARE(readAll(list), old);

        ok->click();
        QCOMPARE(readAll(list), old + "]build/\n");
        QTRY_VERIFY(!guard);
    }

    // Adding a folder through the wizard.

    void acceptedWizardAddsTheFolderAndSyncsAgain_data()
    {
        QTest::addColumn<bool>("creatable");
        QTest::newRow("new local folder") << true;
        QTest::newRow("local folder cannot be made") << false;
    }

    void acceptedWizardAddsTheFolderAndSyncsAgain()
    {
        QFETCH(bool, creatable);
        makeIdleAccount(front->url());
        showPage();
        folderMan->setSyncEnabled(true);
        // A file where a parent folder would have to be.
        QVERIFY(writeFile(work->filePath(QStringLiteral("blocker")), "x"));
        const QString local = creatable ? work->filePath(QStringLiteral("new/Pictures"))
                                        : work->filePath(QStringLiteral("blocker/Pictures"));

        QString warning;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            warning = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        QMetaObject::invokeMethod(page.get(), "slotAddFolder");
        auto *wizard = page->findChild<QWizard *>();
        QVERIFY(wizard);
        QVERIFY(!folderMan->isSyncEnabled());
        wizard->setField(QStringLiteral("sourceFolder"), local);
        wizard->setProperty("targetPath", QStringLiteral("/Photos"));
        wizard->setProperty("useVirtualFiles", false);
        wizard->setProperty("selectiveSyncBlackList", QStringList({ QStringLiteral("Photos/old/") }));
        QSignalSpy changed(page.get(), &AccountSettings::folderChanged);
        static_cast<QDialog *>(wizard)->done(QDialog::Accepted);

        // Scheduled syncing is back in every ending.
        QVERIFY(folderMan->isSyncEnabled());
        if (!creatable) {
            QTRY_COMPARE(watcher.shown(), 1);
            QCOMPARE(warning, QStringLiteral("Folder creation failed|<p>Could not create local folder <i>%1</i>.</p>")
                                  .arg(QDir::toNativeSeparators(local + QLatin1Char('/'))));
            QVERIFY(folderMan->map().isEmpty());
            QCOMPARE(changed.size(), 0);
            return;
        }
        QCOMPARE(folderMan->map().size(), 1);
        Folder *f = folderMan->map().first();
        QVERIFY(QFileInfo(local).isDir());
        QCOMPARE(f->remotePath(), QStringLiteral("/Photos"));
        bool ok = false;
        QCOMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), names({ "Photos/old/" }));
        QCOMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::WhiteList, &ok), names({ "/" }));
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>({ f }));
        QCOMPARE(changed.size(), 1);
        QTRY_COMPARE(model()->rowCount(), 2);
        // Saved: the settings name the new folder.
        QTRY_VERIFY(settingsFileBytes().contains("Pictures"));
    }

    void cancelledWizardSyncsAgain()
    {
        makeIdleAccount(front->url());
        showPage();
        QMetaObject::invokeMethod(page.get(), "slotAddFolder");
        auto *wizard = page->findChild<QWizard *>();
        QVERIFY(wizard);
        QVERIFY(!folderMan->isSyncEnabled());
        wizard->reject();
        QVERIFY(folderMan->isSyncEnabled());
        QVERIFY(folderMan->map().isEmpty());
    }

    // Virtual files.

    void virtualFilesOnAndOff()
    {
        {
            QSettings cfg(ConfigFile().configFile(), QSettings::IniFormat);
            cfg.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        remote().putFile(QStringLiteral("Photos/p.jpg"), "picture");
        remote().putFile(QStringLiteral("Docs/d.txt"), "document");
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Photos/") });
        const auto runOnce = [f] {
            // Not while a run the scheduler started is still going.
            QTRY_VERIFY_WITH_TIMEOUT(!f->isBusy(), 60000);
            QSignalSpy finished(f, &Folder::syncFinished);
            f->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(!f->isBusy(), 60000);
        };
        runOnce();
        QCOMPARE(readAll(f->path() + QStringLiteral("Docs/d.txt")), QByteArray("document"));
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("Photos")));
        showPage();

        // Enabling asks first; the former black list becomes online-only.
        int asked = 0;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            ++asked;
            for (auto *b : box->buttons()) {
                if (b->text() == QStringLiteral("Enable experimental placeholder mode") || b->text() == QStringLiteral("Disable support"))
                    b->click();
            }
        });
        trigger(f, QStringLiteral("Enable virtual file support (experimental) …"));
        QTRY_VERIFY_WITH_TIMEOUT(f->virtualFilesEnabled(), 30000);
        QCOMPARE(asked, 1);
        bool ok = false;
        QVERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok).isEmpty());
        QCOMPARE(*f->vfs().pinState(QStringLiteral("Photos")), PinState::OnlineOnly);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>({ f }));
        runOnce();
        const QString suffix = f->vfs().fileSuffix();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(f->path() + QStringLiteral("Photos/p.jpg") + suffix), 60000);
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("Photos/p.jpg")));
        QCOMPARE(readAll(f->path() + QStringLiteral("Docs/d.txt")), QByteArray("document"));

        // The menu now offers availability and switching off.
        QMenu *menu = menuOn(rootOf(f));
        QVERIFY(menu);
        QVERIFY(entriesOf(menu).contains(QStringLiteral("Availability >")));
        QVERIFY(!entriesOf(menu).contains(QStringLiteral("Choose what to sync")));
        menu->close();

        // Disabling brings every file back.
        trigger(f, QStringLiteral("Disable virtual file support …"));
        QTRY_VERIFY_WITH_TIMEOUT(!f->virtualFilesEnabled(), 30000);
        QCOMPARE(asked, 2);
        QCOMPARE(*f->vfs().pinState(QString()), PinState::AlwaysLocal);
        QVERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok).isEmpty());
        // The manager may start the scheduled run itself, cutting ours short.
        runOnce();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(f->path() + QStringLiteral("Photos/p.jpg")), QByteArray("picture"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(f->path() + QStringLiteral("Photos/p.jpg") + suffix), 60000);
    }

    void availabilityEntriesPinAndSchedule()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        f->setVirtualFilesEnabled(true);
        QVERIFY(f->virtualFilesEnabled());
        QVERIFY(addFolder(QStringLiteral("two")));
        showPage();

        QSignalSpy scheduled(f, &Folder::scheduleRequested);
        const auto pick = [&](const QString &text) {
            QMenu *menu = menuOn(rootOf(f));
            QVERIFY(menu);
            QMenu *availability = actionOf(menu, QStringLiteral("Availability"))->menu();
            QCOMPARE(entriesOf(availability), names({ "Make always available locally", "Free up local space" }));
            actionOf(availability, text)->trigger();
            menu->close();
        };
        pick(QStringLiteral("Make always available locally"));
        QCOMPARE(*f->vfs().pinState(QString()), PinState::AlwaysLocal);
        // The folder schedules itself a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(!scheduled.isEmpty(), 10000);
        scheduled.clear();
        pick(QStringLiteral("Free up local space"));
        QCOMPARE(*f->vfs().pinState(QString()), PinState::OnlineOnly);
        QTRY_VERIFY_WITH_TIMEOUT(!scheduled.isEmpty(), 10000);
    }

    void switchWaitsForTheRunningSync()
    {
        {
            QSettings cfg(ConfigFile().configFile(), QSettings::IniFormat);
            cfg.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        showPage();
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            for (auto *b : box->buttons()) {
                if (b->text() == QStringLiteral("Enable experimental placeholder mode"))
                    b->click();
            }
        });
        // A listing that takes a while keeps the sync running.
        server->addFault(rule(QStringLiteral("PROPFIND . delay=1500 times=1")));
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        QTRY_VERIFY(f->isBusy());

        trigger(f, QStringLiteral("Enable virtual file support (experimental) …"));
        QTRY_VERIFY(f->isVfsOnOffSwitchPending());
        QVERIFY(!f->virtualFilesEnabled());
        QVERIFY(finished.wait(20000));
        QTRY_VERIFY(!f->isVfsOnOffSwitchPending());
        QVERIFY(f->virtualFilesEnabled());

        // The switch happened once: a later run's end changes nothing.
        f->setVirtualFilesEnabled(false);
        f->startSync();
        QVERIFY(finished.wait(20000));
        QVERIFY(!f->virtualFilesEnabled());
    }

    // End-to-end encryption.

    QByteArray keychainEntry(const QString &suffix)
    {
        QKeychain::ReadPasswordJob job(Theme::instance()->appName());
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(AbstractCredentials::keychainKey(account->url().toString(), userName + suffix, account->id()));
        QSignalSpy done(&job, &QKeychain::Job::finished);
        job.start();
        if (!done.wait(10000) || job.error() != QKeychain::NoError)
            return {};
        return job.binaryData();
    }

    QStringList barActions() const
    {
        QStringList texts;
        for (auto *a : page->findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"))->actions())
            texts << a->text();
        return texts;
    }

    void triggerBarAction(const QString &text)
    {
        for (auto *a : page->findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"))->actions()) {
            if (a->text() == text) {
                a->trigger();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no action ") + text));
    }

    void encryptionSetUpAndDisable()
    {
        MessageCapture log(MessageCapture::Echo::On);
        announceEncryption();
        makeIdleAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        QSignalSpy firstLook(account->e2e(), &ClientSideEncryption::initializationFinished);
        showPage();
        // The page's first look for keys ends without making any.
        QTRY_COMPARE_WITH_TIMEOUT(firstLook.size(), 1, 30000);
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        auto *bar = page->findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
        QVERIFY(bar);
        QTRY_VERIFY(bar->isVisible());
        QCOMPARE(bar->text(), QStringLiteral("This account supports end-to-end encryption"));
        QCOMPARE(barActions(), names({ "Set up encryption" }));

        // Set-up makes keys and shows the new mnemonic once, read-only.
        QString shownMnemonic;
        bool readOnly = false;
        bool mnemonicFits = false;
        DialogWatcher<QDialog> mnemonicWatcher([&](QDialog *dialog) {
            if (dialog->windowTitle() != QStringLiteral("End-to-end encryption mnemonic"))
                return;
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"));
            shownMnemonic = edit->text();
            readOnly = edit->isReadOnly();
            mnemonicFits = textFitsIn(edit) && dialog->rect().contains(QRect(edit->mapTo(dialog, QPoint(0, 0)), edit->size()))
                && dialog->screen()->availableGeometry().contains(dialog->frameGeometry());
            dialog->accept();
        });
        triggerBarAction(QStringLiteral("Set up encryption"));
        QTRY_VERIFY_WITH_TIMEOUT(!shownMnemonic.isEmpty(), 60000);
        QCOMPARE(shownMnemonic, account->e2e()->_mnemonic);
        QCOMPARE(shownMnemonic.split(QLatin1Char(' ')).size(), 12);
        QVERIFY(readOnly);
        // All twelve words are seen, in the font they are drawn in.
        QVERIFY(mnemonicFits);
        QTRY_COMPARE(bar->text(), QStringLiteral("End-to-end encryption has been enabled for this account"));
        QCOMPARE(barActions(), names({ "Disable encryption", "Display mnemonic" }));
        QCOMPARE(QString::fromUtf8(keychainEntry(QStringLiteral("_e2e-mnemonic"))), shownMnemonic);
        QVERIFY(!log.contains(shownMnemonic));

        // Disabling forgets the keys on this device and offers set-up again.
        DialogWatcher<QMessageBox> confirm([](QMessageBox *box) {
            if (box->windowTitle() == QStringLiteral("Disable end-to-end encryption"))
                box->button(QMessageBox::Ok)->click();
        });
        triggerBarAction(QStringLiteral("Disable encryption"));
        QTRY_COMPARE(barActions(), names({ "Set up encryption" }));
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        for (const auto &suffix : { "_e2e-certificate", "_e2e-private", "_e2e-mnemonic" })
            QTRY_VERIFY(keychainEntry(QString::fromLatin1(suffix)).isEmpty());
        QTRY_VERIFY(bar->isVisible());
        QVERIFY(!log.contains(shownMnemonic));
    }

    // "Disable encryption" unticks the encrypted folder and removes its
    // local copy; the runs after it end without an error and the server
    // keeps the folder as it was.
    void disablingEncryptionLeavesNoErrorBehind()
    {
        announceEncryption();
        QVERIFY(remote().mkpath(QStringLiteral("Vault")));
        remote().putFile(QStringLiteral("Docs/plain.txt"), "plain");
        const QByteArray vaultId = QByteArray::number(remote().find(QStringLiteral("Vault"))->id);
        makeIdleAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        Test::giveKeys(account);
        {
            SyncJournalDb scratch(work->filePath(QStringLiteral("scratch.db")));
            EncryptFolderJob job(account, &scratch, QStringLiteral("Vault"), vaultId);
            QSignalSpy done(&job, &EncryptFolderJob::finished);
            job.start();
            QVERIFY(done.wait(20000));
            QCOMPARE(done.first().first().toInt(), int(EncryptFolderJob::Success));
        }
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        QStringList runErrors;
        connect(f, &Folder::syncFinished, this, [&runErrors](const SyncResult &result) {
            // A run cut short ends in its preparation; that is no error.
            if (result.status() >= SyncResult::Problem || result.numErrorItems() > 0)
                runErrors << result.statusString() + QLatin1Char(' ') + result.errorStrings().join(QLatin1Char(','));
        });
        QSignalSpy finished(f, &Folder::syncFinished);
        const auto runOnce = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!f->isBusy(), 20000);
            const int before = finished.size();
            f->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() > before && !f->isBusy(), 30000);
        };
        runOnce();
        const QString secret = work->filePath(QStringLiteral("one/Vault/secret.txt"));
        QVERIFY(writeFile(secret, "secret"));
        {
            // Written a while ago: not a file still being written.
            QFile file(secret);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
        }
        SyncJournalFileRecord rec;
        for (int run = 0; run < 3 && !rec.isValid(); ++run) {
            runOnce();
            QVERIFY(f->journalDb()->getFileRecord(QStringLiteral("Vault/secret.txt"), &rec));
        }
        QVERIFY(rec.isValid());
        const Test::TreeContents serverVault = Test::serverTree(remote(), QStringLiteral("Vault"));
        QCOMPARE(serverVault.size(), 1);

        QStringList popups;
        // Goes before the list it fills: a later test's pop-up must not
        // write into this test's stack.
        QObject popupsListener;
        connect(Logger::instance(), &Logger::optionalGuiLog, &popupsListener,
            [&popups](const QString &, const QString &message) { popups << message; });
        MessageCapture log;
        // The keys are here: the page offers to disable the encryption.
        showPage();
        DialogWatcher<QMessageBox> confirm([](QMessageBox *box) {
            if (box->windowTitle() == QStringLiteral("Disable end-to-end encryption"))
                box->button(QMessageBox::Ok)->click();
        });
        QTRY_COMPARE(barActions(), names({ "Disable encryption", "Display mnemonic" }));
        triggerBarAction(QStringLiteral("Disable encryption"));
        QTRY_COMPARE(barActions(), names({ "Set up encryption" }));
        bool ok = false;
        QTRY_COMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), names({ "Vault/" }));
        // What a run cut short by the change reported is left aside.
        QTRY_VERIFY_WITH_TIMEOUT(!f->isBusy(), 20000);
        runErrors.clear();
        popups.clear();
        MessageCapture afterwards;

        // The run that removes the local copy, and the one after it.
        for (int run = 0; run < 2; ++run)
            runOnce();
        QVERIFY2(runErrors.isEmpty(), qPrintable(runErrors.join(QLatin1Char('\n'))));
        QCOMPARE(f->syncResult().status(), SyncResult::Success);
        QVERIFY(!QFileInfo::exists(work->filePath(QStringLiteral("one/Vault"))));
        QVERIFY(QFileInfo::exists(work->filePath(QStringLiteral("one/Docs/plain.txt"))));
        QCOMPARE(Test::serverTree(remote(), QStringLiteral("Vault")), serverVault);
        QVERIFY2(popups.isEmpty(), qPrintable(popups.join(QLatin1Char('\n'))));
        QVERIFY2(!log.contains(QStringLiteral("ASSERT")), qPrintable(log.lines().filter(QStringLiteral("ASSERT")).join(QLatin1Char('\n'))));
        QVERIFY(!afterwards.contains(QStringLiteral("Skipping the end-to-end encrypted folder")));
    }

    // The page of an account that holds still, with one folder, once it has
    // looked at the account's encryption keys.
    void showPageOfAFolder(Folder **folder)
    {
        makeIdleAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        *folder = addFolder(QStringLiteral("one"));
        QVERIFY(*folder);
        QSignalSpy firstLook(account->e2e(), &ClientSideEncryption::initializationFinished);
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(firstLook.size(), 1, 30000);
    }

    // Opens the menu of a subfolder row, as a right click does, and hands
    // it to the handler while it runs.
    void onSubfolderMenu(const QModelIndex &index, const std::function<void(QMenu *)> &handler)
    {
        DialogWatcher<QMenu> watcher([&](QMenu *menu) {
            handler(menu);
            menu->close();
        });
        view()->setCurrentIndex(index);
        emit view()->customContextMenuRequested(view()->visualRect(index).center());
        QVERIFY(watcher.shown() >= 1);
    }

    // Whether the folder is synced and idle: its last run went well, and
    // no run goes on, is queued, or may be queued by an ETag check under
    // way. What the user does with an encrypted folder waits for this.
    bool isSyncedAndIdle(Folder *f) const
    {
        return f->syncResult().status() == SyncResult::Success && !folderMan->isAnySyncRunning()
            && !folderMan->scheduleQueue().contains(f) && !f->etagJob();
    }

    // Runs the folder and waits until it is synced and idle. A run the
    // scheduler queued meanwhile (for the push channel's notice on
    // connecting, or for an ETag that changed) follows the first and is
    // waited for as well: a single end is not yet an idle folder.
    void syncUntilIdle(Folder *f)
    {
        if (!f->isBusy())
            f->startSync();
        QTRY_VERIFY2_WITH_TIMEOUT(isSyncedAndIdle(f),
            qPrintable(QStringLiteral("%1, running: %2, queued: %3, ETag check: %4")
                           .arg(f->syncResult().statusString())
                           .arg(folderMan->isAnySyncRunning())
                           .arg(folderMan->scheduleQueue().contains(f))
                           .arg(f->etagJob() != nullptr)),
            30000);
    }

    int e2eRequests() const
    {
        int n = 0;
        for (const auto &e : server->requestLog())
            n += e.path.contains(QStringLiteral("/apps/end_to_end_encryption/")) ? 1 : 0;
        return n;
    }

    // A refused encryption shows the server's words as they are: markup as
    // text, no picture they name read.
    void refusedEncryptionShowsTheServersWordsAsText()
    {
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString picture = scratch.filePath(QStringLiteral("picture.png"));
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(picture));
        const QString markup = QStringLiteral("<b>bold</b> &amp; <img src=\"%1\">").arg(QUrl::fromLocalFile(picture).toString());
        const Test::FileReadWatch pictureRead(picture);
        QVERIFY(pictureRead.isValid());

        announceEncryption();
        QVERIFY(remote().mkpath(QStringLiteral("Secret")));
        Folder *f = nullptr;
        showPageOfAFolder(&f);
        QVERIFY(f);
        syncUntilIdle(f);
        Test::giveKeys(account);
        expandAndWait(rootOf(f));
        const QModelIndex secret = model()->indexForPath(f, QStringLiteral("Secret"));
        QVERIFY(secret.isValid());

        // The server refuses the lock, its reason phrase in the message.
        FaultRule fault = rule(QStringLiteral("POST /lock/ status=500"));
        fault.transport.reason = markup.toUtf8();
        server->addFault(fault);
        QStringList shown;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            // Drawn as the user sees it.
            box->grab();
            shown << Test::shownText(label);
            box->button(QMessageBox::Ok)->click();
        });
        onSubfolderMenu(secret, [](QMenu *menu) {
            QAction *a = actionOf(menu, QStringLiteral("Encrypt"));
            QVERIFY2(a, qPrintable(entriesOf(menu).join(QLatin1Char(','))));
            a->trigger();
        });
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 20000);
        QVERIFY2(shown.first().contains(markup), qPrintable(shown.first()));
        QVERIFY(!pictureRead.touched());
    }

    void encryptingASubfolder()
    {
        announceEncryption();
        QVERIFY(remote().mkpath(QStringLiteral("Secret")));
        remote().putFile(QStringLiteral("Full/f.txt"), "content");
        Folder *f = nullptr;
        showPageOfAFolder(&f);
        QVERIFY(f);
        expandAndWait(rootOf(f));
        const QString secret = QStringLiteral("Secret");
        const QString full = QStringLiteral("Full");
        QVERIFY(model()->indexForPath(f, secret).isValid() && model()->indexForPath(f, full).isValid());

        QStringList refusals;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            refusals << box->text();
            box->button(box->standardButtons() & QMessageBox::Cancel ? QMessageBox::Cancel : QMessageBox::Ok)->click();
        });
        // The row as the tree shows it now: a run that brought folders has
        // the folder listed anew, and its rows are back only once that
        // listing is.
        const auto encrypt = [&](const QString &path) {
            QTRY_VERIFY(model()->indexForPath(f, path).isValid());
            onSubfolderMenu(model()->indexForPath(f, path), [](QMenu *menu) {
                QAction *a = actionOf(menu, QStringLiteral("Encrypt"));
                QVERIFY2(a, qPrintable(entriesOf(menu).join(QLatin1Char(','))));
                a->trigger();
            });
        };
        server->clearRequestLog();

        // Not synced yet.
        encrypt(secret);
        // Synced, but no keys on this device.
        syncUntilIdle(f);
        QCOMPARE(f->syncResult().status(), SyncResult::Success);
        encrypt(secret);
        // Keys, but the folder has files.
        Test::giveKeys(account);
        encrypt(full);
        QTRY_COMPARE(refusals.size(), 3);
        QCOMPARE(refusals.at(0), QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        QVERIFY(refusals.at(1).startsWith(QStringLiteral("End-to-end encryption is not configured on this device.")));
        QVERIFY(refusals.at(2).startsWith(QStringLiteral("You cannot encrypt a folder with contents")));
        QCOMPARE(e2eRequests(), 0);

        // An empty folder is marked on the server and listed again.
        const int listingsBefore = requestsTo(*server, "PROPFIND", QStringLiteral("/alice/"));
        encrypt(secret);
        QTRY_VERIFY(e2eRequests() > 0);
        QTRY_VERIFY(requestsTo(*server, "PROPFIND", QStringLiteral("/alice/")) > listingsBefore);
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            auto *info = model()->infoForIndex(model()->indexForPath(f, QStringLiteral("Secret")));
            return info && info->_isEncrypted;
        }(), 20000);
        QCOMPARE(refusals.size(), 3);
    }

    // A run that the push channel starts while a folder is being encrypted
    // leaves the encryption's lock alone: the metadata is stored, the one
    // unlock follows it, and no warning appears.
    void encryptingWhileThePushChannelStartsARun()
    {
        announceEncryption();
        openPushChannel();
        QVERIFY(remote().mkpath(QStringLiteral("Secret")));
        Folder *f = nullptr;
        showPageOfAFolder(&f);
        QVERIFY(f);
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);
        syncUntilIdle(f);
        Test::giveKeys(account);
        expandAndWait(rootOf(f));
        const QModelIndex secret = model()->indexForPath(f, QStringLiteral("Secret"));
        QVERIFY(secret.isValid());

        // The flag announces a change at once; the metadata upload is slow
        // enough for the run it starts to begin under the lock.
        const auto timingGuard = startRunsAtOnce();
        server->addFault(rule(QStringLiteral("POST /meta-data/ delay=1500 times=1")));
        QStringList warnings;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            warnings << box->text();
            box->accept();
        });
        server->clearRequestLog();
        int logSizeAtRunStart = -1;
        connect(f, &Folder::syncStarted, this, [&] {
            if (logSizeAtRunStart < 0)
                logSizeAtRunStart = server->requestLog().size();
        });
        onSubfolderMenu(secret, [](QMenu *menu) {
            QAction *a = actionOf(menu, QStringLiteral("Encrypt"));
            QVERIFY2(a, qPrintable(entriesOf(menu).join(QLatin1Char(','))));
            a->trigger();
        });
        // Only now: a run that rebuilt the tree would have taken the row
        // from under the open menu.
        folderMan->setSyncEnabled(true);
        QVERIFY2(page->findChild<EncryptFolderJob *>(), qPrintable(warnings.join(QLatin1Char('\n'))));
        QTRY_VERIFY_WITH_TIMEOUT(!page->findChild<EncryptFolderJob *>(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f->isBusy() && !folderMan->isAnySyncRunning(), 20000);

        const QByteArray id = QByteArray::number(remote().find(QStringLiteral("Secret"))->id);
        QVERIFY(!server->e2eApi().metadata(id).isEmpty());
        QStringList lockSteps;
        int metadataStoredAt = -1;
        int unlockedAt = -1;
        const auto log = server->requestLog();
        for (int i = 0; i < log.size(); ++i) {
            const auto &r = log.at(i);
            if (r.path.endsWith(QStringLiteral("/lock/") + QString::fromLatin1(id))) {
                lockSteps << QString::fromLatin1(r.method + ' ' + QByteArray::number(r.status));
                if (r.method == "DELETE")
                    unlockedAt = i;
            } else if (r.path.endsWith(QStringLiteral("/meta-data/") + QString::fromLatin1(id)) && r.method == "POST") {
                lockSteps << QStringLiteral("POST metadata");
                metadataStoredAt = i;
            }
        }
        // The push channel did start a run while the folder was locked.
        QVERIFY(logSizeAtRunStart >= 0);
        QVERIFY2(logSizeAtRunStart <= unlockedAt, qPrintable(QString::number(logSizeAtRunStart)));
        QCOMPARE(lockSteps, names({ "POST 200", "POST metadata", "DELETE 200" }));
        QVERIFY(metadataStoredAt < unlockedAt);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        QVERIFY(server->e2eApi().heldLocks().isEmpty());
        QVERIFY(f->journalDb()->e2EeLockedFolders().isEmpty());
    }

    // A start with an encrypted folder whose keys come slowly from the
    // keychain: the account's folders wait for them, whatever makes the
    // account count as connected first, and then sync without an error.
    void firstRunWaitsForTheEncryptionKeys_data()
    {
        QTest::addColumn<bool>("pushChannel");
        QTest::addColumn<bool>("pageOpened");
        QTest::newRow("push channel ready first") << true << false;
        QTest::newRow("settings page opened meanwhile") << false << true;
    }

    void firstRunWaitsForTheEncryptionKeys()
    {
        QFETCH(bool, pushChannel);
        QFETCH(bool, pageOpened);
        announceEncryption();
        if (pushChannel)
            openPushChannel();
        QVERIFY(remote().mkpath(QStringLiteral("Secret")));
        const QByteArray secretId = QByteArray::number(remote().find(QStringLiteral("Secret"))->id);

        // An earlier start made the keys, kept them in the keychain and
        // encrypted the folder.
        makeCheckedAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        account->setE2eEncryptionKeysGenerationAllowed(true);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY(!account->e2e()->_privateKey.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!keychainEntry(QStringLiteral("_e2e-mnemonic")).isEmpty(), 20000);
        {
            SyncJournalDb scratch(work->filePath(QStringLiteral("scratch.db")));
            EncryptFolderJob job(account, &scratch, QStringLiteral("Secret"), secretId);
            QSignalSpy done(&job, &EncryptFolderJob::finished);
            job.start();
            QVERIFY(done.wait(20000));
            QCOMPARE(done.first().first().toInt(), int(EncryptFolderJob::Success));
        }
        state.reset();
        account.clear();

        // This start: every keychain read of the keys takes a while.
        int keyReads = 0;
        ClientSideEncryption::keychainReadHook = [&keyReads](const std::function<void()> &read) {
            ++keyReads;
            QTimer::singleShot(1500, read);
        };
        const auto hookGuard = qScopeGuard([] { ClientSideEncryption::keychainReadHook = nullptr; });
        const auto timingGuard = startRunsAtOnce();
        folderMan->setSyncEnabled(true);
        QStringList popups;
        // Goes before the list it fills: a later test's pop-up must not
        // write into this test's stack.
        QObject popupsListener;
        connect(Logger::instance(), &Logger::optionalGuiLog, &popupsListener,
            [&popups](const QString &, const QString &message) { popups << message; });
        makeCheckedAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        connect(state.data(), &AccountState::stateChanged, folderMan.get(), &FolderMan::slotAccountStateChanged);
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        QStringList runErrors;
        int runs = 0;
        connect(f, &Folder::syncFinished, this, [&](const SyncResult &result) {
            ++runs;
            if (result.status() != SyncResult::Success || result.numErrorItems() > 0)
                runErrors << result.statusString() + QLatin1Char(' ') + result.errorStrings().join(QLatin1Char(','));
        });
        if (pageOpened) {
            // The page looks at the keys while the check still reads them.
            QTRY_COMPARE_WITH_TIMEOUT(keyReads, 1, 20000);
            showPage();
        }

        QTRY_VERIFY_WITH_TIMEOUT(runs > 0 && !f->isBusy(), 30000);
        QVERIFY(!account->e2e()->_privateKey.isEmpty());
        QVERIFY2(runErrors.isEmpty(), qPrintable(runErrors.join(QLatin1Char('\n'))));
        QVERIFY2(popups.isEmpty(), qPrintable(popups.join(QLatin1Char('\n'))));
        QVERIFY(QFileInfo(work->filePath(QStringLiteral("one/Secret"))).isDir());
        SyncJournalFileRecord rec;
        QVERIFY(f->journalDb()->getFileRecord(QStringLiteral("Secret"), &rec) && rec.isValid());
        QVERIFY(rec.isE2eEncrypted());
        bool ok = false;
        QVERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok).isEmpty());
    }

    // The tree is rebuilt while a subfolder's menu is open (a folder list
    // change, a finished run, keys set up): the entry picked acts on the row
    // found again once the menu has closed, or does nothing when it is gone.
    void subfolderMenuAfterTheTreeWasRebuilt_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("listedAgain");
        QTest::newRow("encrypt, row gone") << QStringLiteral("Encrypt") << false;
        QTest::newRow("pin, row gone") << QStringLiteral("Make always available locally") << false;
        QTest::newRow("pin, row listed again") << QStringLiteral("Make always available locally") << true;
        QTest::newRow("free space, row listed again") << QStringLiteral("Free up local space") << true;
    }

    void subfolderMenuAfterTheTreeWasRebuilt()
    {
        QFETCH(QString, entry);
        QFETCH(bool, listedAgain);
        announceEncryption();
        makeIdleAccount(front->url());
        account->setProperty("id", QStringLiteral("1"));
        Folder *f = addFolder(QStringLiteral("one"));
        QVERIFY(f);
        f->setVirtualFilesEnabled(true);
        QVERIFY(f->virtualFilesEnabled());
        QSignalSpy firstLook(account->e2e(), &ClientSideEncryption::initializationFinished);
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(firstLook.size(), 1, 30000);
        expandAndWait(rootOf(f));
        const QModelIndex photos = model()->indexForPath(f, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        const auto pinBefore = f->journalDb()->internalPinStates().rawForPath("Photos");
        server->clearRequestLog();
        DialogWatcher<QMessageBox> boxes([](QMessageBox *box) { box->reject(); });

        bool picked = false;
        onSubfolderMenu(photos, [&](QMenu *menu) {
            model()->resetFolders();
            if (listedAgain)
                expandAndWait(rootOf(f));
            QAction *a = actionOf(menu, entry);
            if (!a) {
                if (QAction *availability = actionOf(menu, QStringLiteral("Availability")))
                    a = actionOf(availability->menu(), entry);
            }
            QVERIFY2(a, qPrintable(entriesOf(menu).join(QLatin1Char(','))));
            a->trigger();
            picked = true;
        });
        QVERIFY(picked);

        if (entry == QLatin1String("Encrypt")) {
            // Nothing asked, nothing sent.
            QTest::qWait(300);
            QCOMPARE(boxes.shown(), 0);
            QCOMPARE(e2eRequests(), 0);
            return;
        }
        const auto pinAfter = f->journalDb()->internalPinStates().rawForPath("Photos");
        if (!listedAgain) {
            QCOMPARE(bool(pinAfter), bool(pinBefore));
            if (pinAfter)
                QCOMPARE(*pinAfter, *pinBefore);
            return;
        }
        QVERIFY(pinAfter);
        QCOMPARE(*pinAfter, entry == QLatin1String("Free up local space") ? PinState::OnlineOnly : PinState::AlwaysLocal);
    }

    void keysTakeEncryptedFoldersOffEveryBlackList()
    {
        makeIdleAccount(front->url());
        Folder *one = addFolder(QStringLiteral("one"));
        Folder *two = addFolder(QStringLiteral("two"));
        QVERIFY(one && two);
        for (auto *f : { one, two }) {
            f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Enc/"), QStringLiteral("Other/") });
            f->journalDb()->setSelectiveSyncList(SyncJournalDb::E2eeRestoreList, { QStringLiteral("Enc/") });
        }
        QSignalSpy firstLook(account->e2e(), &ClientSideEncryption::initializationFinished);
        showPage();
        QTRY_COMPARE_WITH_TIMEOUT(firstLook.size(), 1, 30000);

        // The first folder is syncing when the keys arrive.
        server->addFault(rule(QStringLiteral("PROPFIND . delay=3000 times=1")));
        QSignalSpy oneFinished(one, &Folder::syncFinished);
        one->startSync();
        QTRY_VERIFY(one->isBusy());

        Test::giveKeys(account);
        emit account->e2e()->initializationFinished(false);

        bool ok = false;
        QTRY_COMPARE(oneFinished.size(), 1);
        for (auto *f : { one, two }) {
            QTRY_COMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), names({ "Other/" }));
            QVERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::E2eeRestoreList, &ok).isEmpty());
            QVERIFY(folderMan->scheduleQueue().contains(f));
        }
    }

    // Selective sync.

    void uncheckingShowsTheBarAndApplyWritesTheBlackList()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        expandAndWait(rootOf(f));
        QVERIFY(widget("selectiveSyncStatus")->isHidden());

        const QModelIndex photos = model()->indexForPath(f, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        QVERIFY(model()->setData(photos, Qt::Unchecked, Qt::CheckStateRole));
        QTRY_VERIFY(widget("selectiveSyncStatus")->isVisible());
        QTRY_COMPARE(widget("selectiveSyncStatus")->maximumHeight(), QWIDGETSIZE_MAX);
        QVERIFY(widget("selectiveSyncLabel")->isVisible());
        auto *apply = page->findChild<QPushButton *>(QStringLiteral("selectiveSyncApply"));
        QVERIFY(apply->isEnabled());

        QTest::mouseClick(apply, Qt::LeftButton);
        QVERIFY(widget("selectiveSyncStatus")->isHidden());
        bool ok = false;
        QCOMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), names({ "Photos/" }));
        QVERIFY(ok);
    }

    // Where the check box of a subfolder's row is drawn.
    QPoint checkBoxOf(const QModelIndex &index) const
    {
        struct OptionMaker : QStyledItemDelegate
        {
            using QStyledItemDelegate::initStyleOption;
        } maker;
        QStyleOptionViewItem option;
        option.initFrom(view()->viewport());
        option.rect = view()->visualRect(index);
        maker.initStyleOption(&option, index);
        return view()->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view()).center();
    }

    // Two runs leave a file the server refuses to give waiting (the second
    // skips it until its retry); a run after the refusal ends takes it.
    void runsLeaveAFileWaiting(Folder *f, bool waiting)
    {
        if (waiting) {
            static int version = 0;
            remote().putFile(QStringLiteral("report.txt"), "version " + QByteArray::number(++version));
            server->addFault(rule(QStringLiteral("GET .*/report\\.txt status=500")));
        } else {
            server->clearFaults();
            f->slotWipeErrorBlacklist();
        }
        for (int run = 0; run < (waiting ? 2 : 1); ++run) {
            runOnceUntilStill(f);
            if (QTest::currentTestFailed())
                return;
        }
        QTRY_COMPARE(rootOf(f).data(FolderStatusModel::WaitingMessageRole).toString().isEmpty(), !waiting);
    }

    // Whether nothing goes on in the folder or is about to: no run, none
    // queued (while the scheduler may start one), no ETag check that may
    // queue one. The scheduler holds a folder it started until the folder
    // has told the run's end.
    bool isStill(Folder *f) const
    {
        return !f->isBusy() && !folderMan->isAnySyncRunning() && !f->etagJob()
            && !(folderMan->isSyncEnabled() && folderMan->scheduleQueue().contains(f));
    }

    // Runs the folder once and waits until it is still again, whatever the
    // outcome. It starts from a still folder: the end of a run the
    // scheduler started (for the push channel's notice, an ETag that
    // changed, or a local change) is told a moment after the run, and a
    // run started in that moment would take it for its own. Only an end
    // told after this run started counts; a run queued meanwhile is waited
    // for as well.
    void runOnceUntilStill(Folder *f)
    {
        QTRY_VERIFY_WITH_TIMEOUT(isStill(f), 30000);
        bool started = false;
        bool finished = false;
        QMetaObject::Connection onStart = connect(f, &Folder::syncStarted, this, [&] { started = true; });
        QMetaObject::Connection onEnd = connect(f, &Folder::syncFinished, this, [&] { finished = finished || started; });
        f->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
        disconnect(onStart);
        disconnect(onEnd);
        QTRY_VERIFY_WITH_TIMEOUT(isStill(f), 30000);
    }

    // A file saved again and again is waiting after one run and not after
    // the next: the note of waiting files comes and goes while the user
    // ticks folders. The user aims at what the tree showed a moment ago;
    // each click hits that row, Apply removes that folder and no other,
    // and the tree stays open as it was.
    void clicksHitTheRowAimedAtWhileTheWaitingNoteComesAndGoes()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a pointer the test can move");
        for (const auto &dir : { "Music", "Videos" })
            QVERIFY(remote().mkpath(QString::fromLatin1(dir)));
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        Folder *other = addFolder(QStringLiteral("two"));
        QVERIFY(other);
        runOnceUntilStill(f);
        if (QTest::currentTestFailed())
            return;
        for (const auto &dir : { "Docs/deep", "Music", "Photos", "Videos" })
            QVERIFY2(QFileInfo(f->path() + QString::fromLatin1(dir)).isDir(), dir);

        showPage();
        expandAndWait(rootOf(f));
        expandAndWait(model()->indexForPath(f, QStringLiteral("Docs")));
        const auto checkOf = [&](const char *path) {
            return model()->indexForPath(f, QString::fromLatin1(path)).data(Qt::CheckStateRole).toInt();
        };
        const QPoint music = checkBoxOf(model()->indexForPath(f, QStringLiteral("Music")));

        // The note appears; the click meant for Music lands.
        runsLeaveAFileWaiting(f, true);
        if (QTest::currentTestFailed())
            return;
        clickAt(music);
        QTRY_COMPARE(checkOf("Music"), int(Qt::Unchecked));
        QCOMPARE(checkOf("Photos"), int(Qt::Checked));
        QCOMPARE(checkOf("Docs/deep"), int(Qt::Checked));

        // The note goes; ticking Music again and unticking it once more
        // hit Music too. (Clicks far enough apart not to be a double click.)
        runsLeaveAFileWaiting(f, false);
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        clickAt(music);
        QTRY_COMPARE(checkOf("Music"), int(Qt::Checked));
        runsLeaveAFileWaiting(f, true);
        if (QTest::currentTestFailed())
            return;
        clickAt(music);
        QTRY_COMPARE(checkOf("Music"), int(Qt::Unchecked));
        for (const char *other : { "Docs", "Docs/deep", "Photos", "Videos" })
            QVERIFY2(checkOf(other) == int(Qt::Checked), other);

        auto *apply = page->findChild<QPushButton *>(QStringLiteral("selectiveSyncApply"));
        QTRY_VERIFY(apply->isVisible() && apply->isEnabled());
        QTest::mouseClick(apply, Qt::LeftButton);
        bool ok = false;
        QCOMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), names({ "Music/" }));
        QVERIFY(ok);

        // The tree is rebuilt open as it was: the folder and Docs.
        QTRY_VERIFY(view()->isExpanded(rootOf(f)));
        QTRY_VERIFY(model()->indexForPath(f, QStringLiteral("Docs")).isValid());
        QTRY_VERIFY(view()->isExpanded(model()->indexForPath(f, QStringLiteral("Docs"))));
        QTRY_VERIFY(model()->indexForPath(f, QStringLiteral("Docs/deep")).isValid());

        runOnceUntilStill(f);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(f->path() + QStringLiteral("Music")));
        for (const auto &dir : { "Docs/deep", "Photos", "Videos" })
            QVERIFY2(QFileInfo(f->path() + QString::fromLatin1(dir)).isDir(), dir);
        QVERIFY(remote().find(QStringLiteral("Music")));

        // The run removed a folder here: the folder is listed anew, once,
        // and stays open as it was.
        QTRY_VERIFY(model()->indexForPath(f, QStringLiteral("Docs/deep")).isValid());
        QVERIFY(view()->isExpanded(model()->indexForPath(f, QStringLiteral("Docs"))));
        const QPersistentModelIndex photos = model()->indexForPath(f, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        // The account's other folder, where a file is saved again and again,
        // is queued and run: the rows here stay where they are.
        server->clearRequestLog();
        folderMan->scheduleFolder(other);
        QVERIFY(folderMan->scheduleQueue().contains(other));
        QVERIFY(photos.isValid());
        QCOMPARE(requestsTo(*server, "PROPFIND", QStringLiteral("/alice/")), 0);
    }

    // Twenty folders come on the server, a few for each run, while the
    // pointer rests on the open tree: after each run the tree lists the
    // folder once and shows every folder that came so far, also when
    // another folder's run is queued while this run's result stands; a run
    // that changed no folder lists nothing.
    void everyNewFolderIsListedWhileThePointerRestsOnTheTree()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a pointer the test can move");
        for (const auto &dir : { "A", "B" })
            QVERIFY(remote().mkpath(QString::fromLatin1(dir)));
        makeIdleAccount(front->url());
        Folder *f = Test::addSyncedFolder(*folderMan, state.data(), work->filePath(QStringLiteral("one")), QStringLiteral("/A"));
        Folder *other = Test::addSyncedFolder(*folderMan, state.data(), work->filePath(QStringLiteral("two")), QStringLiteral("/B"));
        QVERIFY(f && other);
        auto restoreTiming = startRunsAtOnce();
        folderMan->setSyncEnabled(true);
        // A run as the program starts one: the scheduler queues the folder
        // and runs it; runs it queues after it are waited for too.
        const auto run = [&](Folder *folder) {
            QTRY_VERIFY_WITH_TIMEOUT(isStill(f) && isStill(other), 30000);
            QSignalSpy finished(folder, &Folder::syncFinished);
            folderMan->scheduleFolder(folder);
            QVERIFY(finished.wait(30000));
            QTRY_VERIFY_WITH_TIMEOUT(isStill(f) && isStill(other), 30000);
        };
        run(f);
        if (QTest::currentTestFailed())
            return;
        showPage();
        const QPersistentModelIndex root = rootOf(f);
        expandAndWait(root);
        const QPoint onRow = view()->visualRect(root).center();
        QCursor::setPos(view()->viewport()->mapToGlobal(onRow));
        QTest::mouseMove(view()->viewport(), onRow);
        // Shown as the user sees it: a row of the open tree, on the page.
        const auto shown = [&](const QString &name) {
            const QModelIndex index = model()->indexForPath(f, name);
            return index.isValid() && view()->isExpanded(root) && !view()->visualRect(index).isEmpty();
        };
        const auto treeListings = [this] {
            int n = 0;
            for (const auto &e : server->requestLog()) {
                n += e.method == "PROPFIND" && e.header("Depth") == "1"
                        && e.path == QLatin1String("/remote.php/dav/files/alice/A/") && !e.body.contains("getetag")
                    ? 1
                    : 0;
            }
            return n;
        };

        QStringList names;
        for (int runs = 0; runs < 5; ++runs) {
            for (int i = 0; i < 4; ++i) {
                names << QStringLiteral("new%1").arg(names.size(), 2, 10, QLatin1Char('0'));
                QVERIFY(remote().mkpath(QStringLiteral("A/") + names.last()));
            }
            const int before = treeListings();
            run(f);
            if (QTest::currentTestFailed())
                return;
            for (const auto &name : qAsConst(names)) {
                QVERIFY2(QFileInfo(f->path() + name).isDir(), qPrintable(name));
                QTRY_VERIFY2(model()->indexForPath(f, name).isValid(), qPrintable(name));
                view()->scrollTo(model()->indexForPath(f, name));
                QVERIFY2(shown(name), qPrintable(name));
            }
            QTRY_COMPARE(model()->findChildren<LsColJob *>().size(), 0);
            QCOMPARE(treeListings(), before + 1);
            // The other folder is queued and run while this run's result
            // stands: the tree is not listed again.
            run(other);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(model()->findChildren<LsColJob *>().size(), 0);
            QCOMPARE(treeListings(), before + 1);
            QTest::mouseMove(view()->viewport(), onRow);
        }

        // A run that changed a file, and no folder, lists nothing.
        remote().putFile(QStringLiteral("A/new00/more.txt"), "more");
        const int before = treeListings();
        run(f);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo::exists(f->path() + QStringLiteral("new00/more.txt")));
        QVERIFY(!f->syncResult().folderStructureWasChanged());
        QCOMPARE(model()->findChildren<LsColJob *>().size(), 0);
        QCOMPARE(treeListings(), before);
        for (const auto &name : qAsConst(names))
            QVERIFY2(shown(name), qPrintable(name));
    }

    void cancelRebuildsTheTree()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        expandAndWait(rootOf(f));
        QVERIFY(model()->setData(model()->indexForPath(f, QStringLiteral("Photos")), Qt::Unchecked, Qt::CheckStateRole));
        QTRY_VERIFY(widget("selectiveSyncStatus")->isVisible());
        QTRY_COMPARE(widget("selectiveSyncStatus")->maximumHeight(), QWIDGETSIZE_MAX);
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("selectiveSyncCancel")), Qt::LeftButton);
        QVERIFY(widget("selectiveSyncStatus")->isHidden());
        QVERIFY(!model()->isDirty());
        bool ok = false;
        QVERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok).isEmpty());
        expandAndWait(rootOf(f));
        QCOMPARE(model()->indexForPath(f, QStringLiteral("Photos")).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    }

    void bigFolderButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QStringList>("whiteList");
        QTest::newRow("all") << QStringLiteral("bigFolderSyncAll") << QStringList() << names({ "Docs/deep/", "Photos/" });
        QTest::newRow("none") << QStringLiteral("bigFolderSyncNone") << names({ "Docs/deep/", "Photos/" }) << QStringList();
    }

    void bigFolderButtons()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, blackList);
        QFETCH(QStringList, whiteList);
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        // As a run leaves new big folders: excluded, and waiting for a decision.
        for (auto list : { SyncJournalDb::UndecidedList, SyncJournalDb::BlackList })
            f->journalDb()->setSelectiveSyncList(list, { QStringLiteral("Docs/deep/"), QStringLiteral("Photos/") });
        showPage();
        // The choice applies to folders whose tree was listed.
        expandAndWait(rootOf(f));
        QMetaObject::invokeMethod(page.get(), "refreshSelectiveSyncStatus");
        QVERIFY(widget("bigFolderUi")->isVisible());
        QTest::mouseClick(page->findChild<QPushButton *>(button), Qt::LeftButton);

        bool ok = false;
        QTRY_VERIFY(f->journalDb()->getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok).isEmpty());
        auto sorted = [](QStringList l) {
            l.sort();
            return l;
        };
        QCOMPARE(sorted(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok)), blackList);
        QCOMPARE(sorted(f->journalDb()->getSelectiveSyncList(SyncJournalDb::WhiteList, &ok)), whiteList);
        // The notice goes once nothing is undecided.
        QTRY_VERIFY(widget("bigFolderUi")->isHidden());
    }

    void uncheckingWhileOfflineShowsNoRemovalWarning()
    {
        makeIdleAccount(front->url());
        Folder *f = addFolder(QStringLiteral("one"));
        showPage();
        expandAndWait(rootOf(f));
        idle->setState(AccountState::ServiceUnavailable);
        const QModelIndex photos = model()->indexForPath(f, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        QVERIFY(model()->setData(photos, Qt::Unchecked, Qt::CheckStateRole));
        QTRY_VERIFY(widget("selectiveSyncStatus")->isVisible());
        QVERIFY(widget("selectiveSyncLabel")->isHidden());
    }

    void undecidedFoldersAreListedEscaped()
    {
        makeIdleAccount(front->url());
        Folder *one = addFolder(QStringLiteral("one"));
        Folder *two = addFolder(QStringLiteral("two"));
        // A name from the server with markup characters.
        one->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("Docs/deep/") });
        two->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("Photos/") });
        // A third folder whose server folder cannot be listed keeps its
        // undecided name, which the tree cannot show.
        FolderDefinition def;
        def.alias = QStringLiteral("three");
        def.localPath = FolderDefinition::prepareLocalPath(work->filePath(QStringLiteral("three")));
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/gone"));
        QVERIFY(QDir().mkpath(def.localPath));
        Folder *three = folderMan->addFolder(state.data(), def);
        QVERIFY(three);
        three->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("Tom & \"Jerry\" <b>/") });
        showPage();
        expandAndWait(rootOf(one));
        expandAndWait(model()->indexForPath(one, QStringLiteral("Docs")));
        QMetaObject::invokeMethod(page.get(), "refreshSelectiveSyncStatus");

        auto *notice = label("selectiveSyncNotification");
        QVERIFY(widget("bigFolderUi")->isVisible());
        const QString text = notice->text();
        QVERIFY2(text.startsWith(QStringLiteral("There are folders that were not synchronized because they are too big")),
            qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("<a href=\"Docs/deep?folder=one\">Docs/deep</a>, ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("</a>, Tom &amp; &quot;Jerry&quot; &lt;b&gt;, <a href=\"Photos?folder=two\">Photos</a>")),
            qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Tom & ")), qPrintable(text));

        // The link selects the row, its ancestors expanded.
        view()->collapse(model()->indexForPath(one, QStringLiteral("Docs")));
        emit notice->linkActivated(QStringLiteral("Docs/deep?folder=one"));
        const QModelIndex deep = model()->indexForPath(one, QStringLiteral("Docs/deep"));
        QCOMPARE(view()->currentIndex(), deep);
        QVERIFY(view()->isExpanded(deep.parent()));
    }
};

QTEST_MAIN(TestAccountSettings)
#include "testaccountsettings.moc"
