// The end of the account set-up under Xvfb, against the test server's HTTP
// front end: the wizard's last page (local folder, free space, remote size,
// sync mode), Connect with its HEAD and MKCOL, the account saved to the
// settings and the keychain, the first folder with its selective-sync
// lists, skipping the folder step, closing the wizard and starting from
// scratch.
#include <QtTest>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "elidedlabel.h"
#include "fernwoldsetupwizard.h"
#include "folderman.h"
#include "navigationpanehelper.h"
#include "httpfrontend.h"
#include "selectivesyncdialog.h"
#include "settingstesting.h"
#include "syncedfoldertesting.h"
#include "testserver.h"
#include "theme.h"
#include "platform/cloudfiles.h"
#include "vfs.h"
#include "wizard/fernwoldwizard.h"
#include "wizardresults.h"

using namespace VYC;

namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// One column of a journal's selective-sync table, as sqlite3 prints it.
QStringList journalList(const QString &journal, int type)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
        { journal, QStringLiteral("SELECT path FROM selectivesync WHERE type=%1 ORDER BY path;").arg(type) });
    if (!sqlite.waitForFinished(10000) || sqlite.exitCode() != 0)
        return { QStringLiteral("<sqlite3 failed: %1>").arg(QString::fromUtf8(sqlite.readAllStandardError())) };
    return QString::fromUtf8(sqlite.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

class TestAccountSetupFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    QTemporaryDir _confDir;
    QTemporaryDir _registry;
    QStringList _libraryPaths;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    WizardResults _receiver;

    FernwoldWizard *wizard() const { return FernwoldSetupWizard::runningWizard(); }

    // A widget of the page shown: pages share object names.
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        if (auto *page = wizard()->currentPage()) {
            if (auto *w = page->findChild<T *>(QString::fromLatin1(name)))
                return w;
        }
        return wizard()->findChild<T *>(QString::fromLatin1(name));
    }

    static bool experimentalQuestionShown()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == QLatin1String("Enable experimental feature?"))
                return true;
        }
        return false;
    }

    // Answers the experimental-feature question once it shows.
    // The returned timer is gone once it answered.
    QPointer<QTimer> answerExperimentalQuestion(bool enable)
    {
        QPointer<QTimer> timer = new QTimer(this);
        timer->setInterval(20);
        connect(timer, &QTimer::timeout, timer, [timer, enable] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (!box || !box->isVisible() || box->windowTitle() != QLatin1String("Enable experimental feature?"))
                    continue;
                const QString wanted = enable ? QStringLiteral("Enable experimental placeholder mode") : QStringLiteral("Stay safe");
                for (QAbstractButton *button : box->buttons()) {
                    if (button->text() == wanted) {
                        timer->stop();
                        timer->deleteLater();
                        button->click();
                        return;
                    }
                }
            }
        });
        timer->start();
        return timer;
    }

    int countRequests(const QByteArray &method, const QString &path, int status = 0) const
    {
        int n = 0;
        for (const auto &r : _server->requestLog())
            n += r.method == method && r.path == path && (status == 0 || r.status == status);
        return n;
    }

    QString davRoot() const { return QStringLiteral("/remote.php/dav/files/alice/"); }

    // From the address page through the password login to the last page.
    void reachAdvancedPage()
    {
        FernwoldSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        QVERIFY(wizard());
        QVERIFY(QTest::qWaitForWindowExposed(wizard()));
        auto *leUrl = child<QLineEdit>("leUrl");
        leUrl->selectAll();
        QTest::keyClick(leUrl, Qt::Key_Delete);
        QTest::keyClicks(leUrl, _front->url().toString());
        clickButton(QWizard::NextButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        QTest::keyClicks(child<QLineEdit>("leUsername"), userName);
        QTest::keyClicks(child<QLineEdit>("lePassword"), password);
        clickButton(QWizard::NextButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
    }

    void clickButton(QWizard::WizardButton which)
    {
        QAbstractButton *button = wizard()->button(which);
        QTRY_VERIFY(button->isVisible() && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Chooses the local folder with the page's own button and Qt's
    // directory chooser, as a user would.
    void chooseLocalFolder(const QString &path)
    {
        QTimer::singleShot(0, this, [path] {
            QFileDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())));
            dialog->setDirectory(QFileInfo(path).absolutePath());
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept();
        });
        QTest::mouseClick(child<QAbstractButton>("pbSelectLocalFolder"), Qt::LeftButton);
        QTRY_COMPARE(wizard()->property("localFolder").toString(), path);
    }

    // The newest account's folders.
    QList<Folder *> foldersOf(AccountState *state) const
    {
        QList<Folder *> result;
        for (auto *f : _folderMan->map()) {
            if (f->accountState() == state)
                result.append(f);
        }
        return result;
    }

    // The settings file as the program left it.
    QString settingsText() const
    {
        waitForSettingsOnDisk();
        return QString::fromUtf8(readFile(_confDir.filePath(QStringLiteral("brennova.cfg"))));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid() && _confDir.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qputenv("FERNWOLD_REGISTRY_ROOT", _registry.path().toUtf8());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        _libraryPaths = QCoreApplication::libraryPaths();
        FolderMan::Timing timing = FolderMan::timing();
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
        _folderMan = std::make_unique<FolderMan>();
        FernwoldSetupWizard::setServerCheckTimeoutForTesting(5000);

        // The keychain answers before the first account is saved.
        const QString warmUp = QStringLiteral("warm-up");
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(warmUp, warmUp), readKeychain(warmUp) == warmUp), 20000);
    }

    void init()
    {
        _receiver.results.clear();
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/none") });
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(userName, password, QStringLiteral("Alice A.")));
        withoutPushChannel(*_server);
        DavTree *tree = _server->files(userName);
        tree->putFile(QStringLiteral("Documents/report.txt"), QByteArray(3000, 'r'));
        tree->putFile(QStringLiteral("Photos/cat.jpg"), QByteArray(5000, 'c'));
        tree->putFile(QStringLiteral("readme.md"), QByteArray(100, 'm'));
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(w) && w->isVisible())
                w->close();
        }
        if (wizard())
            wizard()->close();
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        // Folders a test added for an account of its own, which no account
        // removal takes away; a test that failed left them.
        const auto managed = AccountManager::instance()->accounts();
        const auto folders = _folderMan->map();
        for (Folder *f : folders) {
            const bool ofManagedAccount = std::any_of(managed.cbegin(), managed.cend(),
                [f](const AccountStatePtr &state) { return state.data() == f->accountState(); });
            if (!ofManagedAccount)
                _folderMan->removeFolder(f);
        }
        for (const auto &state : AccountManager::instance()->accounts())
            AccountManager::instance()->deleteAccount(state.data());
        QCOMPARE(_folderMan->map().size(), 0);
        _front.reset();
        _server.reset();
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_home.path());
        ConfigFile cfg;
        cfg.setOverrideServerUrl(QString());
        cfg.setOverrideLocalDir(QString());
        cfg.setNewBigFolderSizeLimit(true, 500);
        Theme::instance()->setForceOverrideServerUrl(false);
        Theme::instance()->setOverrideServerUrl(QString());
        qunsetenv("FERNWOLD_TEST_CLOUDFILES");
        QCoreApplication::setLibraryPaths(_libraryPaths);
    }

    // A new user: the page shows who logs in where, proposes a folder
    // beside a taken one, its free space and the server's size; Connect
    // reuses the user's DAV root and saves everything.
    void connectSetsUpTheAccountWithItsFirstFolder()
    {
        // A server that answers the small avatar with a large picture.
        QImage avatar(128, 128, QImage::Format_ARGB32);
        avatar.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && avatar.save(&buffer, "PNG"));
        FaultRule largeAvatar;
        largeAvatar.method = "GET";
        largeAvatar.path = QRegularExpression(QStringLiteral("^/remote.php/dav/avatars/alice/"));
        largeAvatar.status = 200;
        largeAvatar.body = png;
        largeAvatar.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
        _server->addFault(largeAvatar);
        // The plain name is taken: a number is appended.
        QVERIFY(QDir(_home.path()).mkpath(Theme::instance()->appName()));

        reachAdvancedPage();
        const QString proposed = wizard()->property("localFolder").toString();
        QVERIFY2(proposed.startsWith(_home.path() + QLatin1Char('/') + Theme::instance()->appName()), qPrintable(proposed));
        QVERIFY(proposed != _home.filePath(Theme::instance()->appName()));
        QVERIFY(!QFileInfo::exists(proposed));

        QCOMPARE(child<QLabel>("userNameLabel")->text(), QStringLiteral("Alice A."));
        QCOMPARE(child<QLabel>("serverAddressLabel")->text(), _front->url().toString().mid(QStringLiteral("http://").size()));
        QCOMPARE(child<ElidedLabel>("localFolderPathLabel")->fullText(), QDir::toNativeSeparators(proposed));
        QVERIFY(child<QLabel>("lFreeSpace")->text().endsWith(QStringLiteral(" free space")));
        QVERIFY(!child<QLabel>("lFreeSpace")->text().startsWith(QStringLiteral("-")));
        // The server's size of the folder (8100 bytes) from the quota request.
        QTRY_COMPARE(child<QLabel>("lSyncEverythingSizeLabel")->text(), QStringLiteral("(8 KB)"));
        // The avatar replaced the application icon: a round picture.
        QTRY_VERIFY(countRequests("GET", QStringLiteral("/remote.php/dav/avatars/alice/32.png"), 0) == 1);
        // Scaled to the place of the application icon, round, and whole
        // inside its label.
        auto *icon = child<QLabel>("lServerIcon");
        QTRY_COMPARE(icon->pixmap().toImage().pixelColor(16, 16), QColor(Qt::red));
        const qreal ratio = icon->pixmap().devicePixelRatio();
        QCOMPARE(icon->pixmap().size() / ratio, QSize(32, 32));
        const QImage shown = icon->pixmap().toImage();
        QCOMPARE(shown.pixelColor(0, 0).alpha(), 0);
        QVERIFY(icon->contentsRect().width() >= 32 && icon->contentsRect().height() >= 32);
        QVERIFY(wizard()->rect().contains(QRect(icon->mapTo(wizard(), QPoint(0, 0)), icon->size())));
        QVERIFY(child<QRadioButton>("rSyncEverything")->isChecked());
        QVERIFY(!child<QWidget>("rKeepLocal")->isVisible());
        QCOMPARE(wizard()->button(QWizard::FinishButton)->text(), QStringLiteral("Connect"));
        // The pictures between the two sides are there, not blank.
        QVERIFY(!child<QLabel>("syncLogoLabel")->pixmap().isNull());
        QVERIFY(!child<QLabel>("lLocal")->pixmap().isNull());

        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());

        // The remote folder is the DAV root: found with HEAD, not created.
        QCOMPARE(countRequests("HEAD", davRoot(), 200), 1);
        QCOMPARE(countRequests("MKCOL", davRoot()), 0);
        QVERIFY(QFileInfo(proposed).isDir());

        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        AccountState *state = AccountManager::instance()->accounts().first().data();
        const AccountPtr account = state->account();
        QVERIFY(settingsText().contains(_front->url().toString()));
        QVERIFY(settingsText().contains(QStringLiteral("alice")));
        QVERIFY(!settingsText().contains(password));
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), userName, account->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key), password, 10000);

        const auto folders = foldersOf(state);
        QCOMPARE(folders.size(), 1);
        QCOMPARE(folders.first()->path(), proposed + QLatin1Char('/'));
        QCOMPARE(folders.first()->remotePath(), QStringLiteral("/"));
        QCOMPARE(folders.first()->virtualFilesEnabled(), false);
        QVERIFY(settingsText().contains(proposed));
    }

    // With the navigation-pane setting on, the new folder gets its own
    // class id, kept with the folder in the settings; with it off, none.
    void navigationPaneIdFollowsTheSetting_data()
    {
        QTest::addColumn<bool>("show");
        QTest::newRow("shown") << true;
        QTest::newRow("not shown") << false;
    }
    void navigationPaneIdFollowsTheSetting()
    {
        QFETCH(bool, show);
        _folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(show);
        reachAdvancedPage();
        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QCOMPARE(_folderMan->map().size(), 1);
        const QUuid id = _folderMan->map().first()->navigationPaneClsid();
        QCOMPARE(!id.isNull(), show);
        QTRY_COMPARE(settingsText().contains(QStringLiteral("navigationPaneClsid")), show);
        _folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(false);
    }

    // What the journal of the new folder holds for each choice.
    void journalFollowsTheChoice_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QStringList>("whiteList");
        QTest::newRow("everything, asking about big folders") << QStringLiteral("ask") << QStringList() << QStringList();
        QTest::newRow("everything, not asking") << QStringLiteral("noask") << QStringList() << QStringList { QStringLiteral("/") };
        QTest::newRow("selection") << QStringLiteral("selective") << QStringList { QStringLiteral("Photos/") }
                                   << QStringList { QStringLiteral("/") };
    }
    void journalFollowsTheChoice()
    {
        QFETCH(QString, choice);
        QFETCH(QStringList, blackList);
        QFETCH(QStringList, whiteList);

        reachAdvancedPage();
        child<QCheckBox>("confCheckBoxSize")->setChecked(choice == QLatin1String("ask"));
        if (choice == QLatin1String("selective")) {
            QTest::mouseClick(child<QAbstractButton>("bSelectiveSync"), Qt::LeftButton);
            SelectiveSyncDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = wizard()->findChild<SelectiveSyncDialog *>()) && dialog->isVisible());
            auto *tree = dialog->findChild<QTreeWidget *>(QStringLiteral("selectiveSyncTree"));
            QTRY_VERIFY(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 2);
            QTreeWidgetItem *photos = tree->findItems(QStringLiteral("Photos"), Qt::MatchExactly | Qt::MatchRecursive).value(0);
            QVERIFY(photos);
            photos->setCheckState(0, Qt::Unchecked);
            static_cast<QDialog *>(dialog)->accept();
            QTRY_VERIFY(child<QRadioButton>("rSelectiveSync")->isChecked());
            // Documents and the root's own file remain: 3100 bytes.
            QCOMPARE(child<QLabel>("lSelectiveSyncSizeLabel")->text(), QStringLiteral("(3 KB)"));
        }

        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        Folder *folder = _folderMan->map().first();
        const QString journal = folder->journalDb()->databaseFilePath();
        // The journal is held exclusively while open.
        folder->journalDb()->close();
        QCOMPARE(journalList(journal, 1), blackList);
        QCOMPARE(journalList(journal, 2), whiteList);
        // The ask-before settings are stored only with sync everything.
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().first, choice != QLatin1String("noask"));
    }

    // A missing remote folder is created; any refusal but "exists" keeps
    // the user on the page, and trying again tries the same folder. The
    // remote size the page asked for on arrival comes only after the
    // refusal, and leaves its message in place.
    void remoteFolderCreation_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("exists") << 405 << QString();
        QTest::newRow("forbidden") << 403 << QStringLiteral("Remote folder / creation failed with error <tt>201</tt>.");
        QTest::newRow("not found") << 404 << QStringLiteral("The folder creation resulted in HTTP error code 203");
        QTest::newRow("conflict") << 409 << QStringLiteral("The folder creation resulted in HTTP error code 206");
        QTest::newRow("server error") << 500 << QStringLiteral("Remote folder / creation failed with error <tt>401</tt>.");
    }
    void remoteFolderCreation()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        _server->addFault(rule(QStringLiteral("HEAD ^%1$ status=404 times=2").arg(davRoot())));
        _server->addFault(rule(QStringLiteral("MKCOL ^%1$ status=%2 times=1").arg(davRoot()).arg(status)));
        // The login's own PROPFIND of the root goes through; the page's
        // size request waits until the test lets it go.
        _server->addFault(rule(QStringLiteral("PROPFIND ^%1$ times=1").arg(davRoot())));
        _server->addFault(rule(QStringLiteral("PROPFIND ^%1$ hold times=1").arg(davRoot())));

        reachAdvancedPage();
        auto *sizeLabel = child<QLabel>("lSyncEverythingSizeLabel");
        auto *errorLabel = child<QLabel>("errorLabel");
        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(countRequests("MKCOL", davRoot()), 1);
        if (message.isEmpty()) {
            QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
            QCOMPARE(_folderMan->map().size(), 1);
            _server->releaseHeld();
            return;
        }
        QTRY_VERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), message);
        QCOMPARE(sizeLabel->text(), QString());
        QTRY_COMPARE(_server->heldCount(), 1);
        _server->releaseHeld();
        QTRY_COMPARE(sizeLabel->text(), QStringLiteral("(8 KB)"));
        QVERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), message);
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        QVERIFY(wizard()->button(QWizard::FinishButton)->isEnabled());
        QTest::qWait(200);
        QVERIFY(_receiver.results.isEmpty());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());

        // Once more: the same folder is checked and created again.
        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QCOMPARE(countRequests("MKCOL", davRoot()), 2);
        QCOMPARE(countRequests("HEAD", davRoot(), 404), 2);
        QCOMPARE(_folderMan->map().size(), 1);
    }

    // The remote size coming in while Connect's check waits for the server
    // leaves Connect disabled: a second click would start a second check.
    void sizeDuringTheCheckKeepsConnectDisabled()
    {
        _server->addFault(rule(QStringLiteral("HEAD ^%1$ status=404 times=1").arg(davRoot())));
        _server->addFault(rule(QStringLiteral("MKCOL ^%1$ stall").arg(davRoot())));
        // The login's own PROPFIND of the root goes through; the page's
        // size request waits until the test lets it go.
        _server->addFault(rule(QStringLiteral("PROPFIND ^%1$ times=1").arg(davRoot())));
        _server->addFault(rule(QStringLiteral("PROPFIND ^%1$ hold times=1").arg(davRoot())));

        reachAdvancedPage();
        auto *sizeLabel = child<QLabel>("lSyncEverythingSizeLabel");
        QAbstractButton *connectButton = wizard()->button(QWizard::FinishButton);
        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(countRequests("HEAD", davRoot(), 404), 1);
        QVERIFY(!connectButton->isEnabled());
        QTRY_COMPARE(_server->heldCount(), 1);
        _server->releaseHeld();
        QTRY_COMPARE(sizeLabel->text(), QStringLiteral("(8 KB)"));
        QVERIFY(!connectButton->isEnabled());
        QVERIFY(!child<QLabel>("errorLabel")->isVisible());
        QVERIFY(_receiver.results.isEmpty());
    }

    // The last page checks the chosen folder as the folder wizard does:
    // inside or around a folder another sync uses, or the home folder,
    // Connect stays disabled.
    void connectStaysDisabledForARefusedFolder_data()
    {
        QTest::addColumn<QString>("path"); // below the home folder; "" is the home folder itself
        QTest::addColumn<bool>("otherSync"); // another account syncs <home>/synced/one
        QTest::addColumn<QString>("why"); // %1: the chosen folder
        const QString inside = QStringLiteral(
            "The local folder %1 is already contained in a folder used in a folder sync connection. Please pick another one!");
        const QString around = QStringLiteral(
            "The local folder %1 already contains a folder used in a folder sync connection. Please pick another one!");
        QTest::newRow("inside a synchronised folder") << QStringLiteral("synced/one/inner") << true << inside;
        QTest::newRow("around a synchronised folder") << QStringLiteral("synced") << true << around;
        // Alone: a synchronised folder below would refuse them too.
        QTest::newRow("the home folder") << QString() << false
                                         << QStringLiteral("The local folder %1 is your home folder. Please pick a folder inside it!");
        QTest::newRow("the root folder") << QStringLiteral("/") << false
                                         << QStringLiteral("The local folder %1 is the root of the file system. Please pick another one!");
    }

    void connectStaysDisabledForARefusedFolder()
    {
        QFETCH(QString, path);
        QFETCH(bool, otherSync);
        QFETCH(QString, why);
        if (otherSync) {
            const auto other = Test::connectedAccountState(*_server, _front->url(), userName, password);
            QVERIFY(Test::addRootFolder(*_folderMan, other.data(), _home.filePath(QStringLiteral("synced/one"))));
        }
        const QString local = path.isEmpty() ? _home.path() : path == QLatin1String("/") ? path : _home.filePath(path);
        QVERIFY(QDir().mkpath(local));
        if (local != QLatin1String("/"))
            QVERIFY(writeFile(local + QStringLiteral("/notes.txt"), "mine"));

        reachAdvancedPage();
        // The proposed folder is a free one.
        QTRY_VERIFY(wizard()->button(QWizard::FinishButton)->isEnabled());
        chooseLocalFolder(local);
        QVERIFY(!wizard()->button(QWizard::FinishButton)->isEnabled());
        // The page says why, and offers no erasing of a folder it refuses.
        why = why.arg(QDir::toNativeSeparators(local));
        auto *errorLabel = child<QLabel>("errorLabel");
        QVERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), why);
        QVERIFY(!child<QWidget>("cbSyncFromScratch")->isVisible());
        QVERIFY(!child<QLabel>("syncModeLabel")->text().contains(QStringLiteral("Pick a resolution!")));
        // A click on "sync everything" keeps the message.
        QTest::mouseClick(child<QRadioButton>("rSyncEverything"), Qt::LeftButton);
        QCOMPARE(errorLabel->text(), why);
        QVERIFY(errorLabel->isVisible());
        // Choosing a free folder again enables it.
        QVERIFY(QDir().mkpath(_home.filePath(QStringLiteral("free"))));
        chooseLocalFolder(_home.filePath(QStringLiteral("free")));
        QTRY_VERIFY(wizard()->button(QWizard::FinishButton)->isEnabled());
        QVERIFY(!errorLabel->isVisible());
    }

    // A local folder that cannot be made: the page says so, with the name
    // escaped, and nothing is registered.
    void localFolderThatCannotBeCreated()
    {
        reachAdvancedPage();
        // A file stands where the folder's parent would be.
        QVERIFY(writeFile(_home.filePath(QStringLiteral("blocker")), "x"));
        const QString local = _home.filePath(QStringLiteral("blocker/<i>sync</i>"));
        wizard()->setProperty("localFolder", local);
        clickButton(QWizard::FinishButton);
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), QStringLiteral("Could not create local folder %1").arg(local.toHtmlEscaped()));
        QCOMPARE(countRequests("HEAD", davRoot()), 0);
        QTest::qWait(200);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(_receiver.results.isEmpty());
    }

    void skipRegistersTheAccountWithoutFolder()
    {
        reachAdvancedPage();
        clickButton(QWizard::CustomButton1);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        QTest::qWait(200);
        QCOMPARE(_receiver.results.size(), 1);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QVERIFY(settingsText().contains(_front->url().toString()));
        QCOMPARE(_folderMan->map().size(), 0);
        QCOMPARE(countRequests("HEAD", davRoot()), 0);
    }

    // Closing the window: one report, Rejected, and nothing registered,
    // also after the second finish the end of the set-up performs.
    void closingRegistersNothing()
    {
        reachAdvancedPage();
        wizard()->close();
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Rejected }));
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        QTest::qWait(300);
        QCOMPARE(_receiver.results.size(), 1);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QCOMPARE(_folderMan->map().size(), 0);
        QVERIFY(!settingsText().contains(_front->url().toString()));
    }

    // An existing folder: the keep/erase choice shows unless it holds only
    // hidden files; keeping reuses it as it is.
    void existingFolderOffersAResolution_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("resolution");
        QTest::newRow("with a file") << QStringLiteral("notes.txt") << true;
        QTest::newRow("only hidden files") << QStringLiteral(".hidden") << false;
    }
    void existingFolderOffersAResolution()
    {
        QFETCH(QString, file);
        QFETCH(bool, resolution);
        const QString local = _home.filePath(QStringLiteral("Existing"));
        QVERIFY(QDir().mkpath(local));
        QVERIFY(writeFile(local + QLatin1Char('/') + file, "keep me"));

        reachAdvancedPage();
        chooseLocalFolder(local);
        QCOMPARE(child<QWidget>("rKeepLocal")->isVisible(), resolution);
        QCOMPARE(child<QWidget>("cbSyncFromScratch")->isVisible(), resolution);
        QCOMPARE(child<QLabel>("syncModeLabel")->text().contains(QStringLiteral("Pick a resolution!")), resolution);

        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QCOMPARE(readFile(local + QLatin1Char('/') + file), QByteArray("keep me"));
        QCOMPARE(_folderMan->map().first()->path(), local + QLatin1Char('/'));
    }

    // Starting from scratch moves the old content aside; while that fails
    // the user is asked to retry or abort.
    void startFromScratch_data()
    {
        QTest::addColumn<QList<int>>("answers"); // to the rename question, in turn
        QTest::addColumn<bool>("folderAdded");
        QTest::newRow("no question") << QList<int>() << true;
        QTest::newRow("retry until released") << QList<int> { QMessageBox::Retry, QMessageBox::Retry } << true;
        QTest::newRow("abort") << QList<int> { QMessageBox::Abort } << false;
    }
    void startFromScratch()
    {
        QFETCH(QList<int>, answers);
        QFETCH(bool, folderAdded);
        const QString local = _home.filePath(QStringLiteral("Old"));
        QVERIFY(QDir().mkpath(local));
        QVERIFY(writeFile(local + QStringLiteral("/old.txt"), "old"));

        // Another program holds the folder until the last answer.
        int lockFd = -1;
        if (!answers.isEmpty()) {
            lockFd = ::open(QFile::encodeName(local).constData(), O_RDONLY | O_DIRECTORY);
            QVERIFY(lockFd >= 0);
            QCOMPARE(::flock(lockFd, LOCK_EX), 0);
        }
        int asked = 0;
        auto *answerer = new QTimer(this);
        answerer->setInterval(20);
        connect(answerer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->windowTitle() != QLatin1String("Folder rename failed") || asked >= answers.size())
                return;
            const int answer = answers.at(asked++);
            if (asked == answers.size() && lockFd >= 0) {
                ::close(lockFd);
                lockFd = -1;
            }
            box->button(QMessageBox::StandardButton(answer))->click();
        });
        answerer->start();

        reachAdvancedPage();
        chooseLocalFolder(local);
        QTest::mouseClick(child<QRadioButton>("cbSyncFromScratch"), Qt::LeftButton);
        QVERIFY(wizard()->field(QStringLiteral("VYSyncFromScratch")).toBool());
        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        delete answerer;
        if (lockFd >= 0)
            ::close(lockFd);

        QCOMPARE(asked, answers.size());
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(_folderMan->map().size(), folderAdded ? 1 : 0);
        const QStringList siblings = QDir(_home.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (folderAdded) {
            // The old content is kept under another name; the folder is empty.
            QVERIFY(QDir(local).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).filter(QStringLiteral("old.txt")).isEmpty());
            QCOMPARE(siblings.size(), 2);
            const QString backup = siblings.at(0) == QLatin1String("Old") ? siblings.at(1) : siblings.at(0);
            QCOMPARE(readFile(_home.filePath(backup + QStringLiteral("/old.txt"))), QByteArray("old"));
        } else {
            QCOMPARE(readFile(local + QStringLiteral("/old.txt")), QByteArray("old"));
        }
    }

    // Where the Cloud Files plug-in loads, virtual files are the default
    // and need no confirmation; the suffix mode asks first.
    void virtualFileModes_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("cloudFiles");
        QTest::addColumn<bool>("experimental");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("chosenFirst");
        QTest::addColumn<int>("mode");
        QTest::newRow("cloud files") << QStringLiteral("all") << true << false << true << true << int(Vfs::WindowsCfApi);
        // The real suffix plug-in, built beside the tests.
        QTest::newRow("suffix, experimental options on") << QString() << false << true << true << false << int(Vfs::WithSuffix);
        QTest::newRow("suffix, experimental options off") << QString() << false << false << false << false << int(Vfs::Off);
    }
    void virtualFileModes()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, cloudFiles);
        QFETCH(bool, experimental);
        QFETCH(bool, offered);
        QFETCH(bool, chosenFirst);
        QFETCH(int, mode);
        QCoreApplication::setLibraryPaths(scenario.isEmpty() ? _libraryPaths : QStringList { QStringLiteral(TEST_VFS_PLUGIN_DIR "/") + scenario });
        if (cloudFiles)
            qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), experimental);
        }
        reachAdvancedPage();
        auto *radio = child<QRadioButton>("rVirtualFileSync");
        QCOMPARE(radio->isVisible(), offered);
        QCOMPARE(radio->isChecked(), chosenFirst);
        if (offered) {
            QCOMPARE(radio->text().contains(QStringLiteral("(experimental)")), !cloudFiles);
            if (!chosenFirst) {
                // The question comes first; "Stay safe" keeps everything.
                const auto declined = answerExperimentalQuestion(false);
                QTest::mouseClick(radio, Qt::LeftButton);
                QTRY_VERIFY(!declined);
                QTRY_VERIFY(!experimentalQuestionShown());
                QVERIFY(!radio->isChecked());
                QVERIFY(child<QRadioButton>("rSyncEverything")->isChecked());
                answerExperimentalQuestion(true);
                QTest::mouseClick(radio, Qt::LeftButton);
                QTRY_VERIFY(radio->isChecked());
            }
        }
        if (cloudFiles && !CloudFiles::supportsAttributes(_home.path()))
            QSKIP("no user extended attributes in the temporary folder");

        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        Folder *folder = _folderMan->map().first();
        QCOMPARE(int(folder->vfs().mode()), mode);
        // The test's Cloud Files plug-in keeps no pin states; the suffix
        // plug-in keeps them in the journal.
        if (mode == Vfs::WithSuffix) {
            const auto pin = folder->vfs().pinState(QString());
            QVERIFY(pin && *pin == PinState::OnlineOnly);
        }
    }

    // A folder the folder manager refuses (its plug-in fails) is reported
    // to the user; the account stays.
    void refusedFolderIsReported()
    {
        // The plug-in is offered, but makes no virtual-file object.
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/novfs") });
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        reachAdvancedPage();
        answerExperimentalQuestion(true);
        QTest::mouseClick(child<QRadioButton>("rVirtualFileSync"), Qt::LeftButton);
        QTRY_VERIFY(child<QRadioButton>("rVirtualFileSync")->isChecked());

        clickButton(QWizard::FinishButton);
        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        const auto findBox = []() -> QMessageBox * {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QLatin1String("folderNotAddedBox") && w->isVisible())
                    return qobject_cast<QMessageBox *>(w);
            }
            return nullptr;
        };
        QTRY_VERIFY(findBox());
        QMessageBox *box = findBox();
        QVERIFY(box->text().contains(QStringLiteral("could not be set up")));
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(_folderMan->map().size(), 0);
    }

    // The command line's server address and local folder: the wizard ends
    // by itself on the last page and clears both settings.
    void overridesFinishTheWizardByThemselves()
    {
        const QString local = _home.filePath(QStringLiteral("FromCommandLine"));
        ConfigFile cfg;
        cfg.setOverrideServerUrl(_front->url().toString());
        cfg.setOverrideLocalDir(local);

        FernwoldSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        QVERIFY(wizard());
        // The forced address needs no confirmation: the login comes next.
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        QTest::keyClicks(child<QLineEdit>("leUsername"), userName);
        QTest::keyClicks(child<QLineEdit>("lePassword"), password);
        clickButton(QWizard::NextButton);

        QTRY_COMPARE(_receiver.results, QList<int>({ QDialog::Accepted }));
        QCOMPARE(_folderMan->map().size(), 1);
        QCOMPARE(_folderMan->map().first()->path(), local + QLatin1Char('/'));
        QCOMPARE(ConfigFile().overrideServerUrl(), QString());
        QCOMPARE(ConfigFile().overrideLocalDir(), QString());
    }
};

QTEST_MAIN(TestAccountSetupFolder)
#include "testaccountsetupfolder.moc"
