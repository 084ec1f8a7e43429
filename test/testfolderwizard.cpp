// The folder wizard under Xvfb against the test server's HTTP front end:
// the local folder checked as it is typed, the server's folder tree with a
// typed path and a folder created here, the warnings about folders already
// synchronised, and what the last page hands to its caller.
#include <QtTest>

#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "folderman.h"
#include "folderwizard.h"
#include "httpfrontend.h"
#include "selectivesyncdialog.h"
#include "testserver.h"
#include "theme.h"
#include "vfs.h"

using namespace VYC;

namespace {
// init() registers this name and password on the server and makeAccount() logs in with them. The
// tests that count requests spell the name out in paths such as
// "/remote.php/dav/files/alice/Docs/Sub/", so changing it here means changing those literals and
// the fault patterns as well.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
}

// Each test gets a new server, front end and pair of accounts from init() and gives them up in
// cleanup(); the folder manager and the two temporary folders live as long as the class. Tests
// drive the wizard through key presses, clicks and item changes, find its widgets by object name,
// and judge the outcome by what the widgets show, by the server's request log and by the
// properties and fields read from the wizard.
class TestFolderWizard : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    // Separate from _home, so the rows about the home folder and about the configuration folder in
    // localFolderIsChecked() test different places. cleanup() empties _home but not this folder.
    QTemporaryDir _confDir;
    // The library paths Qt started with. init() replaces them for each test; tests that need the
    // regular plugins put these back, and cleanup() does so in any case.
    QStringList _libraryPaths;
    // Created once in initTestCase() and shared by the tests, so a folder left in it would count
    // as already synchronised in the next one. cleanup() therefore removes them all.
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    AccountPtr _account;
    QExplicitlySharedDataPointer<IdleAccountState> _state;
    // A second account with the same server, user and password as _account and only another id. It
    // shows that overlap warnings go by account and not by remote path alone.
    AccountPtr _otherAccount;
    QExplicitlySharedDataPointer<IdleAccountState> _otherState;
    std::unique_ptr<FolderWizard> _wizard;

    // Reads the address from _front and the capabilities from _server, so both must exist and the
    // front end must be listening already. The account gets the capabilities as they are at this
    // moment; a test that changes them on the server later has to set them here too, as
    // encryptedFolderIsChosenButNotOpened() does.
    AccountPtr makeAccount(const QString &id)
    {
        AccountPtr account = Account::create();
        account->setProperty("id", id);
        account->setUrl(_front->url());
        account->setDavUser(userName);
        account->setCredentials(new TestCredentials(userName, password));
        account->setCapabilities(_server->capabilities().toVariantMap());
        return account;
    }

    // Registers a folder pair as if it had been set up earlier. The local side is always
    // <home>/synced/<name>, so "Docs" gives <home>/synced/Docs, which is what the "synced" and
    // "synced/Docs/inner" rows of localFolderIsChecked() are measured against. Callers verify the
    // returned pointer, since the tests mean nothing without the folder.
    Folder *syncFolder(AccountState *state, const QString &name, const QString &target)
    {
        const QString local = _home.filePath(QStringLiteral("synced/") + name);
        QDir().mkpath(local);
        FolderDefinition def;
        def.alias = name;
        def.localPath = FolderDefinition::prepareLocalPath(local);
        def.targetPath = FolderDefinition::prepareTargetPath(target);
        return _folderMan->addFolder(state, def);
    }

    // The current page is searched first because object names repeat between pages: "warnLabel"
    // exists on the local page and on the remote one, and a search of the whole wizard could
    // return the wrong label. The whole wizard is only the fallback. The result is null when
    // neither has the widget, which lastPageResults() uses to prove that the check box is absent.
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        if (auto *page = _wizard->currentPage()) {
            if (auto *w = page->findChild<T *>(QString::fromLatin1(name)))
                return w;
        }
        return _wizard->findChild<T *>(QString::fromLatin1(name));
    }

    // Looked up anew on each call instead of being kept, so the pointer cannot outlive a wizard
    // that was replaced or reset.
    QTreeWidget *remoteTree() const { return child<QTreeWidget>("folderTreeWidget"); }
    QLabel *remoteWarning() const { return child<QLabel>("warnLabel"); }

    void openWizard()
    {
        _wizard = std::make_unique<FolderWizard>(_account);
        _wizard->show();
        // Key presses and clicks need a window that is really shown. A failure here marks the test
        // as failed but returns only from this helper, not from the calling test.
        QVERIFY(QTest::qWaitForWindowExposed(_wizard.get()));
    }

    // Clears the proposed path and types the new one key by key, so the page's checks run as they
    // do for a user. An empty path types nothing and leaves the field cleared, which is the
    // "@empty" row.
    void typeLocalPath(const QString &path)
    {
        auto *edit = child<QLineEdit>("localFolderLineEdit");
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, QDir::toNativeSeparators(path));
    }

    // To the remote page with a fresh local folder, its tree listed.
    void reachRemotePage()
    {
        openWizard();
        typeLocalPath(_home.filePath(QStringLiteral("New")));
        // Next follows the check of the typed path, so the click has to wait for it; a click on a
        // disabled button does nothing.
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QTest::mouseClick(_wizard->button(QWizard::NextButton), Qt::LeftButton);
        QCOMPARE(_wizard->currentId(), int(FolderWizard::Page_Target));
        // The three children are Docs, Documents and Enc, the top-level folders init() puts on the
        // server. Adding another one there means changing this count, or each test that comes
        // through here times out.
        QTRY_VERIFY(remoteTree()->topLevelItem(0) && remoteTree()->topLevelItem(0)->childCount() == 3);
    }

    // Walks down from the root item one path part at a time: "Docs/Sub" finds Docs below the root,
    // then Sub below Docs. Empty parts are skipped, so "/Docs" and "Docs" are the same and ""
    // gives the root item. A part that is not in the tree yet makes the result null, which lets
    // tests poll this until a listing has arrived.
    QTreeWidgetItem *remoteItem(const QString &path) const
    {
        QTreeWidgetItem *it = remoteTree()->topLevelItem(0);
        for (const auto &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            QTreeWidgetItem *found = nullptr;
            // Once a part was not found, "it" is null; the test in the loop condition keeps the
            // remaining parts from dereferencing it.
            for (int i = 0; it && i < it->childCount(); ++i) {
                if (it->child(i)->text(0) == part)
                    found = it->child(i);
            }
            it = found;
        }
        return it;
    }

    // Clicks the button of that text on the experimental-feature question
    // once it shows; the returned timer is gone once it answered.
    QPointer<QTimer> answerQuestion(const QString &buttonText)
    {
        // Has to be called before the click that raises the question, because that click may not
        // return until the question is answered; the timer still fires in a nested event loop. The
        // QPointer turns null when the timer is deleted, so callers wait for !answerer. If the
        // question never shows, the timer keeps running and that wait fails.
        QPointer<QTimer> answerer = new QTimer(this);
        answerer->setInterval(20);
        connect(answerer, &QTimer::timeout, answerer, [answerer, buttonText] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *question = qobject_cast<QMessageBox *>(w);
                if (!question || !question->isVisible())
                    continue;
                for (QAbstractButton *b : question->buttons()) {
                    if (b->text() == buttonText) {
                        // Stopped before the click, so that no further tick can answer a second
                        // time should the click itself process events. deleteLater() is used
                        // because this code runs inside the timer's own signal.
                        answerer->stop();
                        answerer->deleteLater();
                        b->click();
                        // Leaves both loops at once: the click may have closed the question, so
                        // neither it nor its button list is touched again.
                        return;
                    }
                }
            }
        });
        answerer->start();
        return answerer;
    }

    // Requests of a folder, with or without its trailing "/".
    int countRequests(const QByteArray &method, QString path) const
    {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        int n = 0;
        for (const auto &r : _server->requestLog())
            n += r.method == method && (r.path == path || r.path == path + QLatin1Char('/'));
        // Each match adds 1. The whole path is compared, so ".../Docs/Sub/" counts requests to
        // ".../Docs/Sub" and ".../Docs/Sub/", but none to ".../Docs" or to anything below Sub.
        return n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid() && _confDir.isValid());
        // Set before the folder manager or a wizard exists, so that whatever they derive from the
        // home folder lands in the temporary one.
        qputenv("HOME", _home.path().toUtf8());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        _libraryPaths = QCoreApplication::libraryPaths();
        FolderMan::Timing timing = FolderMan::timing();
        // An hour is far longer than a test takes, so this interval does not elapse in the middle
        // of one. It is set before the FolderMan is constructed.
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
        _folderMan = std::make_unique<FolderMan>();
    }

    // The order matters: the front end is built on the server, and the accounts need the address
    // of a front end that is already listening. The capabilities and files are in place before any
    // wizard asks for them.
    void init()
    {
        // Starts each test without the virtual file plugins, which is why the "selection" row of
        // lastPageResults() expects no check box. Tests that want plugins set other paths before
        // they open the wizard.
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/none") });
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(userName, password));
        withoutPushChannel(*_server);
        DavTree *files = _server->files(userName);
        // The tests depend on this tree. Docs has exactly one subfolder, which the last page must
        // list; Documents shares its first letters with Docs; Enc has a subfolder that must stay
        // hidden once Enc is marked as encrypted.
        files->putFile(QStringLiteral("Docs/Sub/a.txt"), "a");
        files->putFile(QStringLiteral("Docs/b.txt"), "b");
        files->putFile(QStringLiteral("Documents/c.txt"), "c");
        files->putFile(QStringLiteral("Enc/Inner/d.txt"), "d");
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        _account = makeAccount(QStringLiteral("0"));
        _state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(_account));
        _otherAccount = makeAccount(QStringLiteral("1"));
        _otherState = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(_otherAccount));
    }

    // Takes things down in reverse order of use: the wizard before the account it shows, the
    // folders before the account states they were added with, and the front end before the server
    // it was given as a plain pointer.
    void cleanup()
    {
        _wizard.reset();
        // values() makes a list of its own, so removing folders does not disturb the loop.
        const auto folders = _folderMan->map().values();
        for (auto *f : folders)
            _folderMan->removeFolder(f);
        _state.reset();
        _otherState.reset();
        _account.reset();
        _otherAccount.reset();
        _front.reset();
        _server.reset();
        qunsetenv("FERNWOLD_TEST_CLOUDFILES");
        QCoreApplication::setLibraryPaths(_libraryPaths);
        // Removes local folders such as "synced" and the proposed one, so each test finds an empty
        // home. The folder itself is made again because HOME still names it.
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_home.path());
    }

    void localFolderIsProposedBesideATakenOne()
    {
        openWizard();
        QCOMPARE(_wizard->windowTitle(), QStringLiteral("Add Folder Sync Connection"));
        QCOMPARE(child<QLineEdit>("localFolderLineEdit")->text(), QDir::toNativeSeparators(_home.filePath(Theme::instance()->appName())));
        // The first wizard goes before the folder is created, so the second one has to work out
        // its proposal from the changed disk.
        _wizard.reset();
        QVERIFY(QDir(_home.path()).mkdir(Theme::instance()->appName()));
        openWizard();
        const QString proposed = child<QLineEdit>("localFolderLineEdit")->text();
        // Only the beginning is compared: the proposal must keep the application's name but differ
        // from the folder just created, whatever is appended to it.
        QVERIFY(proposed.startsWith(QDir::toNativeSeparators(_home.filePath(Theme::instance()->appName()))));
        QVERIFY(!QFileInfo::exists(proposed));
        QVERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
    }

    // What the folder manager refuses disables Next, with its message;
    // "%1" stands for the path as typed.
    void localFolderIsChecked_data()
    {
        QTest::addColumn<QString>("path"); // below the home folder; "@..." are set up
        QTest::addColumn<QString>("warning"); // empty: accepted
        QTest::newRow("fresh folder") << QStringLiteral("Fresh") << QString();
        QTest::newRow("inside a synchronised folder") << QStringLiteral("synced/Docs/inner")
            << QStringLiteral("The local folder %1 is already contained in a folder used in a folder sync connection. "
                              "Please pick another one!");
        QTest::newRow("around a synchronised folder") << QStringLiteral("synced")
            << QStringLiteral("The local folder %1 already contains a folder used in a folder sync connection. "
                              "Please pick another one!");
        QTest::newRow("empty") << QStringLiteral("@empty") << QStringLiteral("No valid folder selected!");
        // Folders that would synchronise the client's own files.
        QTest::newRow("the home folder") << QStringLiteral("@home")
            << QStringLiteral("The local folder %1 is your home folder. Please pick a folder inside it!");
        // The root also contains synced/Docs, as the home folder does. These rows expect their own
        // messages, so those checks must win over "already contains a folder".
        QTest::newRow("the file-system root") << QStringLiteral("@root")
            << QStringLiteral("The local folder %1 is the root of the file system. Please pick another one!");
        QTest::newRow("around the configuration folder") << QStringLiteral("@config")
            << QStringLiteral("The local folder %1 holds the configuration, data or log folder of %2. Please pick another one!");
        QTest::newRow("around the data folder") << QStringLiteral("@data")
            << QStringLiteral("The local folder %1 holds the configuration, data or log folder of %2. Please pick another one!");
        // The counterpart of the row above: with the data folder at X/D, "@data" types X and is
        // refused, while this row types X/beside, which does not hold D and must be accepted.
        QTest::newRow("a folder beside the data folder") << QStringLiteral("@besideData") << QString();
    }
    void localFolderIsChecked()
    {
        QFETCH(QString, path);
        QFETCH(QString, warning);
        // The folder that the "inside" and "around" rows collide with. It has to be registered
        // before the path is typed, since that is when the check runs.
        QVERIFY(syncFolder(_state.data(), QStringLiteral("Docs"), QStringLiteral("/Docs")));
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
        openWizard();
        QString full;
        if (path == QLatin1String("@home"))
            full = _home.path();
        else if (path == QLatin1String("@root"))
            full = QStringLiteral("/");
        else if (path == QLatin1String("@config"))
            full = QFileInfo(_confDir.path()).absolutePath();
        else if (path == QLatin1String("@data"))
            full = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absolutePath();
        else if (path == QLatin1String("@besideData"))
            full = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absolutePath()
                + QStringLiteral("/beside");
        else if (path != QLatin1String("@empty"))
            full = _home.filePath(path);
        typeLocalPath(full);
        const bool accepted = warning.isEmpty();
        QTRY_COMPARE(_wizard->button(QWizard::NextButton)->isEnabled(), accepted);
        auto *warn = child<QLabel>("warnLabel");
        QCOMPARE(warn->isVisible(), !accepted);
        if (!accepted) {
            // "%2" is tested first because the texts that have it contain "%1" too. Both are then
            // filled in one call, so a percent sign in the path cannot be mistaken for the second
            // placeholder. "No valid folder selected!" has neither and stays as it is.
            if (warning.contains(QLatin1String("%2")))
                warning = warning.arg(QDir::toNativeSeparators(full), QStringLiteral("Brennova"));
            else if (warning.contains(QLatin1String("%1")))
                warning = warning.arg(QDir::toNativeSeparators(full));
            const QString expected = QStringLiteral("<b>Warning:</b> ") + warning;
            QVERIFY2(warn->text() == expected, qPrintable(warn->text() + QStringLiteral(" instead of ") + expected));
        }
    }

    void remoteTreeTypedPathAndNewFolder()
    {
        reachRemotePage();
        QTreeWidgetItem *root = remoteTree()->topLevelItem(0);
        QCOMPARE(root->text(0), Theme::instance()->appNameGUI());
        QVERIFY(root->isExpanded());
        QCOMPARE(root->child(0)->text(0), QStringLiteral("Docs"));
        QCOMPARE(root->child(1)->text(0), QStringLiteral("Documents"));
        // Listing the tree selects nothing, so there is no target yet and the page cannot be left.
        QVERIFY(!_wizard->button(QWizard::NextButton)->isEnabled());

        // A click in the tree selects the path.
        remoteTree()->setCurrentItem(remoteItem(QStringLiteral("Docs")));
        QCOMPARE(child<QLineEdit>("folderEntry")->text(), QStringLiteral("/Docs"));
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(_wizard->property("targetPath").toString(), QStringLiteral("/Docs"));

        // A path not loaded yet is listed once typing pauses, then chosen.
        auto *entry = child<QLineEdit>("folderEntry");
        entry->selectAll();
        QTest::keyClick(entry, Qt::Key_Delete);
        QTest::keyClicks(entry, QStringLiteral("Docs/Sub"));
        // Checked right after the last key, before the typing pause has ended: the earlier choice
        // of /Docs must be gone at once, or Next could go on with a path that no longer matches
        // the text.
        QVERIFY(!remoteTree()->currentItem());
        QVERIFY(!_wizard->button(QWizard::NextButton)->isEnabled());
        // The first half is needed because remoteItem() is null until Sub is listed; without it,
        // two null pointers would compare equal and the wait would end too early.
        QTRY_VERIFY(remoteTree()->currentItem() && remoteTree()->currentItem() == remoteItem(QStringLiteral("Docs/Sub")));
        // Typed without a leading "/", yet handed over with one.
        QCOMPARE(_wizard->property("targetPath").toString(), QStringLiteral("/Docs/Sub"));
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Docs/Sub/")), 1);

        // A path that does not exist: no message, nothing chosen.
        entry->selectAll();
        QTest::keyClick(entry, Qt::Key_Delete);
        QTest::keyClicks(entry, QStringLiteral("Nope"));
        // The log shows that the request reached the server, not that the wizard has handled the
        // reply. The short wait after it gives a wrongly shown message the time to appear.
        QTRY_COMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Nope/")), 1);
        QTest::qWait(100);
        QVERIFY(!child<QWidget>("warnFrame")->isVisible());
        QVERIFY(!_wizard->button(QWizard::NextButton)->isEnabled());

        // A new folder below the root: created, listed and chosen.
        remoteTree()->setCurrentItem(remoteTree()->topLevelItem(0));
        QTest::mouseClick(child<QPushButton>("addFolderButton"), Qt::LeftButton);
        QInputDialog *dialog = nullptr;
        // The dialog is looked up again on each try until it exists and is visible; the assignment
        // inside the condition keeps the pointer for the lines below.
        QTRY_VERIFY((dialog = _wizard->findChild<QInputDialog *>(QStringLiteral("createRemoteFolderDialog"))) && dialog->isVisible());
        QCOMPARE(dialog->labelText(), QStringLiteral("Enter the name of the new folder to be created below \"/\":"));
        dialog->setTextValue(QStringLiteral("New"));
        dialog->accept();
        // Two steps are awaited separately: the folder appears on the server first, and only after
        // the reply does the tree show and select it.
        QTRY_VERIFY(_server->files(userName)->find(QStringLiteral("New")));
        QCOMPARE(countRequests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/New")), 1);
        QTRY_VERIFY(remoteTree()->currentItem() && remoteTree()->currentItem()->text(0) == QLatin1String("New"));
        QCOMPARE(remoteWarning()->text(), QStringLiteral("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
        QCOMPARE(_wizard->property("targetPath").toString(), QStringLiteral("/New"));
    }

    // "create" picks the action that meets the fault: true goes through the new-folder dialog,
    // false expands Docs. The PROPFIND pattern is anchored at both ends, so it hits Docs with or
    // without its trailing "/" but not Documents or the root, whose listing reachRemotePage()
    // needs.
    void failedRemoteRequestsShowTheirMessage_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("message");
        QTest::newRow("listing fails") << QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/Docs/?$ status=500") << false
                                       << QStringLiteral("Failed to list a folder. Error: ");
        QTest::newRow("creation refused") << QStringLiteral("MKCOL New$ status=403") << true
                                          << QStringLiteral("Failed to create the folder on %1. Please check manually.");
        QTest::newRow("login expired") << QStringLiteral("MKCOL New$ status=401") << true
                                       << QStringLiteral("Authentication failed accessing %1");
    }
    void failedRemoteRequestsShowTheirMessage()
    {
        QFETCH(QString, fault);
        QFETCH(bool, create);
        QFETCH(QString, message);
        _server->addFault(rule(fault));
        reachRemotePage();
        if (create) {
            remoteTree()->setCurrentItem(remoteTree()->topLevelItem(0));
            QTest::mouseClick(child<QPushButton>("addFolderButton"), Qt::LeftButton);
            QInputDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = _wizard->findChild<QInputDialog *>(QStringLiteral("createRemoteFolderDialog"))) && dialog->isVisible());
            dialog->setTextValue(QStringLiteral("New"));
            dialog->accept();
        } else {
            remoteItem(QStringLiteral("Docs"))->setExpanded(true);
        }
        QTRY_VERIFY(child<QWidget>("warnFrame")->isVisible());
        // Only the beginning is compared, because the listing message goes on with the error's own
        // text after "Error: ".
        QVERIFY2(remoteWarning()->text().startsWith(message.arg(Theme::instance()->appNameGUI())), qPrintable(remoteWarning()->text()));
    }

    // Folders of this account at the same place, above or below warn;
    // Next stays enabled.
    void overlapWarnings_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("warning");
        QTest::newRow("same folder") << QStringLiteral("/Docs") << QStringLiteral("<b>Warning:</b> This folder is already being synced.");
        QTest::newRow("subfolder of a synchronised one")
            << QStringLiteral("/Docs/Sub")
            << QStringLiteral("<b>Warning:</b> You are already syncing <i>/Docs/</i>, which is a parent folder of <i>/Docs/Sub</i>.");
        // This remote folder is synchronised by the other account, so the row also shows that such
        // a folder gives no warning.
        QTest::newRow("name that only begins alike") << QStringLiteral("/Documents") << QString();
        // Two hits come as a list, where a single one is a plain sentence. /Documents is missing
        // from it because it belongs to the other account.
        QTest::newRow("the root")
            << QStringLiteral("/")
            << QStringLiteral("<b>Warning:</b> <ul><li>You are already syncing <i>/Docs/</i>, which is a subfolder of <i>/</i>.</li>"
                              "<li>You are already syncing <i>/Enc/</i>, which is a subfolder of <i>/</i>.</li></ul>");
    }
    void overlapWarnings()
    {
        QFETCH(QString, choice);
        QFETCH(QString, warning);
        QVERIFY(syncFolder(_state.data(), QStringLiteral("Docs"), QStringLiteral("/Docs")));
        QVERIFY(syncFolder(_state.data(), QStringLiteral("Enc"), QStringLiteral("/Enc")));
        // Another account's folders never warn.
        QVERIFY(syncFolder(_otherState.data(), QStringLiteral("Other"), QStringLiteral("/Documents")));
        reachRemotePage();
        auto *entry = child<QLineEdit>("folderEntry");
        entry->selectAll();
        QTest::keyClick(entry, Qt::Key_Delete);
        QTest::keyClicks(entry, choice);
        QTRY_VERIFY(remoteTree()->currentItem());
        // A warning here is advice only, unlike on the local page, so Next must be enabled in
        // every row, with or without one.
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(_wizard->property("targetPath").toString(), choice);
        QCOMPARE(child<QWidget>("warnFrame")->isVisible(), !warning.isEmpty());
        if (!warning.isEmpty())
            QCOMPARE(remoteWarning()->text(), warning);
    }

    void encryptedFolderIsChosenButNotOpened()
    {
        // The account took its copy of the capabilities in init(), so the change goes to both the
        // server and the account. All of this, and the mark on Enc, comes before the wizard opens
        // and lists the tree.
        QJsonObject caps = _server->capabilities();
        caps.insert(QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.1") } });
        _server->setCapabilities(caps);
        _account->setCapabilities(caps.toVariantMap());
        _server->files(userName)->find(QStringLiteral("Enc"))->encrypted = true;
        reachRemotePage();

        QTreeWidgetItem *enc = remoteItem(QStringLiteral("Enc"));
        QVERIFY(enc);
        remoteTree()->setCurrentItem(enc);
        QVERIFY(!child<QPushButton>("addFolderButton")->isEnabled());
        enc->setExpanded(true);
        // The folder is asked for once, and the wait after it leaves time for the reply. Enc does
        // have a subfolder on the server, so an empty item means its content was held back and not
        // that there was none.
        QTRY_COMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Enc/")), 1);
        QTest::qWait(200);
        QCOMPARE(enc->childCount(), 0);
        // A plain folder keeps its subfolders and the create button.
        remoteTree()->setCurrentItem(remoteItem(QStringLiteral("Docs")));
        QVERIFY(child<QPushButton>("addFolderButton")->isEnabled());
        remoteItem(QStringLiteral("Docs"))->setExpanded(true);
        QTRY_VERIFY(remoteItem(QStringLiteral("Docs/Sub")));
    }

    // The last page lists the chosen folder; Finish hands over the black
    // list relative to it, or virtual files without a list.
    void lastPageResults_data()
    {
        QTest::addColumn<bool>("offerVirtualFiles");
        QTest::addColumn<bool>("tickVirtualFiles");
        QTest::newRow("selection") << false << false;
        QTest::newRow("suffix mode offered, not ticked") << true << false;
        QTest::newRow("suffix mode ticked") << true << true;
    }
    void lastPageResults()
    {
        QFETCH(bool, offerVirtualFiles);
        QFETCH(bool, tickVirtualFiles);
        // Two things are needed for the check box in these rows: the regular library paths, where
        // the plugin is found, and the setting for experimental options. The QSettings object ends
        // with this block, which writes the value to the file before the wizard is opened.
        if (offerVirtualFiles) {
            QCoreApplication::setLibraryPaths(_libraryPaths);
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        reachRemotePage();
        remoteTree()->setCurrentItem(remoteItem(QStringLiteral("Docs")));
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QTest::mouseClick(_wizard->button(QWizard::NextButton), Qt::LeftButton);
        QCOMPARE(_wizard->currentId(), int(FolderWizard::Page_SelectiveSync));

        auto *tree = child<QTreeWidget>("selectiveSyncTree");
        // One child is Sub; the file b.txt in Docs is not listed.
        QTRY_VERIFY(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 1);
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Docs"));
        // Unticking Sub is what should come back as "Sub/": relative to the chosen /Docs and with
        // a trailing slash, not as "/Docs/Sub". When virtual files are ticked afterwards, this
        // choice must be dropped.
        tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);

        auto *box = child<QCheckBox>("virtualFilesCheckBox");
        // child() gives null for a missing box, so this checks both directions: present when
        // offered, absent otherwise.
        QCOMPARE(box != nullptr, offerVirtualFiles);
        if (box) {
            QVERIFY(!box->isChecked());
            QVERIFY(box->text().contains(QStringLiteral("(experimental)")));
            if (tickVirtualFiles) {
                // Started before the click, because the click brings up the question that this
                // timer has to answer.
                const auto answerer = answerQuestion(QStringLiteral("Enable experimental placeholder mode"));
                QTest::mouseClick(box, Qt::LeftButton);
                QTRY_VERIFY(!answerer);
                // With virtual files there is nothing to select.
                QTRY_VERIFY(!_wizard->findChild<SelectiveSyncWidget *>()->isEnabled());
                QVERIFY(box->isChecked());
            }
        }

        QTest::mouseClick(_wizard->button(QWizard::FinishButton), Qt::LeftButton);
        QTRY_COMPARE(_wizard->result(), int(QDialog::Accepted));
        QCOMPARE(_wizard->property("useVirtualFiles").toBool(), tickVirtualFiles);
        // An invalid property means that no list was handed over at all, which a caller can tell
        // from an empty list.
        if (tickVirtualFiles)
            QVERIFY(!_wizard->property("selectiveSyncBlackList").isValid());
        else
            QCOMPARE(_wizard->property("selectiveSyncBlackList").toStringList(), QStringList { QStringLiteral("Sub/") });
        QCOMPARE(_wizard->field(QStringLiteral("sourceFolder")).toString(), QDir::toNativeSeparators(_home.filePath(QStringLiteral("New"))));
        QCOMPARE(_wizard->property("targetPath").toString(), QStringLiteral("/Docs"));
    }

    // Where Cloud Files load, the box starts ticked and asks nothing; a
    // folder on a volume without user attributes keeps the wizard open.
    void cloudFilesNeedAUsableVolume()
    {
        // Plugin folder and environment variable are both set before the wizard opens; cleanup()
        // undoes them.
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/all") });
        qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
        reachRemotePage();
        remoteTree()->setCurrentItem(remoteItem(QStringLiteral("Docs")));
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QTest::mouseClick(_wizard->button(QWizard::NextButton), Qt::LeftButton);
        auto *box = child<QCheckBox>("virtualFilesCheckBox");
        QVERIFY(box);
        // No question is answered in this test: the box must already be ticked on arrival, and the
        // folder selection disabled with it.
        QVERIFY(box->isChecked());
        QVERIFY(!box->text().contains(QStringLiteral("(experimental)")));
        QVERIFY(!_wizard->findChild<SelectiveSyncWidget *>()->isEnabled());

        // /proc keeps no user attributes.
        _wizard->setField(QStringLiteral("sourceFolder"), QStringLiteral("/proc/brennova-test"));
        QTest::mouseClick(_wizard->button(QWizard::FinishButton), Qt::LeftButton);
        QMessageBox *unavailable = nullptr;
        // The message box belongs to the wizard and is found by its object name, so a box from
        // elsewhere cannot satisfy this wait.
        QTRY_VERIFY((unavailable = _wizard->findChild<QMessageBox *>(QStringLiteral("virtualFilesUnavailableBox"))) && unavailable->isVisible());
        QCOMPARE(unavailable->windowTitle(), QStringLiteral("Virtual files are not available for the selected folder"));
        QVERIFY(_wizard->isVisible());
        QCOMPARE(_wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        // Finish was refused, so no result may have been set; the wizard stays on its last page
        // for another try.
        QVERIFY(!_wizard->property("useVirtualFiles").isValid());
        unavailable->close();
    }

    // The other answer to the question in lastPageResults(): after declining, the box must fall
    // back to unticked and the folder selection must remain usable.
    void decliningVirtualFilesUnticksTheBox()
    {
        QCoreApplication::setLibraryPaths(_libraryPaths);
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        reachRemotePage();
        remoteTree()->setCurrentItem(remoteItem(QStringLiteral("Docs")));
        QTRY_VERIFY(_wizard->button(QWizard::NextButton)->isEnabled());
        QTest::mouseClick(_wizard->button(QWizard::NextButton), Qt::LeftButton);
        auto *box = child<QCheckBox>("virtualFilesCheckBox");
        QVERIFY(box);
        const auto answerer = answerQuestion(QStringLiteral("Stay safe"));
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_VERIFY(!answerer);
        QVERIFY(!box->isChecked());
        QVERIFY(_wizard->findChild<SelectiveSyncWidget *>()->isEnabled());
    }
};

// Creates the QApplication that the widgets need and runs the private slots. The class has its
// Q_OBJECT in a .cpp file, so the generated moc code has to be included below it.
QTEST_MAIN(TestFolderWizard)
#include "testfolderwizard.moc"
