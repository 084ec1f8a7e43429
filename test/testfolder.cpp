/*
 * Drives real Folder objects through whole sync runs in one process and compares the result on the
 * local disk, in the server's file tree and request log, in the settings and in the signals
 * emitted. The usual test builds a FolderFixture, puts files on one or both sides, may add a fault
 * rule, calls sync() and then looks. Functions with a _data twin run once per row of its table.
 * The tests share process-wide state: the configuration directory,
 * SyncEngine::minimumFileAgeForUpload, the folder manager's timing and the ProgressDispatcher and
 * Logger instances. initTestCase() therefore has to come first, and a test that changes such a
 * value puts it back or relies on init(). Results arrive through the event loop, so spies are
 * created before a run starts and are waited for.
 */
#include <QtTest>

#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "configfile.h"
#include "folder.h"
#include "fernwoldpropagator.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "logger.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncrunfilelog.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;
using namespace VYC::Test;

// The synchronised folder of the GUI program against the in-process test
// server: how its runs end, what it tells the folder manager and the
// progress dispatcher, its settings, its sync-run log, the "Remove All
// Files?" question and the selective-sync list changes.
namespace {

// The request checks and fault patterns below spell this name out as "/alice/", so a change here
// has to be made in those strings too; otherwise the counts drop to 0 and the faults match
// nothing.
const QString userName = QStringLiteral("alice");

// Finds the directory the run logs are written to. init() removes it recursively before each test,
// so the result must be the directory of the application under test; that is why a ConfigFile is
// built first although nothing is read from it.
QString syncLogDir()
{
    // The settings set the application name, which names the folder.
    const ConfigFile cfg;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Splits a log into lines without the empty piece after the last line break: "a\nb\n" splits into
// "a", "b" and "", and gives two lines. A file that cannot be opened and an empty file both give
// an empty list, so a caller that takes first() relies on the file having content.
QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // Just one empty piece is dropped, so a real blank line at the end of the file still counts:
    // "a\n\n" gives "a" and "".
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Counts logged WebDAV requests that match every filter given. An empty method, suffix or depth
// matches anything, so an empty method with an empty suffix counts all requests below
// /remote.php/dav. "PROPFIND", "/alice/" and depth "0" together pick out the ETag check of the
// root and leave out the deeper listing a run makes. The log grows until clearRequestLog(), so a
// test that wants the requests of one run clears it first.
int countRequests(const TestServer &server, const QByteArray &method, const QString &pathSuffix, const QByteArray &depth = {})
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if (!entry.path.startsWith(QLatin1String("/remote.php/dav")))
            continue; // the account's own requests (navigation apps) do not count
        if ((method.isEmpty() || entry.method == method) && entry.path.endsWith(pathSuffix)
            && (depth.isEmpty() || entry.header("Depth") == depth))
            ++n;
    }
    return n;
}

// Counts the checks the folders ask of their account.
class CountingAccountState : public IdleAccountState
{
public:
    using IdleAccountState::IdleAccountState;
    // Compared as a total, including the check the account asks for by itself when it starts; a
    // test has to wait for that one before it can count its own.
    int checks = 0;
    // The base version is not called, so a request for a check is counted here and leaves the
    // connection state as the test set it.
    void checkConnectivity() override { ++checks; }
};

// One account on the test server and folders of it; the manager is there
// for the folders that schedule themselves, with starting switched off so
// that every run in these tests is started by the test.
class FolderFixture
{
public:
    // Builds from the server outwards: the user, the account, a connected account state, then the
    // manager. Folders are given the account state as a raw pointer, so a test that wants another
    // state must replace it before its first addFolder().
    explicit FolderFixture(const QString &accountId = QStringLiteral("0"))
        : server(new TestServer)
    {
        server->addUser(userName, QStringLiteral("secret"));
        account = accountFor(server.get());
        account->setProperty("id", accountId);
        auto *state = new IdleAccountState(account);
        state->setState(AccountState::Connected);
        accountState = AccountStatePtr(state);
        folderMan.reset(new FolderMan);
        folderMan->setSyncEnabled(false);
        // The tests run their folders themselves: the manager queues them
        // but starts none, also after a server answer enabled syncing again.
        FolderMan::Timing timing;
        // Whatever delay the manager asks for, it gets one hour, far longer than a test lasts. The
        // queue can then be inspected without a run taking the folder out of it. The timing is set
        // through the class and not through folderMan, and replaceManager() does not set it again.
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(1)); };
        FolderMan::setTiming(timing);
    }

    // Folders go before the manager because scheduleThroughManager() tied them to it, and both go
    // before the account state, the temporary directory and the server that the folders work with.
    // The explicit order keeps this true even if the members below are rearranged.
    ~FolderFixture()
    {
        folders.clear();
        folderMan.reset();
    }

    // Hands out the server's live tree, not a copy: what a test puts there is what the next
    // request sees, and what a run uploads can be read back here. It needs the user that the
    // constructor added.
    DavTree &remote() const { return *server->files(userName); }

    // Makes a folder in the state the scheduler would find it, with its directory on disk and its
    // requests wired to the manager. The fixture keeps ownership; the returned pointer is good
    // until folders is cleared. A folder made this way is not written to the settings until
    // something saves it.
    Folder *addFolder(const QString &alias, const QString &localPath, const QString &remotePath = QStringLiteral("/"),
        bool paused = false, std::chrono::milliseconds scheduleSelfDelay = std::chrono::seconds(1))
    {
        // The folder schedules itself this long after a change or a run
        // that asks for another; the engine's minimum file age sets it.
        const auto fileAge = SyncEngine::minimumFileAgeForUpload;
        // Changed just while the Folder is constructed. With the tests' usual age of 0 and the
        // default delay, the constructor sees 1000 ms for its own scheduling, and the uploads of
        // later runs go by 0 again. Leaving the larger value in place would keep freshly written
        // test files from going up.
        SyncEngine::minimumFileAgeForUpload = scheduleSelfDelay;
        // The directory has to exist before the Folder does: one constructed on a missing path
        // comes up with a setup error, as unusableLocalPathIsASetupError() shows.
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        // A definition holds its paths in normal form, the local one with a slash at the end and
        // the remote one with a slash at the start. The tests lean on this when they join
        // folder->path() and a file name without a separator.
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        def.journalPath = def.defaultJournalPath(account);
        def.paused = paused;
        def.ignoreHiddenFiles = true;
        // The Vfs object passes to the folder with the unique_ptr. VfsOff means plain files, so a
        // downloaded file can be read from disk as soon as the run is over.
        folders.emplace_back(new Folder(def, accountState.data(), std::unique_ptr<Vfs>(new VfsOff)));
        scheduleThroughManager(folders.back().get());
        SyncEngine::minimumFileAgeForUpload = fileAge;
        return folders.back().get();
    }

    // The folders are not in the manager's map: they reach the test's
    // manager through this.
    void scheduleThroughManager(Folder *folder) { reportToManager(folder, folderMan.get()); }

    // A fresh manager, with an empty queue, for the folders made so far.
    void replaceManager()
    {
        // Two steps on purpose: reset(new FolderMan) alone would construct the second manager
        // while the first still exists. The queue starts empty, and the folders are then tied to
        // the new object. Syncing is not switched off here, so a test that needs that calls
        // setSyncEnabled(false) itself.
        folderMan.reset();
        folderMan.reset(new FolderMan);
        for (const auto &folder : folders)
            scheduleThroughManager(folder.get());
    }

    // The alias doubles as the directory name below the temporary directory. Calling this again
    // with the same alias after folders was cleared therefore gives a new object on the same path,
    // which is how the log test plays a restart.
    Folder *addFolder(const QString &alias = QStringLiteral("Sync"))
    {
        return addFolder(alias, dir.path() + QStringLiteral("/") + alias);
    }

    std::unique_ptr<TestServer> server;
    AccountPtr account;
    AccountStatePtr accountState;
    // Holds the local side of the folders and is deleted with the fixture. It is declared before
    // folders, so the members' reverse destruction order also takes the folders away first.
    QTemporaryDir dir;
    std::unique_ptr<FolderMan> folderMan;
    std::vector<std::unique_ptr<Folder>> folders;
};

// One whole run, queued and started as the scheduler does it. The run's
// result is the one its end reported: a follow-up run the folder queues for
// itself resets the folder's own at once, and on a busy machine that may
// come before the caller looks.
bool sync(Folder *folder, SyncResult *result = nullptr)
{
    // Created before the start so that no emission is missed. wait() counts an emission only if it
    // comes while waiting, so this helper depends on the folder reporting its finish from the
    // event loop and not from inside startSync().
    QSignalSpy finished(folder, &Folder::syncFinished);
    folder->prepareToSync();
    folder->startSync();
    // False means that no finish came within 30 seconds. A run that ended badly still returns
    // true; callers look at the result for that.
    if (!finished.wait(30000))
        return false;
    // The first emission belongs to the run started here, even if a follow-up has finished since.
    // The cast needs SyncResult registered as a meta type, which initTestCase() does.
    if (result)
        *result = finished.first().first().value<SyncResult>();
    return true;
}

// The dialog belongs to the folder and is not handed out, so it is looked up among the
// application's windows by its title. A hidden box that still waits for its deletion does not
// count as open. Without a match the result is null, which lets the callers poll with QTRY_VERIFY.
QMessageBox *openQuestion()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible() && box->windowTitle() == QLatin1String("Remove All Files?"))
            return box;
    }
    return nullptr;
}

// Compares the whole caption, so the texts in the test tables must be exactly those of the dialog.
// Null comes back when no caption matches or when the match is not a push button.
QPushButton *buttonOf(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == text)
            return qobject_cast<QPushButton *>(b);
    }
    return nullptr;
}

} // namespace

// Holds the test functions as private slots, which QtTest calls by itself: initTestCase() once,
// then init() before each function and again before each row of its table. The temporary
// configuration directory is a member, so it lasts as long as the test object and serves all
// tests, and a setting left behind by one is seen by the next.
class TestFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;

private slots:
    void initTestCase()
    {
        // Has to come before anything builds a ConfigFile, so that settings are read from and
        // written to the temporary directory and not the user's own.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // A signal spy keeps arguments as QVariant. Without these registrations the arguments of
        // syncFinished, itemCompleted and syncError could not be recorded and read back as their
        // real types.
        qRegisterMetaType<SyncResult>();
        qRegisterMetaType<SyncFileItemPtr>();
        qRegisterMetaType<ErrorCategory>();
        // Tests write files and sync them at once.
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        // A lost sync folder is looked for often.
        Folder::setLocalRootCheckIntervalForTesting(std::chrono::milliseconds(50));
    }

    void init()
    {
        // Log files are found again by their first line and are appended to, so a file left by an
        // earlier test or row would upset the exact line and file counts below.
        QDir(syncLogDir()).removeRecursively();
        // Put back before each test because removeAllWithoutConfirmationAsksNothing() switches it
        // off and leaves it so. With it off, the tests that wait for the question would wait in
        // vain.
        ConfigFile().setPromptDeleteFiles(true);
    }

    // ---- settings -------------------------------------------------------

    void aliasEscapingGoesBothWays_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("escaped");
        // A column of its own because the way back does not give the original for every alias; the
        // last row is the exception.
        QTest::addColumn<QString>("readBack");

        QTest::newRow("plain") << QStringLiteral("Documents") << QStringLiteral("Documents") << QStringLiteral("Documents");
        QTest::newRow("slash and colon") << QStringLiteral("a/b:c") << QStringLiteral("a__SLASH__b__COLON__c") << QStringLiteral("a/b:c");
        // All twelve replaced characters in one string. Each token has two underscores on both
        // sides, so neighbours meet with four between them: "/" and "\" become "__SLASH__" and
        // "__BSLASH__", together "__SLASH____BSLASH__". Reading back must still cut at the right
        // places.
        QTest::newRow("every character") << QStringLiteral("/\\?%*:|\"<>[]")
                                         << QStringLiteral("__SLASH____BSLASH____QMARK____PERCENT____STAR____COLON____PIPE____QUOTE__"
                                            "__LESS_THAN____GREATER_THAN____PAR_OPEN____PAR_CLOSE__")
                                         << QStringLiteral("/\\?%*:|\"<>[]");
        QTest::newRow("brackets are square") << QStringLiteral("x[1]") << QStringLiteral("x__PAR_OPEN__1__PAR_CLOSE__") << QStringLiteral("x[1]");
        QTest::newRow("parentheses stay") << QStringLiteral("x(1)") << QStringLiteral("x(1)") << QStringLiteral("x(1)");
        // Tokens are recognised in capitals only, so this text goes through both directions
        // untouched, unlike the capital one in the next row.
        QTest::newRow("letter case matters") << QStringLiteral("__slash__") << QStringLiteral("__slash__") << QStringLiteral("__slash__");
        // Not reversible: an alias holding a token's text reads back changed.
        QTest::newRow("token in the alias") << QStringLiteral("x__STAR__y") << QStringLiteral("x__STAR__y") << QStringLiteral("x*y");
    }

    void aliasEscapingGoesBothWays()
    {
        QFETCH(QString, alias);
        QFETCH(QString, escaped);
        QFETCH(QString, readBack);
        QCOMPARE(FolderMan::escapeAlias(alias), escaped);
        QCOMPARE(FolderMan::unescapeAlias(FolderMan::escapeAlias(alias)), readBack);
    }

    // The two functions treat slashes in opposite ways. A local path gets exactly one at its end,
    // whether or not it came with one. A target path gets one at its start and loses the one at
    // its end, so "Photos/" becomes "/Photos"; an empty target and "/" both mean the root and stay
    // "/".
    void pathsAreNormalised_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("local without slash") << QStringLiteral("local") << QStringLiteral("/home/u/Sync") << QStringLiteral("/home/u/Sync/");
        QTest::newRow("local with slash") << QStringLiteral("local") << QStringLiteral("/home/u/Sync/") << QStringLiteral("/home/u/Sync/");
        QTest::newRow("target with slash") << QStringLiteral("target") << QStringLiteral("Photos/") << QStringLiteral("/Photos");
        QTest::newRow("target empty") << QStringLiteral("target") << QStringLiteral("") << QStringLiteral("/");
        QTest::newRow("target root") << QStringLiteral("target") << QStringLiteral("/") << QStringLiteral("/");
        QTest::newRow("target nested") << QStringLiteral("target") << QStringLiteral("/a/b") << QStringLiteral("/a/b");
    }

    void pathsAreNormalised()
    {
        QFETCH(QString, kind);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const QString result = kind == QLatin1String("local") ? FolderDefinition::prepareLocalPath(input)
                                                             : FolderDefinition::prepareTargetPath(input);
        QCOMPARE(result, expected);
    }

    void definitionLoadsWithDefaults_data()
    {
        QTest::addColumn<QVariantMap>("keys");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("ignoreHidden");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("upgrade");

        // Just the paths, so the first row shows what every absent key falls back to: not paused,
        // hidden files ignored, no virtual files and no upgrade. The other rows add keys to a copy
        // of this map. The paths are left unnormalised on purpose, so that loading has to tidy
        // them.
        const QVariantMap base{ { QStringLiteral("localPath"), QStringLiteral("/s") }, { QStringLiteral("targetPath"), QStringLiteral("x/") }, { QStringLiteral("journalPath"), QStringLiteral(".sync_a.db") } };
        auto with = [&base](const QVariantMap &extra) {
            QVariantMap m = base;
            for (auto it = extra.begin(); it != extra.end(); ++it)
                m.insert(it.key(), it.value());
            return m;
        };
        QTest::newRow("missing keys") << base << false << true << int(Vfs::Off) << false;
        QTest::newRow("paused, hidden synced") << with({ { QStringLiteral("paused"), true }, { QStringLiteral("ignoreHiddenFiles"), false } }) << true
                                              << false << int(Vfs::Off) << false;
        QTest::newRow("suffix") << with({ { QStringLiteral("virtualFilesMode"), QStringLiteral("suffix") } }) << false << true << int(Vfs::WithSuffix)
                                << false;
        // Text that names no known mode is treated like a missing key and loads as Off; loading
        // itself still succeeds.
        QTest::newRow("unknown mode") << with({ { QStringLiteral("virtualFilesMode"), QStringLiteral("xattr-ish") } }) << false << true << int(Vfs::Off)
                                      << false;
        // The older boolean key stands for the suffix mode and sets upgradeVfsMode as well. It
        // counts only when no mode is written: in the next row "off" is present, so the boolean is
        // passed over and no upgrade is flagged.
        QTest::newRow("legacy placeholders") << with({ { QStringLiteral("usePlaceholders"), true } }) << false << true
                                             << int(Vfs::WithSuffix) << true;
        QTest::newRow("mode wins over legacy") << with({ { QStringLiteral("usePlaceholders"), true }, { QStringLiteral("virtualFilesMode"), QStringLiteral("off") } })
                                               << false << true << int(Vfs::Off) << false;
    }

    void definitionLoadsWithDefaults()
    {
        QFETCH(QVariantMap, keys);
        QFETCH(bool, paused);
        QFETCH(bool, ignoreHidden);
        QFETCH(int, mode);
        QFETCH(bool, upgrade);

        QTemporaryDir tmp;
        QSettings settings(tmp.filePath(QStringLiteral("s.cfg")), QSettings::IniFormat);
        // The group stays open for the load below, which reads its keys relative to it. The group
        // name is given to load() separately, since that is where the alias comes from.
        settings.beginGroup(QStringLiteral("a__SLASH__b"));
        for (auto it = keys.begin(); it != keys.end(); ++it)
            settings.setValue(it.key(), it.value());

        FolderDefinition def;
        // Four things are turned into their normal or readable form on the way in: "a__SLASH__b"
        // becomes "a/b", "/s" becomes "/s/", "x/" becomes "/x", and the mode text becomes a mode.
        // The journal name is taken as it stands.
        QVERIFY(FolderDefinition::load(settings, QStringLiteral("a__SLASH__b"), &def));
        QCOMPARE(def.alias, QStringLiteral("a/b"));
        QCOMPARE(def.localPath, QStringLiteral("/s/"));
        QCOMPARE(def.targetPath, QStringLiteral("/x"));
        QCOMPARE(def.journalPath, QStringLiteral(".sync_a.db"));
        QCOMPARE(def.paused, paused);
        QCOMPARE(def.ignoreHiddenFiles, ignoreHidden);
        QCOMPARE(int(def.virtualFilesMode), mode);
        QCOMPARE(def.upgradeVfsMode, upgrade);
    }

    // The version written depends on the mode: 2 for plain files and for the suffix mode, 3 for
    // cloud files. No Vfs object is made here, only the definition is written, so the third row
    // does not need the platform that offers this mode.
    void definitionSavesItsKeys_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("modeText");
        QTest::addColumn<int>("version");
        QTest::newRow("off") << int(Vfs::Off) << QStringLiteral("off") << 2;
        QTest::newRow("suffix") << int(Vfs::WithSuffix) << QStringLiteral("suffix") << 2;
        QTest::newRow("cloud files") << int(Vfs::WindowsCfApi) << QStringLiteral("wincfapi") << 3;
    }

    void definitionSavesItsKeys()
    {
        QFETCH(int, mode);
        QFETCH(QString, modeText);
        QFETCH(int, version);

        QTemporaryDir tmp;
        QSettings settings(tmp.filePath(QStringLiteral("s.cfg")), QSettings::IniFormat);
        FolderDefinition def;
        def.localPath = QStringLiteral("/s/");
        def.targetPath = QStringLiteral("/t");
        def.journalPath = QStringLiteral(".sync_x.db");
        def.virtualFilesMode = Vfs::Mode(mode);
        // A random identifier cannot be mistaken for a default or for one left over from another
        // row.
        def.navigationPaneClsid = QUuid::createUuid();
        FolderDefinition::save(settings, def);
        QCOMPARE(settings.value(QStringLiteral("virtualFilesMode")).toString(), modeText);
        QCOMPARE(settings.value(QStringLiteral("version")).toInt(), version);
        QCOMPARE(settings.value(QStringLiteral("navigationPaneClsid")).toUuid(), def.navigationPaneClsid);

        // A null identifier removes the key.
        def.navigationPaneClsid = QUuid();
        // Saved a second time over the same keys. The identifier must be taken out and not merely
        // left unwritten, or the old one from the first save would be read back later.
        FolderDefinition::save(settings, def);
        QVERIFY(!settings.contains(QStringLiteral("navigationPaneClsid")));

        FolderDefinition back;
        // The keys were written at the top level without a group, so load() finds them there; "x"
        // only serves as the alias.
        FolderDefinition::load(settings, QStringLiteral("x"), &back);
        QCOMPARE(back.localPath, def.localPath);
        QCOMPARE(back.targetPath, def.targetPath);
        QCOMPARE(int(back.virtualFilesMode), mode);
    }

    void folderIsSavedInOneGroup()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder(QStringLiteral("My:Docs"));
        auto settings = fx.accountState->settings();
        // The alias is escaped before it becomes part of a settings key: ":" turns into its token,
        // so "My:Docs" is looked for as "My__COLON__Docs".
        const QString key = QStringLiteral("My__COLON__Docs/localPath");

        // The only folder on its path goes to "Folders".
        folder->saveToSettings();
        // sync() writes out what is pending and takes in what other QSettings objects changed in
        // the same file, so the checks do not depend on which object the folder wrote through.
        settings->sync();
        QVERIFY(settings->contains(QStringLiteral("Folders/") + key));
        QVERIFY(!settings->contains(QStringLiteral("Multifolders/") + key));

        // Once in "FoldersWithPlaceholders", always there, and nowhere else.
        folder->setSaveInFoldersWithPlaceholders();
        folder->saveToSettings();
        settings->sync();
        QVERIFY(settings->contains(QStringLiteral("FoldersWithPlaceholders/") + key));
        QVERIFY(!settings->contains(QStringLiteral("Folders/") + key));

        folder->removeFromSettings();
        settings->sync();
        QVERIFY(!settings->contains(QStringLiteral("FoldersWithPlaceholders/") + key));
    }

    // A call that asks for the state the folder already has must do nothing at all: no signal and
    // no settings written. A real change gives exactly one of each signal and is stored at once.
    void pausingWritesTheSettingsOnlyOnChange()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        QSignalSpy pausedSpy(folder, &Folder::syncPausedChanged);
        QSignalSpy stateSpy(folder, &Folder::syncStateChange);
        QSignalSpy canSyncSpy(folder, &Folder::canSyncChanged);
        const QString key = QStringLiteral("Folders/Sync/paused");

        folder->setSyncPaused(false);
        QCOMPARE(pausedSpy.count() + stateSpy.count() + canSyncSpy.count(), 0);
        // The key is absent and not false: the fixture never saved the folder, so this shows that
        // the call above did not write anything either.
        QVERIFY(!fx.accountState->settings()->contains(key));

        folder->setSyncPaused(true);
        QCOMPARE(pausedSpy.count(), 1);
        // The second argument carries the new state.
        QCOMPARE(pausedSpy.first().at(1).toBool(), true);
        QCOMPARE(stateSpy.count(), 1);
        QCOMPARE(canSyncSpy.count(), 1);
        QCOMPARE(folder->syncResult().status(), SyncResult::Paused);
        QVERIFY(!folder->canSync());
        QCOMPARE(fx.accountState->settings()->value(key).toBool(), true);

        folder->setSyncPaused(false);
        // Resuming does not bring back an earlier result. The folder waits for its next run, and
        // the stored value becomes false without the key being removed.
        QCOMPARE(folder->syncResult().status(), SyncResult::NotYetStarted);
        QCOMPARE(fx.accountState->settings()->value(key).toBool(), false);
    }

    // ---- the folder object ---------------------------------------------

    void unusableLocalPathIsASetupError_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("Local folder %1 does not exist.");
        QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("%1 should be a folder but is not.");
    }

    void unusableLocalPathIsASetupError()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        FolderFixture fx;
        // Built by hand because addFolder() would create the directory, and these rows need it
        // missing or replaced by a file.
        const QString path = fx.dir.path() + QStringLiteral("/target");
        if (kind == QLatin1String("file"))
            writeFile(path, "x");

        FolderDefinition def;
        def.alias = QStringLiteral("t");
        def.localPath = FolderDefinition::prepareLocalPath(path);
        def.targetPath = QStringLiteral("/");
        def.journalPath = QStringLiteral(".sync_t.db");
        // Lives on the stack after the fixture, so it is destroyed first, while the account state
        // it points to still exists.
        Folder folder(def, fx.accountState.data(), std::unique_ptr<Vfs>(new VfsOff));
        QCOMPARE(folder.syncResult().status(), SyncResult::SetupError);
        // The message shows the path in its normal form, with the slash at its end, and it is the
        // sole error in the list.
        QCOMPARE(folder.syncResult().errorStrings(), QStringList{ message.arg(def.localPath) });
        // Still a folder; nothing was created or removed.
        QCOMPARE(QFileInfo(path).isFile(), kind == QLatin1String("file"));
        QCOMPARE(QFileInfo::exists(path), kind == QLatin1String("file"));
    }

    void displayPaths()
    {
        FolderFixture fx;
        const QString home = QDir::homePath();
        // Display form drops the home directory and the outer slashes: home plus "/Docs/Sync" is
        // shown as "Docs/Sync", and "/Work/Shared/Team" as "Work/Shared/Team".
        Folder *inHome = fx.addFolder(QStringLiteral("h"), home + QStringLiteral("/Docs/Sync"), QStringLiteral("/Work/Shared/Team"));
        QCOMPARE(inHome->shortGuiLocalPath(), QStringLiteral("Docs/Sync"));
        // The whole server path, not only its last part.
        QCOMPARE(inHome->shortGuiRemotePathOrAppName(), QStringLiteral("Work/Shared/Team"));
        QCOMPARE(inHome->remotePathTrailingSlash(), QStringLiteral("/Work/Shared/Team/"));
        QCOMPARE(inHome->cleanPath(), QFileInfo(home + QStringLiteral("/Docs/Sync")).canonicalFilePath());
        QVERIFY(inHome->path().endsWith(QLatin1Char('/')));
        // The DAV address already ends with a slash, so the folder's path is joined without its
        // own leading one; two in a row would make this comparison fail.
        QCOMPARE(inHome->remoteUrl().path(), fx.account->davUrl().path() + QStringLiteral("Work/Shared/Team"));

        Folder *root = fx.addFolder(QStringLiteral("r"), fx.dir.path() + QStringLiteral("/r"));
        // For the server's root nothing would be left to show after the slashes are taken off, so
        // the application's name stands in for it. The local path lies outside the home directory
        // here and is shown in full.
        QCOMPARE(root->shortGuiRemotePathOrAppName(), Theme::instance()->appNameGUI());
        QCOMPARE(root->shortGuiLocalPath(), QDir::toNativeSeparators(fx.dir.path() + QStringLiteral("/r")));
        QDir(home + QStringLiteral("/Docs")).removeRecursively();
    }

    // ---- sync runs ------------------------------------------------------

    void runEndsAsItWent_data()
    {
        // Each row gives a fault for the download of a.txt, the flags set on the folder, and the
        // status and failure count expected after one run. Items that fail make the run an error
        // and count as a failure; items that are merely held back make it a problem and leave the
        // count at 0.
        QTest::addColumn<QString>("fault"); // on the download; empty: none
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("silence");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("failures");

        QTest::newRow("success") << QStringLiteral("") << false << false << int(SyncResult::Success) << 0;
        QTest::newRow("error") << QStringLiteral("GET .*/a.txt status=500") << false << false << int(SyncResult::Error) << 1;
        // The failed item turns into a soft error without text: a problem,
        // not a failure.
        QTest::newRow("errors silenced") << QStringLiteral("GET .*/a.txt status=500") << false << true << int(SyncResult::Problem) << 0;
        // A file the server keeps locked: the item is skipped, not failed.
        QTest::newRow("problem") << QStringLiteral("GET .*/a.txt status=423") << false << false << int(SyncResult::Problem) << 0;
        // Starting a paused folder directly still runs it and brings the file down, as the last
        // check below confirms. The result is reported as paused all the same, and since that is
        // not a success the failure count goes to 1.
        QTest::newRow("paused") << QStringLiteral("") << true << false << int(SyncResult::Paused) << 1;
    }

    void runEndsAsItWent()
    {
        QFETCH(QString, fault);
        QFETCH(bool, paused);
        QFETCH(bool, silence);
        QFETCH(int, status);
        QFETCH(int, failures);

        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        if (!fault.isEmpty())
            fx.server->addFault(rule(fault));
        Folder *folder = fx.addFolder(QStringLiteral("Sync"), fx.dir.path() + QStringLiteral("/Sync"), QStringLiteral("/"), paused);

        QSignalSpy items(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted);
        QSignalSpy states(folder, &Folder::syncStateChange);
        QSignalSpy finished(folder, &Folder::syncFinished);
        // Started without prepareToSync(): the start itself puts the folder in the preparing state
        // before it returns, which the next line checks without waiting.
        folder->startSync();
        QCOMPARE(folder->syncResult().status(), SyncResult::SyncPrepare);
        // Errors are silenced for the run under way; the start clears the flag.
        folder->setSilenceErrorsUntilNextSync(silence);
        QVERIFY(finished.wait(30000));

        QCOMPARE(int(folder->syncResult().status()), status);
        // The result travels with the signal and is also kept by the folder; both must agree here
        // because nothing has queued another run.
        QCOMPARE(finished.first().first().value<SyncResult>().status(), SyncResult::Status(status));
        QCOMPARE(folder->consecutiveFailingSyncs(), failures);
        QVERIFY(states.count() >= 3); // prepare, running, finished

        SyncFileItemPtr reported;
        // The dispatcher is one object for the whole program, so the alias in the first argument
        // is what ties an item to its folder. If a.txt is reported more than once, the last report
        // is the one examined.
        for (const auto &args : items) {
            const auto item = args.at(1).value<SyncFileItemPtr>();
            QCOMPARE(args.at(0).toString(), folder->alias());
            if (item->_file == QLatin1String("a.txt"))
                reported = item;
        }
        // A file that failed or was skipped must be reported as well, not just one that arrived.
        QVERIFY(reported);
        if (silence) {
            QCOMPARE(reported->_status, SyncFileItem::SoftError);
            QVERIFY(reported->_errorString.isEmpty());
        }
        const bool downloaded = fault.isEmpty();
        // A failed transfer must leave nothing under the final name. readFile() answers
        // "<missing>" for a file that is not there, which keeps this case apart from an empty
        // file.
        QCOMPARE(readFile(fx.dir.path() + QStringLiteral("/Sync/a.txt")), downloaded ? QByteArray("server") : QByteArray("<missing>"));
    }

    // Makes the same kind of run through a listening socket instead of direct calls into the test
    // server, with one file in each direction. It covers what the other tests leave out: a real
    // address, real credentials and requests on the wire.
    void runsOverHttp()
    {
        FolderFixture fx;
        HttpFrontEnd front(fx.server.get());
        QString error;
        // Port 0 lets the system choose a free port, so the address can be read only after
        // listening has begun; that is why the account gets its URL on the line after.
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        fx.account->setUrl(front.url());
        fx.account->setCredentials(new HttpTestCredentials(userName, QStringLiteral("secret")));
        fx.remote().putFile(QStringLiteral("down.txt"), "from the server");
        Folder *folder = fx.addFolder();
        writeFile(folder->path() + QStringLiteral("up.txt"), "from here");

        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QCOMPARE(readFile(folder->path() + QStringLiteral("down.txt")), QByteArray("from the server"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("up.txt")), QByteArray("from here"));
        // The changing run is followed by the ETag check, over the wire too.
        QTRY_COMPARE(countRequests(*fx.server, "PROPFIND", QStringLiteral("/alice/"), "0"), 1);
    }

    // The exclusion answers differently at once when the setting changes, but files move only with
    // a run. The hidden file is not touched between the two runs, so the second must find it
    // without any change being reported.
    void hiddenFilesFollowTheFolderAtTheNextRun()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        writeFile(folder->path() + QStringLiteral(".hidden"), "h");
        QVERIFY(folder->ignoreHiddenFiles());
        QVERIFY(folder->isFileExcludedRelative(QStringLiteral(".hidden")));
        QVERIFY(sync(folder));
        QVERIFY(!fx.remote().find(QStringLiteral(".hidden")));

        folder->setIgnoreHiddenFiles(false);
        QVERIFY(!folder->isFileExcludedRelative(QStringLiteral(".hidden")));
        QVERIFY(sync(folder));
        QCOMPARE(fx.remote().readFile(QStringLiteral(".hidden")), QByteArray("h"));
    }

    void maintenanceAnswerAsksTheAccountForACheck_data()
    {
        // The second column is the number of checks beyond the one the account makes as it starts.
        // A 503 asks for one, whether it meets a transfer or a listing, unless its body says that
        // the storage is not available; a 500 asks for none.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("checks");
        QTest::newRow("maintenance") << QStringLiteral("GET .*\\.txt status=503") << 1;
        QTest::newRow("storage not available") << QStringLiteral("GET .*\\.txt status=503 body=Storage%20is%20temporarily%20not%20available") << 0;
        QTest::newRow("server error") << QStringLiteral("GET .*\\.txt status=500") << 0;
        // The run's listing meets it before any transfer.
        QTest::newRow("listing of the folder in maintenance") << QStringLiteral("PROPFIND .*/alice/$ status=503") << 1;
        QTest::newRow("listing of a subfolder in maintenance") << QStringLiteral("PROPFIND .*/alice/sub/?$ status=503") << 1;
        QTest::newRow("listing, storage not available")
            << QStringLiteral("PROPFIND .*/alice/sub/?$ status=503 body=Storage%20is%20temporarily%20not%20available") << 0;
        QTest::newRow("listing, server error") << QStringLiteral("PROPFIND .*/alice/$ status=500") << 0;
    }

    // The account would show maintenance only at its next periodic check:
    // the run's maintenance answer asks for one now, other failures do not.
    void maintenanceAnswerAsksTheAccountForACheck()
    {
        QFETCH(QString, fault);
        QFETCH(int, checks);

        FolderFixture fx;
        // Replaces the fixture's state before the folder is made, since the folder keeps the raw
        // pointer it is given at its construction.
        auto *state = new CountingAccountState(fx.account);
        state->setState(AccountState::Connected);
        fx.accountState = AccountStatePtr(state);
        // The account's own first check, as it starts.
        QTRY_COMPARE(state->checks, 1);
        // Six files can meet the same fault, three at the top and three in a subfolder, yet the
        // maintenance rows expect one check: the run asks once, not once per file. The subfolder
        // also gives the listing rows something to list.
        for (int i = 0; i < 3; ++i) {
            fx.remote().putFile(QStringLiteral("f%1.txt").arg(i), "server");
            fx.remote().putFile(QStringLiteral("sub/g%1.txt").arg(i), "server");
        }
        fx.server->addFault(rule(fault));
        Folder *folder = fx.addFolder();

        QVERIFY(sync(folder));
        // The run met the fault.
        QVERIFY(folder->syncResult().status() != SyncResult::Success);
        // Compared without waiting, so the request for a check has to be out by the time the run
        // reports its finish.
        QCOMPARE(state->checks, 1 + checks);
    }

    // The count goes 1, 2 and back to 0: it adds up over runs in a row and a success clears it,
    // not a pause in time or the wiping of the error list.
    void failuresCountUntilARunSucceeds()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        fx.server->addFault(rule(QStringLiteral("GET .*/a.txt status=500")));
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        QCOMPARE(folder->consecutiveFailingSyncs(), 1);
        // The blacklist would skip the file for a while: forget it.
        folder->slotWipeErrorBlacklist();
        QVERIFY(sync(folder));
        QCOMPARE(folder->consecutiveFailingSyncs(), 2);
        // Wiped once more because clearing the server's faults does not clear the journal's memory
        // of them. The file would otherwise stay skipped until its retry time and the run would
        // not be a success.
        folder->slotWipeErrorBlacklist();
        fx.server->clearFaults();
        QVERIFY(sync(folder));
        QVERIFY2(folder->syncResult().status() == SyncResult::Success, qPrintable(folder->syncResult().errorStrings().join(QLatin1Char(';'))));
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);
    }

    void secondStartWhileBusyIsRefused()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();
        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        // Waits until the run is really under way; a second start before that would not test the
        // refusal.
        QTRY_VERIFY(folder->isBusy());
        folder->startSync();
        // Still one start. The refusal must also leave the first run alone, which is why it is
        // followed to its successful end.
        QCOMPARE(started.count(), 1);
        QVERIFY(finished.wait(30000));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
    }

    void terminatedRunEndsAndCounts()
    {
        FolderFixture fx;
        for (int i = 0; i < 20; ++i)
            fx.remote().putFile(QStringLiteral("f%1.txt").arg(i), QByteArray(1000, 'x'));
        // Slow downloads, so the run is still going when it is stopped.
        fx.server->addFault(rule(QStringLiteral("GET .* delay=300")));
        Folder *folder = fx.addFolder();
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        // Stopping is tested on a run that is past its preparation. With each download held back
        // 300 ms, twenty files leave time enough to stop it halfway.
        QTRY_VERIFY(folder->syncResult().status() == SyncResult::SyncRunning);
        folder->slotTerminateSync();
        // The request shows in the status at once, before the run has ended; the finish is waited
        // for separately.
        QCOMPARE(folder->syncResult().status(), SyncResult::SyncAbortRequested);
        QVERIFY(finished.wait(30000));
        QVERIFY(!folder->isBusy());
        // The run ended through the normal finish; what it did not get to
        // is left for the next run, which the folder waits for: no success.
        QCOMPARE(folder->syncResult().status(), SyncResult::NotYetStarted);
        QCOMPARE(finished.first().first().value<SyncResult>().status(), SyncResult::NotYetStarted);
        // Makes sure the run was cut short and had not simply completed. Files starting with a dot
        // are not in this listing, so neither the journal nor partial downloads are counted.
        QVERIFY(QDir(folder->path()).entryList(QDir::Files).size() < 20);
        // The delay is still in force, so this run is slow as well, but nothing stops it now and
        // it brings the rest to make twenty.
        QVERIFY(sync(folder));
        QCOMPARE(QDir(folder->path()).entryList(QDir::Files).size(), 20);
    }

    void unreadableExcludeFileEndsTheRunAtOnce()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();

        // The user's list turned into something that cannot be read, and
        // put back whatever the test's outcome.
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserListScope);
        QVERIFY(QFile::exists(userList));
        const QByteArray saved = readFile(userList);
        // A local object because the QVERIFY and QCOMPARE macros leave the function at the first
        // failure; its destructor runs on that way out too. The exclude list is shared by all
        // tests, and one left broken would make every later run end at once.
        struct Restore
        {
            QString path;
            QByteArray content;
            // After a complete pass the list is already a file again. removeRecursively() then
            // finds no directory there and does nothing, and the same content is written a second
            // time.
            ~Restore()
            {
                QDir(path).removeRecursively();
                writeFile(path, content);
            }
        } restore{ userList, saved };
        // The file must go first, as a directory cannot be made under a name that a file holds. A
        // directory in its place exists but cannot be read as a list, which is the condition
        // wanted.
        QVERIFY(QFile::remove(userList));
        QVERIFY(QDir().mkpath(userList));

        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        // Cleared so that the count of 0 further down speaks of this run alone: the list is read
        // before anything is asked of the server.
        fx.server->clearRequestLog();
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QCOMPARE(folder->syncResult().errorStrings(), QStringList{ QStringLiteral("Could not read system exclude file") });
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(2).value<ErrorCategory>(), ErrorCategory::GenericError);
        QCOMPARE(countRequests(*fx.server, QByteArray(), QStringLiteral("")), 0);
        QCOMPARE(folder->consecutiveFailingSyncs(), 1);
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("a.txt")));

        // Its run log has a start and a finish, nothing between.
        const QStringList lines = readLines(SyncRunFileLog::logFilePathFor(folder->path()));
        // Four lines are the smallest complete log: the folder's path, the column names, the start
        // and the finish. A run that got as far as propagation would have a line between the last
        // two.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.at(2).startsWith(QLatin1String("#=#=#=# Syncrun started ")));
        QVERIFY(lines.at(3).startsWith(QLatin1String("#=#=#=# Syncrun finished ")));

        // Errors of a run silenced before it ends: a success, no failure.
        QSignalSpy finished(folder, &Folder::syncFinished);
        // Prepared and started by hand instead of through sync(), because the flag has to be set
        // between the start, which clears it, and the end of the run.
        folder->prepareToSync();
        folder->startSync();
        folder->setSilenceErrorsUntilNextSync(true);
        QVERIFY(finished.wait(30000));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        // The earlier failure is cleared too: the silenced run counts as a success, so the count
        // goes from 1 to 0.
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);

        QVERIFY(QDir(userList).removeRecursively());
        writeFile(userList, saved);
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("server"));
    }

    // A file too young to go up asks for no follow-up run: the folder is
    // not queued again after the run that left it; a run once it is old
    // enough takes it.
    void youngFileAsksForNoFollowUpRun()
    {
        FolderFixture fx;
        // Given 300 ms for scheduling itself, so a follow-up wrongly asked for would be due soon.
        Folder *folder = fx.addFolder(QStringLiteral("Sync"), fx.dir.path() + QStringLiteral("/Sync"), QStringLiteral("/"),
            false, std::chrono::milliseconds(300));
        // Raised after the folder was made. The constructor took its own delay from this variable,
        // so doing it earlier would have mattered to the scheduling as well as to the upload.
        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        // Puts back the value from initTestCase() also when a check fails, since later tests
        // upload files they have just written.
        const auto restore = qScopeGuard([] { SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0); });
        writeFile(folder->path() + QStringLiteral("young.txt"), "new");

        // Begins with an empty queue, so that a folder found in it afterwards can have been put
        // there by this run alone. The new manager needs syncing switched off again.
        fx.replaceManager();
        fx.folderMan->setSyncEnabled(false);
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncEngine().isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
        QCOMPARE(folder->consecutiveFollowUpSyncs(), 0);
        QVERIFY(!folder->isScheduledSoon());
        QVERIFY(fx.folderMan->scheduleQueue().isEmpty());
        QVERIFY(!fx.remote().find(QStringLiteral("young.txt")));

        // Age is judged at the moment of the run. With the limit at 0 the same file, unchanged, is
        // old enough and goes up.
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncEngine().isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
        QCOMPARE(fx.remote().readFile(QStringLiteral("young.txt")), QByteArray("new"));
    }

    void finishedFollowsTheEndAndChecksTheServer()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();

        QElapsedTimer sinceEnd;
        // Restarted at each change that shows a success, so the time is measured from the last of
        // them to the finish signal.
        connect(folder, &Folder::syncStateChange, this, [&] {
            if (folder->syncResult().status() == SyncResult::Success)
                sinceEnd.start();
        });
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(30000));
        QVERIFY(sinceEnd.isValid());
        // The finish comes at least 190 ms after the folder already shows its result. Code that
        // acts on the signal must expect the folder to look finished before it arrives.
        QVERIFY2(sinceEnd.elapsed() >= 190, qPrintable(QString::number(sinceEnd.elapsed())));

        // The run downloaded a file: the folder asks for the root's ETag,
        // which it saw during the run, so nothing is scheduled.
        QTRY_COMPARE(countRequests(*fx.server, "PROPFIND", QStringLiteral("/alice/"), "0"), 1);
        QTRY_VERIFY(!folder->etagJob());
        QVERIFY(fx.folderMan->scheduleQueue().isEmpty());

        // A run that changed nothing asks nothing.
        fx.server->clearRequestLog();
        QVERIFY(sync(folder));
        QVERIFY(!folder->etagJob());
        QCOMPARE(countRequests(*fx.server, "PROPFIND", QStringLiteral("/alice/"), "0"), 0);

        // A change on the server shows in the next check and schedules the folder.
        // The answer also switches syncing back on, so the manager may start
        // the run at once: the scheduling itself is what is looked for.
        fx.remote().putFile(QStringLiteral("b.txt"), "later");
        QSignalSpy scheduled(fx.folderMan.get(), &FolderMan::folderSyncStateChange);
        folder->slotRunEtagJob();
        QTRY_VERIFY(std::any_of(scheduled.begin(), scheduled.end(),
            [folder](const QList<QVariant> &args) { return args.first().value<Folder *>() == folder; }));
    }

    // A notice of a remote change comes while the folder's ETag request is
    // under way, after the server computed its answer: that answer is the
    // old ETag. One more request follows it, which sees the change, and the
    // run brings it.
    void changeAnnouncedDuringAnEtagRequestIsLookedAtAgain()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        // Brings the folder to rest first: the run downloaded a file and so asks for the ETag
        // itself. If that request were still open, the announcement below would meet it instead of
        // the held one.
        QTRY_VERIFY(!folder->etagJob());
        QVERIFY(fx.folderMan->scheduleQueue().isEmpty());
        fx.server->clearRequestLog();

        // The first request is held, its answer the ETag of before.
        const QRegularExpression rootPath(QStringLiteral("^/remote.php/dav/files/alice/?$"));
        // A rule used as a prepared answer and not as an error. Status 207 with this body is a
        // complete and valid reply to the request, so the folder has no way to tell that it is out
        // of date.
        FaultRule stale;
        stale.method = "PROPFIND";
        stale.path = rootPath;
        stale.status = 207;
        stale.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        stale.body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                     "<d:href>/remote.php/dav/files/alice/</d:href><d:propstat><d:prop>"
                     "<d:getetag>\"" + fx.remote().root()->etag + "\"</d:getetag>"
                     "<d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                     "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        stale.transport.hold = true;
        // Used up by the first request, so the second is answered from the real tree with the new
        // ETag.
        stale.times = 1;
        fx.server->addFault(stale);

        folder->slotRemoteChangeAnnounced();
        QTRY_COMPARE(fx.server->heldCount(rootPath), 1);
        fx.remote().putFile(QStringLiteral("b.txt"), "changed on the server");
        // Arrives while the first request is still held. It must be remembered rather than
        // dropped, because the answer on its way cannot know of the new file.
        folder->slotRemoteChangeAnnounced();
        fx.server->releaseHeld(rootPath);

        // Exactly two: one for each announcement here, with none lost and no third following the
        // answer that showed the change.
        QTRY_COMPARE(countRequests(*fx.server, "PROPFIND", QStringLiteral("/alice/"), "0"), 2);
        QTRY_VERIFY(fx.folderMan->scheduleQueue().contains(folder));
        QTRY_VERIFY(!folder->etagJob());
        QVERIFY(sync(folder));
        QCOMPARE(readFile(folder->path() + QStringLiteral("b.txt")), QByteArray("changed on the server"));
    }

    void syncOptionsComeFromTheSettings_data()
    {
        QTest::addColumn<bool>("http2");
        QTest::addColumn<bool>("limitOn");
        QTest::addColumn<int>("jobs");
        QTest::addColumn<qint64>("limit");
        // The setting is given in megabytes and counted in thousands: 7 becomes 7 * 1000 * 1000 =
        // 7000000 bytes. With the limit switched off the same 7 is passed in, but the engine gets
        // -1. The number of parallel requests depends on HTTP/2: 6 without it and 20 with it.
        QTest::newRow("plain, limit") << false << true << 6 << qint64(7 * 1000 * 1000);
        QTest::newRow("http2, no limit") << true << false << 20 << qint64(-1);
    }

    void syncOptionsComeFromTheSettings()
    {
        QFETCH(bool, http2);
        QFETCH(bool, limitOn);
        QFETCH(int, jobs);
        QFETCH(qint64, limit);

        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(limitOn, 7);
        cfg.setConfirmExternalStorage(true);
        cfg.setMoveToTrash(true);
        FolderFixture fx;
        fx.account->setHttp2Supported(http2);
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));

        // Looked at after a run because the options are worked out for a run; the settings were
        // written before it.
        const SyncOptions opt = folder->syncEngine().syncOptions();
        QCOMPARE(opt._parallelNetworkJobs, jobs);
        QCOMPARE(opt._newBigFolderSizeLimit, limit);
        QVERIFY(opt._confirmExternalStorage);
        QVERIFY(opt._moveFilesToTrash);
        // The engine must use the folder's own Vfs object, so the pointers are compared and not
        // merely the modes.
        QCOMPARE(opt._vfs.data(), &folder->vfs());
        // The configuration is shared with the tests that follow, which expect these two to be
        // off.
        cfg.setConfirmExternalStorage(false);
        cfg.setMoveToTrash(false);
    }

    void conflictListRaisesTheOldConflictCount()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        const QStringList three{ QStringLiteral("a (conflicted copy).txt"), QStringLiteral("b (conflicted copy).txt"),
            QStringLiteral("c (conflicted copy).txt") };
        // Another folder's list is not this folder's business.
        emit ProgressDispatcher::instance()->folderConflicts(QStringLiteral("other"), three);
        QVERIFY(!folder->syncResult().hasUnresolvedConflicts());
        emit ProgressDispatcher::instance()->folderConflicts(folder->alias(), three);
        // The count goes up to the length of the longest list reported. Three names make it 3, and
        // the two names left by mid(1) do not bring it down again.
        QCOMPARE(folder->syncResult().numOldConflictItems(), 3);
        // A shorter list changes nothing.
        emit ProgressDispatcher::instance()->folderConflicts(folder->alias(), three.mid(1));
        QCOMPARE(folder->syncResult().numOldConflictItems(), 3);
    }

    // A file made under a name this system cannot take is not synced, but
    // the run after its change must find it to tell the user; an excluded
    // file's change is dropped.
    void changedInvalidNameIsFoundByTheNextRun_data()
    {
        // The told column covers two effects that go together: the change is passed on by the
        // folder, and the next run reports the name as invalid. Being excluded comes first, so in
        // the last row a bad name inside a hidden folder is not mentioned at all.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("told");
        QTest::newRow("colon") << QStringLiteral("a:b.txt") << true;
        QTest::newRow("pipe") << QStringLiteral("later|pipe.txt") << true;
        QTest::newRow("in a sub-folder") << QStringLiteral("sub/a:b.txt") << true;
        QTest::newRow("hidden, excluded") << QStringLiteral(".hidden.txt") << false;
        QTest::newRow("in a hidden, excluded folder") << QStringLiteral(".cache/a:b.txt") << false;
    }

    void changedInvalidNameIsFoundByTheNextRun()
    {
        QFETCH(QString, name);
        QFETCH(bool, told);

        FolderFixture fx;
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        QSignalSpy heard(folder, &Folder::watchedFileChangedExternally);
        QSignalSpy completed(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted);
        writeFile(folder->path() + name, "x");
        // Reports the path by hand in place of the watcher, so the effect on the signal can be
        // checked on the very next line. The folder was synced before, so this report is what
        // draws the next run to the name.
        folder->slotWatchedPathChanged(folder->path() + name, Folder::ChangeReason::Other);
        QCOMPARE(heard.count(), told ? 1 : 0);
        QVERIFY(sync(folder));
        QVERIFY(!fx.remote().find(name));
        bool reported = false;
        for (const auto &args : qAsConst(completed)) {
            const auto item = args.at(1).value<SyncFileItemPtr>();
            // The item has to carry this exact status; a name reported for another reason does not
            // count as telling the user.
            if (item && item->_file == name && item->_status == SyncFileItem::FileNameInvalid)
                reported = true;
        }
        QCOMPARE(reported, told);
    }

    // The watcher's report of a whole tree (a folder put back, a tree
    // removed) is taken up path by path as a single change is: what is new
    // or gone is heard and runs, what the journal has as it is and what is
    // excluded is not, and the run that follows uploads and removes what
    // changed. The files unchanged, hidden or gone are mixed in the report.
    void watcherReportOfATreeIsTakenUpPathByPath()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        const QString root = folder->path();
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        for (int i = 0; i < 40; ++i) {
            writeFile(root + QStringLiteral("kept/k%1.txt").arg(i), "kept", old);
            writeFile(root + QStringLiteral("gone/g%1.txt").arg(i), "gone", old);
        }
        QVERIFY(sync(folder));
        QVERIFY(fx.remote().find(QStringLiteral("gone/g0.txt")));

        // Filled side by side with the report, so that the expected paths do not come from the
        // code under test. The two new and removed folders, 300 new files and 40 removed ones make
        // 342.
        QStringList expected{ root + QStringLiteral("back"), root + QStringLiteral("gone") };
        QStringList report{ root + QStringLiteral("back"), root + QStringLiteral("back/.hidden") };
        writeFile(root + QStringLiteral("back/.hidden"), "hidden", old);
        for (int i = 0; i < 300; ++i) {
            const QString path = root + QStringLiteral("back/b%1.txt").arg(i);
            writeFile(path, "back", old);
            report.append(path);
            expected.append(path);
        }
        QVERIFY(QDir(root + QStringLiteral("gone")).removeRecursively());
        // Alternates unchanged and removed files, so a decision taken for one path and carried
        // over to its neighbour would show.
        for (int i = 0; i < 40; ++i) {
            report.append(root + QStringLiteral("kept/k%1.txt").arg(i));
            report.append(root + QStringLiteral("gone/g%1.txt").arg(i));
            expected.append(root + QStringLiteral("gone/g%1.txt").arg(i));
        }
        report.append(root + QStringLiteral("gone"));

        QSignalSpy heard(folder, &Folder::watchedFileChangedExternally);
        QSignalSpy scheduled(folder, &Folder::scheduleRequested);
        for (const auto &path : qAsConst(report))
            folder->queueWatchedPath(path);
        // The same path reported twice is taken up once.
        folder->queueWatchedPath(root + QStringLiteral("back/b0.txt"));
        // Of 384 queued paths 342 are heard: the 40 unchanged files, the hidden one and the
        // duplicate are dropped. The queue is worked off from the event loop, hence the waiting.
        QTRY_COMPARE(heard.count(), expected.size());
        QStringList heardPaths;
        for (const auto &args : qAsConst(heard))
            heardPaths.append(args.at(0).toString());
        // The order in which paths are taken up is not part of what is promised, so both lists are
        // sorted before they are compared.
        heardPaths.sort();
        expected.sort();
        QCOMPARE(heardPaths, expected);
        // However many paths changed, the folder asks to be scheduled once.
        QTRY_COMPARE(scheduled.count(), 1);

        QVERIFY(sync(folder));
        QVERIFY(fx.remote().find(QStringLiteral("back/b299.txt")));
        QVERIFY(!fx.remote().find(QStringLiteral("back/.hidden")));
        QVERIFY(!fx.remote().find(QStringLiteral("gone/g0.txt")));
        QVERIFY(fx.remote().find(QStringLiteral("kept/k39.txt")));
    }

    // The sync folder replaced by another folder of the same name with
    // files in it: the watcher reports the root among the other folder's
    // files, in no particular order. Whether the root is still the folder
    // is looked at first: the folder is lost and takes up none of the
    // other folder's files (no journal look-up, no pin state, no run).
    void reportOfAReplacedRootTakesUpNothingBelowIt()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        const QString root = folder->path();
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        writeFile(root + QStringLiteral("a.txt"), "a", old);
        QVERIFY(sync(folder));

        // The folder moves away whole, journal included. The first file written below then brings
        // a new directory into being under the old name, which looks like the same folder by its
        // path alone.
        QVERIFY(QDir().rename(folder->cleanPath(), fx.dir.path() + QStringLiteral("/away")));
        QStringList report;
        for (int i = 0; i < 50; ++i) {
            const QString path = root + QStringLiteral("other%1.txt").arg(i);
            writeFile(path, "other", old);
            report.append(path);
        }
        // The root stands in the middle, after fifty files and before fifty more. Working strictly
        // through the list would take up the first fifty before noticing that the folder is
        // another one.
        report.append(folder->cleanPath());
        for (int i = 50; i < 100; ++i) {
            const QString path = root + QStringLiteral("other%1.txt").arg(i);
            writeFile(path, "other", old);
            report.append(path);
        }

        QSignalSpy heard(folder, &Folder::watchedFileChangedExternally);
        QSignalSpy scheduled(folder, &Folder::scheduleRequested);
        for (const auto &path : qAsConst(report))
            folder->queueWatchedPath(path);
        // Queuing decides nothing yet; the loss is found when the queue is worked off, which needs
        // the event loop on the next line.
        QVERIFY(!folder->isLocalRootLost());
        QTRY_VERIFY(folder->isLocalRootLost());
        // More of the other folder's files come while it is lost.
        folder->queueWatchedPath(root + QStringLiteral("other0.txt"));
        QVERIFY(folder->isLocalRootLost());
        // None of the files passed on and no run asked for, including those that stood before the
        // root in the report.
        QCOMPARE(heard.count(), 0);
        QCOMPARE(scheduled.count(), 0);
    }

    // Run in a process of its own with the free-space limit far above any
    // real disk (the limits are read once per process). A download that
    // would fill the disk waits for space: the folder is not synced, but
    // nothing failed, at the first run or at the next ones, and the text
    // about the low disk space still reaches the tray. Freeing space
    // changes nothing either side lists: the download is skipped until a
    // retry time, which its row names and which the folder keeps for the
    // run that brings it.
    void downloadWaitingForSpaceIsNoFailure()
    {
        // The limit has to be beyond the space of any disk, 2 to the power of 60 bytes here, or
        // the download would simply succeed. In an ordinary run of the tests this one is skipped.
        if (freeSpaceLimit() < qint64(1) << 60)
            QSKIP("needs FERNWOLD_FREE_SPACE_BYTES above the free space");
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("big.bin"), QByteArray(1000, 'b'));
        Folder *folder = fx.addFolder();
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        QSignalSpy trayErrors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        // The first pass tries the download and is turned down for lack of space; the second finds
        // the journal's entry and skips the file. Both must look the same to the user, as waiting
        // and not as failed.
        for (int run = 0; run < 2; ++run) {
            QVERIFY(sync(folder));
            QVERIFY(!QFile::exists(folder->path() + QStringLiteral("big.bin")));
            const SyncResult result = folder->syncResult();
            QVERIFY2(result.errorStrings().isEmpty(), qPrintable(result.errorStrings().join(QLatin1Char('\n'))));
            QCOMPARE(result.status(), SyncResult::Problem);
            QCOMPARE(result.numErrorItems(), 0);
            QCOMPARE(result.numWaitingItems(), 1);
            QCOMPARE(result.firstItemWaiting()->_file, QStringLiteral("big.bin"));
            QCOMPARE(folder->consecutiveFailingSyncs(), 0);
            const auto entry = folder->journalDb()->errorBlacklistEntry(QStringLiteral("big.bin"));
            QVERIFY(entry.isValid());
            // The folder's retry time is the end of the waiting period in the journal: last
            // attempt plus ignore duration. An attempt at 1000 with 60 seconds to wait gives 1060.
            QCOMPARE(folder->nextRetryTime(), entry._lastTryTime + entry._ignoreDuration);
            const QString row = result.firstItemWaiting()->_errorString;
            QVERIFY2(row.startsWith(QLatin1String("The download would reduce free local disk space below the limit")),
                qPrintable(row));
            // The remark about an earlier error belongs to the pass that skipped the file, so it
            // is missing at run 0 and present at run 1. The retry time at the end of the text is
            // in both.
            QCOMPARE(row.contains(QLatin1String("(skipped due to earlier error, trying again at ")), run > 0);
            // The first row says when as well as the rows of the skipped runs.
            const QString when = retryTimeText(entry._lastTryTime + entry._ignoreDuration);
            QVERIFY2(row.endsWith(QStringLiteral("trying again at %1)").arg(when)), qPrintable(row));
        }
        // Two channels with opposite expectations: no pop-up about failed files, but one message
        // about low disk space for each of the two runs.
        QCOMPARE(notices.count(), 0);
        QCOMPARE(trayErrors.count(), 2);
        for (const auto &error : qAsConst(trayErrors)) {
            QVERIFY2(error.at(1).toString().startsWith(QLatin1String("Disk space is low: ")), qPrintable(error.at(1).toString()));
            QCOMPARE(error.at(2).value<ErrorCategory>(), ErrorCategory::InsufficientLocalStorage);
        }
    }

    void fullLocalDiscoveryIntervalIsReadOnce()
    {
        // The interval is kept for the life of the process, so several sources cannot be tried in
        // one. The surrounding script sets this variable and the expected value; without it the
        // test is skipped.
        const QByteArray run = qgetenv("FOLDER_TEST_INTERVAL_RUN");
        if (run.isEmpty())
            QSKIP("runs in a process of its own");
        if (run == "setting") {
            ConfigFile cfg;
            // Written straight into the configuration file and flushed, since the value must be
            // there before the first call of fullLocalDiscoveryInterval() below, which is the one
            // that reads it.
            QSettings settings(cfg.configFile(), QSettings::IniFormat);
            settings.beginGroup(cfg.defaultConnection());
            settings.setValue(QStringLiteral("fullLocalDiscoveryInterval"), 4321);
            settings.sync();
        }
        const qint64 expected = qgetenv("EXPECTED_INTERVAL").toLongLong();
        QCOMPARE(qint64(Folder::fullLocalDiscoveryInterval().count()), expected);
        // Read once: later changes wait for the next start of the program.
        qputenv("FERNWOLD_FULL_LOCAL_DISCOVERY_INTERVAL", "777");
        QCOMPARE(qint64(Folder::fullLocalDiscoveryInterval().count()), expected);
    }

    // ---- sync-run log ---------------------------------------------------

    void runLogHasHeaderAndLines()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));

        const QString logFile = syncLogDir() + QStringLiteral("/Sync_sync.log");
        QCOMPARE(SyncRunFileLog::logFilePathFor(folder->path()), logFile);
        QStringList lines = readLines(logFile);
        // Six is the least for a run with one file: path, column names, start, propagation, the
        // item and the finish.
        QVERIFY(lines.size() >= 6);
        QCOMPARE(lines.at(0), folder->path());
        QCOMPARE(lines.at(1),
            QStringLiteral("# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | "
                           "errorString | http result code | other size | other modtime | X-Request-ID"));
        QVERIFY(lines.at(2).startsWith(QLatin1String("#=#=#=# Syncrun started ")));
        // The text before the time is 24 characters long, including the space after "started".
        // What remains must be an ISO date and nothing else, or it does not parse.
        QVERIFY(QDateTime::fromString(lines.at(2).mid(24), Qt::ISODate).isValid());
        QVERIFY(lines.at(3).startsWith(QLatin1String("#=#=#=#=# Propagation starts ")));
        QVERIFY(lines.at(3).contains(QLatin1String(" msec, total: ")));
        QVERIFY(lines.last().startsWith(QLatin1String("#=#=#=# Syncrun finished ")));

        QString itemLine;
        for (const QString &line : lines) {
            // Looked for between its separators, so that the name must fill a whole field and is
            // not found inside a longer one.
            if (line.contains(QLatin1String("|a.txt|")))
                itemLine = line;
        }
        const QStringList fields = itemLine.split(QLatin1Char('|'));
        QCOMPARE(fields.size(), 16); // fifteen fields, each followed by '|'
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(fields.at(0)).hasMatch());
        QCOMPARE(fields.at(1), QString());
        // Positions follow the column names in the second line, counted from 0: 3 is the
        // instruction, 4 the direction, 7 the size, 9 the status and 11 the HTTP code. The size is
        // 6 because the content is "server". Enumerations are written as their numbers.
        QCOMPARE(fields.at(3), QString::number(int(QUARN_INSTRUCTION_NEW)));
        QCOMPARE(fields.at(4), QString::number(int(SyncFileItem::Down)));
        QCOMPARE(fields.at(7), QStringLiteral("6"));
        QCOMPARE(fields.at(9), QString::number(int(SyncFileItem::Success)));
        QCOMPARE(fields.at(11), QStringLiteral("200"));

        // A new folder object for the same path (a restart) finds its file
        // again by the first line and appends, without a second header.
        const QString path = folder->path();
        // The first object has to be gone before the second opens the same path, as it would be
        // after a restart.
        fx.folders.clear();
        Folder *again = fx.addFolder();
        QCOMPARE(again->path(), path);
        QVERIFY(sync(again));
        lines = readLines(logFile);
        // One set of column names but two starts: the second run was added to the file. The
        // listing further down shows that no second file was made for it.
        QCOMPARE(lines.filter(QStringLiteral("# timestamp |")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("#=#=#=# Syncrun started ")).size(), 2);
        QCOMPARE(QDir(syncLogDir()).entryList(QDir::Files), QStringList{ QStringLiteral("Sync_sync.log") });
    }

    void runLogOfNamesakeFoldersAreApart()
    {
        QTemporaryDir tmp;
        // Three paths ending in the same name. The first takes "Sync_sync.log"; the second finds
        // that file belonging to another path and puts its parent's name in front, giving
        // "b_Sync_sync.log"; the third has no parent to borrow from. The owner is recognised by
        // the path in the first line.
        const QString first = tmp.path() + QStringLiteral("/a/Sync/");
        const QString second = tmp.path() + QStringLiteral("/b/Sync/");
        const QString third = QStringLiteral("/Sync/");
        for (const QString &p : { first, second, third }) {
            // A new object for each path, as each folder has its own. The paths need not exist,
            // since the log uses them as names alone.
            SyncRunFileLog log;
            log.start(p);
            log.finish();
        }
        QCOMPARE(readLines(syncLogDir() + QStringLiteral("/Sync_sync.log")).first(), first);
        QCOMPARE(readLines(syncLogDir() + QStringLiteral("/b_Sync_sync.log")).first(), second);
        // The path used up: prefixes of empty parts, then "_1".
        const QString thirdFile = SyncRunFileLog::logFilePathFor(third);
        QCOMPARE(readLines(thirdFile).first(), third);
        QCOMPARE(QDir(syncLogDir()).entryList(QDir::Files).size(), 3);
        // Asked again now that the others exist: the first path still leads to its own file.
        QCOMPARE(SyncRunFileLog::logFilePathFor(first), syncLogDir() + QStringLiteral("/Sync_sync.log"));
    }

    void runLogRotatesPastTenMegabytes()
    {
        const QString folderPath = QStringLiteral("/srv/Photos/");
        const QString logFile = syncLogDir() + QStringLiteral("/Photos_sync.log");
        QDir().mkpath(syncLogDir());
        // A rotated file from before is already there, so the rotation has to replace it. The size
        // check further down tells the two apart.
        writeFile(logFile + QStringLiteral(".1"), "older generation");
        {
            QFile f(logFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(folderPath.toUtf8() + '\n');
            // Fills the file to one byte above the limit. The path line is 13 bytes with its line
            // break, so rotationSize - 12 bytes are added, making rotationSize + 1. The path has
            // to stand first, or the log would not be taken for this folder's.
            f.write(QByteArray(SyncRunFileLog::rotationSize + 1 - f.size(), 'x'));
        }
        QCOMPARE(QFileInfo(logFile).size(), SyncRunFileLog::rotationSize + 1);

        SyncRunFileLog log;
        log.start(folderPath);
        log.finish();
        QCOMPARE(QFileInfo(logFile + QStringLiteral(".1")).size(), SyncRunFileLog::rotationSize + 1);
        const QStringList lines = readLines(logFile);
        // A new file with its own two header lines, then the start and the finish; nothing of the
        // large one is carried over.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), folderPath);
        QVERIFY(lines.at(1).startsWith(QLatin1String("# timestamp")));

        // Exactly at the limit nothing moves.
        SyncRunFileLog again;
        again.start(folderPath);
        again.finish();
        // The four lines from before and another start and finish. A file below the limit is
        // appended to and gets no second header.
        QCOMPARE(readLines(logFile).size(), 6);
    }

    void runLogItemLines_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QByteArray>("stamp");
        // Time, duration and name. The duration is empty in these rows, which is why two
        // separators stand together.
        QTest::addColumn<QString>("expected"); // the first three fields; empty: no line

        QTest::newRow("rename") << int(QUARN_INSTRUCTION_RENAME) << int(SyncFileItem::Up) << QByteArray("x")
                                << QStringLiteral("x||old.txt -> new.txt");
        // A stamp in the usual HTTP form is cut down to its time of day. One too short for that,
        // as in the next row, is written as it is.
        QTest::newRow("http date") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::Down)
                                   << QByteArray("Sat, 12 Dec 2026 23:15:21 GMT") << QStringLiteral("23:15:21||new.txt");
        QTest::newRow("short stamp") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::Down) << QByteArray("123456")
                                     << QStringLiteral("123456||new.txt");
        // An item without a direction, or one that is ignored, moved nothing and gets no line.
        QTest::newRow("discovery only") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::None) << QByteArray() << QStringLiteral("");
        QTest::newRow("ignored") << int(QUARN_INSTRUCTION_IGNORE) << int(SyncFileItem::Up) << QByteArray() << QStringLiteral("");
    }

    void runLogItemLines()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(QByteArray, stamp);
        QFETCH(QString, expected);

        SyncFileItem item;
        item._file = QStringLiteral("old.txt");
        // Set in all rows, though only one is a rename. The others must then show the new name
        // alone, while the rename shows both with an arrow between.
        item._renameTarget = QStringLiteral("new.txt");
        item._instruction = SyncInstructions(instruction);
        item._direction = SyncFileItem::Direction(direction);
        item._responseTimestamp = stamp;

        const QString folderPath = QStringLiteral("/srv/Items/");
        SyncRunFileLog log;
        log.start(folderPath);
        log.logItem(item);
        log.finish();
        const QStringList lines = readLines(SyncRunFileLog::logFilePathFor(folderPath));
        if (expected.isEmpty()) {
            // Two header lines, the start and the finish. With an item there is a fifth line, at
            // index 3, directly after the start because nothing here writes a propagation line.
            // The counts hold since init() removed the file of the row before.
            QCOMPARE(lines.size(), 4);
        } else {
            QCOMPARE(lines.size(), 5);
            // The separator is added so that the name must end there and not merely begin as
            // expected.
            QVERIFY2(lines.at(3).startsWith(expected + QLatin1Char('|')), qPrintable(lines.at(3)));
        }
    }

    // ---- notices and selective-sync lists -------------------------------

    void noticesSummariseTheRun()
    {
        FolderFixture fx;
        for (const char *name : { "a.txt", "b.txt", "c.txt", "d.txt" })
            fx.remote().putFile(QString::fromLatin1(name), "server");
        // Three of the four files fail, so the notice names one and counts 2 others. The fourth
        // shows that a success in the same run is not counted with them.
        fx.server->addFault(rule(QStringLiteral("GET .*/[abc].txt status=500")));
        Folder *folder = fx.addFolder();
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.first().at(0).toString(), QStringLiteral("Sync Activity"));
        const QString text = notices.first().at(1).toString();
        QVERIFY2(text.endsWith(QLatin1String(" and 2 other file(s) could not be synced due to errors. See the log for details.")),
            qPrintable(text));
        QVERIFY(text.startsWith(QLatin1String("a.txt")));

        // Only new, changed or removed files: no notice.
        notices.clear();
        fx.server->clearFaults();
        folder->slotWipeErrorBlacklist();
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 0);

        // One conflict: the single-conflict text, and nothing else.
        writeFile(folder->path() + QStringLiteral("d.txt"), "local edit");
        fx.remote().putFile(QStringLiteral("d.txt"), "server edit");
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.first().at(1).toString(), QStringLiteral("d.txt has a sync conflict. Please check the conflict file!"));
    }

    // A file that keeps failing fails again at every retry: the notice of
    // it pops up once, not at every run, until the file syncs.
    void errorNoticePopsUpOnceUntilARunEndsClean()
    {
        FolderFixture fx;
        for (const char *name : { "a.txt", "b.txt" })
            fx.remote().putFile(QString::fromLatin1(name), "server");
        fx.server->addFault(rule(QStringLiteral("GET .*/[ab].txt status=500")));
        Folder *folder = fx.addFolder();
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        for (int run = 0; run < 3; ++run) {
            // Makes the two files due again. Without it the second and third runs would skip them
            // and there would be no repeated failure to keep quiet about.
            folder->slotWipeErrorBlacklist();
            QVERIFY(sync(folder));
            // Each run still counts its failures.
            QCOMPARE(folder->syncResult().numErrorItems(), 2);
        }
        QCOMPARE(notices.count(), 1);
        QVERIFY2(notices.first().at(1).toString().endsWith(QLatin1String(" and 1 other file(s) could not be synced due to errors. See the log for details.")),
            qPrintable(notices.first().at(1).toString()));

        // A run with nothing failed ends the repeat: a later failure is told.
        fx.server->clearFaults();
        folder->slotWipeErrorBlacklist();
        // The run without failures is what makes the folder forget which files it has told of;
        // clearing the server's faults alone does not.
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().numErrorItems(), 0);
        QCOMPARE(notices.count(), 1);
        fx.remote().putFile(QStringLiteral("c.txt"), "server");
        fx.server->addFault(rule(QStringLiteral("GET .*/c.txt status=500")));
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 2);
        QVERIFY2(notices.last().at(1).toString().startsWith(QLatin1String("c.txt could not be synced due to an error.")),
            qPrintable(notices.last().at(1).toString()));

        // A file told of before that has synced since is news again when it
        // fails once more, even while another file still fails.
        QVERIFY(fx.remote().putFile(QStringLiteral("a.txt"), "changed on the server"));
        fx.server->addFault(rule(QStringLiteral("GET .*/a.txt status=500")));
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 3);
        QVERIFY2(notices.last().at(1).toString().startsWith(QLatin1String("a.txt could not be synced due to an error.")),
            qPrintable(notices.last().at(1).toString()));
    }

    // A refused transfer is retried, and skipped as waiting for its retry in
    // the runs between: neither its failure at each retry nor a run that
    // only skipped it makes a new notice. A file that fails for the first
    // time does. An upload takes several ways: a small one goes in one
    // request of many files first and alone after that one failed, a big
    // one in chunks that are put together at the end.
    void errorNoticeComesOnlyForANewFailure_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("chunkSize");
        QTest::addColumn<QStringList>("faults");
        // The request that shows an attempt has reached the server. For a chunked upload this is
        // the closing MOVE, whose path ends in "/.file" and not in the file's own name.
        QTest::addColumn<QByteArray>("attemptMethod");
        QTest::addColumn<QString>("attemptPath");

        const QStringList refusedPut{QStringLiteral("PUT .*/[ab].txt status=500")};
        QTest::newRow("download") << false << false << 6 << QByteArray() << QStringList{QStringLiteral("GET .*/[ab].txt status=500")}
                                  << QByteArray("GET") << QStringLiteral("/a.txt");
        QTest::newRow("single upload") << true << false << 6 << QByteArray() << refusedPut << QByteArray("PUT")
                                       << QStringLiteral("/a.txt");
        // Both ways are refused, the request for many files and the single PUT. The second attempt
        // differs from the first but is the same failure for the user, so it must not bring
        // another notice.
        QTest::newRow("upload of many files, then single")
            << true << true << 6 << QByteArray() << (QStringList(refusedPut) << QStringLiteral("POST /remote.php/dav/bulk status=500"))
            << QByteArray("PUT") << QStringLiteral("/a.txt");
        // 3000 bytes against a chunk size of 1000 forces the upload into chunks. They are
        // accepted, and only the step that puts them together is refused.
        QTest::newRow("chunked upload") << true << false << 3000 << QByteArray("1000")
                                        << QStringList{QStringLiteral("MOVE .*/\\.file status=500")} << QByteArray("MOVE")
                                        << QStringLiteral("/.file");
    }

    void errorNoticeComesOnlyForANewFailure()
    {
        QFETCH(bool, upload);
        QFETCH(bool, bulk);
        QFETCH(int, size);
        QFETCH(QByteArray, chunkSize);
        QFETCH(QStringList, faults);
        QFETCH(QByteArray, attemptMethod);
        QFETCH(QString, attemptPath);

        const QByteArray oldChunkSize = qgetenv("FERNWOLD_CHUNK_SIZE");
        // Put back on any way out of the test, since the environment outlasts the row. A variable
        // that was not set before is removed again instead of being left empty.
        const auto restoreChunkSize = qScopeGuard([&oldChunkSize] {
            if (oldChunkSize.isEmpty())
                qunsetenv("FERNWOLD_CHUNK_SIZE");
            else
                qputenv("FERNWOLD_CHUNK_SIZE", oldChunkSize);
        });
        if (!chunkSize.isEmpty())
            qputenv("FERNWOLD_CHUNK_SIZE", chunkSize);

        FolderFixture fx;
        // Set in every row, also when the way is not wanted, so that no row depends on what the
        // test server offers by itself. The account is given the merged capabilities before the
        // folder runs.
        fx.server->mergeCapabilities(QJsonObject{{QStringLiteral("dav"), QJsonObject{{QStringLiteral("bulkupload"), bulk ? QStringLiteral("1.0") : QString()}}}});
        fx.account->setCapabilities(capabilitiesOf(*fx.server));
        for (const QString &fault : faults)
            fx.server->addFault(rule(fault));
        Folder *folder = fx.addFolder();
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        const QByteArray content(size, 'x');
        // Puts the file on the side where its transfer begins, so the same steps serve uploads and
        // downloads.
        const auto makeFile = [&](const QString &name) {
            if (upload)
                writeFile(folder->path() + name, content);
            else
                fx.remote().putFile(name, content);
        };
        SyncJournalDb &journal = *folder->journalDb();
        // Moves the last attempt back until the waiting time is over, instead of waiting for real.
        // A file tried at 1000 with 60 seconds to wait is set to 939 and was due at 999. Unlike
        // wiping the list, this keeps the entry, so the next run sees a retry and not a first
        // attempt.
        const auto retryNow = [&journal](const QString &file) {
            auto entry = journal.errorBlacklistEntry(file);
            QVERIFY(entry.isValid());
            entry._lastTryTime -= entry._ignoreDuration + 1;
            journal.setErrorBlacklistEntry(entry);
        };

        makeFile(QStringLiteral("a.txt"));
        for (int retry = 0; retry < 3; ++retry) {
            // Tried, and refused, perhaps in more than one way, until a run
            // skips it: waiting for its retry, not an error, not synced.
            bool skipped = false;
            SyncResult result;
            // Up to three runs, because an upload may be refused in one way first and in the other
            // afterwards before it is left waiting. A run without error items is the one that
            // skipped the file.
            for (int run = 0; run < 3 && !skipped; ++run) {
                QVERIFY(sync(folder, &result));
                QVERIFY(result.foundFilesNotSynced());
                skipped = result.numErrorItems() == 0;
            }
            QVERIFY(skipped);
            QVERIFY(result.hasWaitingItems());
            retryNow(QStringLiteral("a.txt"));
            // QVERIFY inside the lambda above leaves the lambda alone, so a failure there has to
            // be looked for here to end the test.
            if (QTest::currentTestFailed())
                return;
        }
        if (upload)
            QVERIFY(!fx.remote().find(QStringLiteral("a.txt")));
        else
            QVERIFY(!QFile::exists(folder->path() + QStringLiteral("a.txt")));
        // Each retry reached the server.
        QVERIFY(countRequests(*fx.server, attemptMethod, attemptPath) >= 3);
        QCOMPARE(notices.count(), 1);
        QVERIFY2(notices.first().at(1).toString().startsWith(QLatin1String("a.txt could not be synced due to an error.")),
            qPrintable(notices.first().at(1).toString()));

        // Something new fails: told, and only that.
        makeFile(QStringLiteral("b.txt"));
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 2);
        QVERIFY2(notices.last().at(1).toString().startsWith(QLatin1String("b.txt could not be synced due to an error.")),
            qPrintable(notices.last().at(1).toString()));
    }

    void conflictNoticeNamesTheOtherFiles_data()
    {
        QTest::addColumn<int>("conflicts");
        QTest::addColumn<QString>("tail");
        // The number in the text leaves out the file that is named: two conflicts give 1 other
        // file, three give 2 other files.
        QTest::newRow("two") << 2 << QStringLiteral(" and 1 other file have sync conflicts.");
        QTest::newRow("three") << 3 << QStringLiteral(" and 2 other files have sync conflicts.");
    }

    void conflictNoticeNamesTheOtherFiles()
    {
        QFETCH(int, conflicts);
        QFETCH(QString, tail);

        FolderFixture fx;
        Folder *folder = fx.addFolder();
        // An empty run first. The files made afterwards are unknown to the journal and differ on
        // the two sides, which makes each a conflict.
        QVERIFY(sync(folder));
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        for (int i = 0; i < conflicts; ++i) {
            const QString name = QStringLiteral("c%1.txt").arg(i);
            writeFile(folder->path() + name, "local edit");
            fx.remote().putFile(name, "server edit");
        }
        QVERIFY(sync(folder));
        QCOMPARE(notices.count(), 1);
        const QString text = notices.first().at(1).toString();
        // Which of the conflicts is named is left open; each of the names begins with "c".
        QVERIFY2(text.startsWith(QLatin1String("c")) && text.endsWith(tail), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("has and")), qPrintable(text));
    }

    // No large folder is needed: the test emits the engine's signal itself and looks at what the
    // folder writes to the three selective-sync lists and what it announces.
    void newBigFolderWaitsForTheUser()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        SyncJournalDb &journal = *folder->journalDb();
        journal.setSelectiveSyncList(SyncJournalDb::WhiteList, { QStringLiteral("allowed/") });
        QSignalSpy discovered(folder, &Folder::newBigFolderDiscovered);
        QSignalSpy notices(Logger::instance(), &Logger::optionalGuiLog);
        bool ok = false;

        // Reported by two runs: listed once, announced each time.
        for (int i = 0; i < 2; ++i)
            emit folder->syncEngine().newBigFolder(QStringLiteral("big"), false);
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList{ QStringLiteral("big/") });
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok), QStringList{ QStringLiteral("big/") });
        QCOMPARE(discovered.count(), 1);
        // The name comes in without a slash and is stored with one, as the lists expect; the text
        // shown to the user has none. A name that already ends in a slash, like the one used
        // further down, does not get another.
        QCOMPARE(discovered.first().first().toString(), QStringLiteral("big/"));
        QCOMPARE(notices.count(), 2);
        QVERIFY(notices.first().at(1).toString().startsWith(QLatin1String("A new folder larger than ")));
        QVERIFY(notices.first().at(1).toString().contains(QLatin1String(" MB has been added: big.\n")));
        QCOMPARE(notices.first().at(0).toString(), Theme::instance()->appNameGUI());

        // Allowed already: not black-listed, but still undecided.
        emit folder->syncEngine().newBigFolder(QStringLiteral("allowed/"), true);
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList{ QStringLiteral("big/") });
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok),
            (QStringList{ QStringLiteral("big/"), QStringLiteral("allowed/") }));
        QCOMPARE(notices.last().at(1).toString(),
            QStringLiteral("A folder from an external storage has been added.\n"
                           "Please go in the settings to select it if you wish to download it."));
    }

    void encryptedFoldersAreBlockListed()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        SyncJournalDb &journal = *folder->journalDb();
        // Writes journal entries without any files on disk: the encrypted folders are found from
        // the records alone.
        auto addRecord = [&journal](const QString &path, bool dir, bool encrypted) {
            SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._type = dir ? ItemTypeDirectory : ItemTypeFile;
            rec._etag = "e";
            rec._fileId = path.toUtf8();
            rec._modtime = 1;
            rec._encryptionStatus = encrypted ? EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2
                                              : EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
            QVERIFY(journal.setFileRecord(rec));
        };
        addRecord(QStringLiteral("a"), true, true);
        addRecord(QStringLiteral("a/b"), true, true);
        addRecord(QStringLiteral("a/b/f"), false, true);
        addRecord(QStringLiteral("plain"), true, false);
        addRecord(QStringLiteral("plain/sec"), true, true);
        journal.setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("old/") });
        journal.setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("undecided/") });

        folder->removeLocalE2eFiles();
        bool ok = false;
        // Of the records, "a" and "plain/sec" end up on the list. "a/b" and the file in it are
        // covered by "a/", and "plain" is not encrypted itself. What was listed before stays, and
        // the result is sorted.
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok),
            (QStringList{ QStringLiteral("a/"), QStringLiteral("old/"), QStringLiteral("plain/sec/") }));
        const QStringList restore{ QStringLiteral("a/"), QStringLiteral("plain/sec/") };
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::E2eeRestoreList, &ok), restore);
        // The undecided list is emptied, while the restore list holds just what this call added
        // and not the older "old/" entry.
        QVERIFY(journal.getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok).isEmpty());
        QCOMPARE(fx.folderMan->scheduleQueue(), QList<Folder *>{ folder });
        QVERIFY(QFileInfo::exists(folder->path())); // nothing local is removed

        // Again: no changes, nothing scheduled, and the restore list stays.
        fx.replaceManager();
        folder->removeLocalE2eFiles();
        QVERIFY(fx.folderMan->scheduleQueue().isEmpty());
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::E2eeRestoreList, &ok), restore);
    }

    void resolvedCaseClashCopyGoes()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        writeFile(folder->path() + QStringLiteral("Doc (case clash 1).txt"), "copy");
        // Lies beside the sync folder in the temporary directory, exactly where "../outside.txt"
        // leads. It has to exist for its survival to mean anything.
        writeFile(fx.dir.path() + QStringLiteral("/outside.txt"), "keep");
        folder->acceptCaseClashConflictFileName(QStringLiteral("Doc (case clash 1).txt"));
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("Doc (case clash 1).txt")));
        // A path leaving the folder removes nothing.
        folder->acceptCaseClashConflictFileName(QStringLiteral("../outside.txt"));
        QVERIFY(QFileInfo::exists(fx.dir.path() + QStringLiteral("/outside.txt")));
    }

    void staleDownloadsAreDiscarded()
    {
        FolderFixture fx;
        Folder *folder = fx.addFolder();
        writeFile(folder->path() + QStringLiteral(".a.txt.~1234"), "partial");
        writeFile(fx.dir.path() + QStringLiteral("/outside"), "keep");
        SyncJournalDb::DownloadInfo info;
        info._valid = true;
        info._etag = "e";
        info._tmpfile = QStringLiteral(".a.txt.~1234");
        folder->journalDb()->setDownloadInfo(QStringLiteral("a.txt"), info);
        // A record naming a file outside the folder removes nothing there.
        info._tmpfile = QStringLiteral("../outside");
        folder->journalDb()->setDownloadInfo(QStringLiteral("b.txt"), info);
        QCOMPARE(folder->downloadInfoCount(), 2);

        // The number returned is that of the discarded records, not of deleted files: 2 here,
        // although one file is deleted.
        QCOMPARE(folder->slotDiscardDownloadProgress(), 2);
        QCOMPARE(folder->downloadInfoCount(), 0);
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral(".a.txt.~1234")));
        QCOMPARE(readFile(fx.dir.path() + QStringLiteral("/outside")), QByteArray("keep"));
    }

    void wipeForRemovalTakesOnlyTheJournal()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        // Read before the wipe, which removes the file. The two checks below make sure there is
        // something to lose, since a missing file afterwards would prove little otherwise.
        const QString db = folder->journalDb()->databaseFilePath();
        QVERIFY2(QFileInfo::exists(db), qPrintable(db + QLatin1Char(' ') + folder->path() + QLatin1Char(' ') + fx.dir.path()));
        QVERIFY2(QFileInfo::exists(folder->path() + QStringLiteral("a.txt")), qPrintable(db + QLatin1Char(' ') + folder->path() + QLatin1Char(' ') + fx.dir.path()));
        folder->wipeForRemoval();
        QVERIFY(!QFileInfo::exists(db));
        // The database keeps its recent changes and shared state in two companion files. One left
        // behind could be picked up by a new journal under the same name.
        QVERIFY(!QFileInfo::exists(db + QStringLiteral("-wal")));
        QVERIFY(!QFileInfo::exists(db + QStringLiteral("-shm")));
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("server"));

        // A removed folder does not run again.
        QSignalSpy started(folder, &Folder::syncStarted);
        // Refused without a start signal. A run would open the journal and so create it again,
        // which the last check rules out.
        folder->startSync();
        QCOMPARE(started.count(), 0);
        QVERIFY(!QFileInfo::exists(db));
    }

    void wipeWhileRunningLeavesNoJournalBehind()
    {
        FolderFixture fx;
        for (int i = 0; i < 12; ++i)
            fx.remote().putFile(QStringLiteral("f%1.txt").arg(i), QByteArray(1000, 'x'));
        fx.server->addFault(rule(QStringLiteral("GET .* delay=200")));
        Folder *folder = fx.addFolder();
        // Kept from before the removal, as in the test above, because the checks at the end are
        // about this path.
        const QString db = folder->journalDb()->databaseFilePath();
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        QTRY_VERIFY(folder->syncResult().status() == SyncResult::SyncRunning);

        // As the manager removes a folder: terminate, pause, wipe.
        folder->slotTerminateSync();
        folder->setSyncPaused(true);
        // Called while the stopped run is still winding down. The journal has to stay gone
        // although that run still has work to put away, so the files are looked for only after it
        // has ended.
        folder->wipeForRemoval();
        QVERIFY(finished.wait(30000));
        QTRY_VERIFY(!folder->isBusy());
        // Nothing of the run wrote the journal back.
        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
            QVERIFY2(!QFileInfo::exists(db + suffix), qPrintable(db + suffix));
    }

    // ---- the sync folder moved or relinked while the program runs --------

    // The journal goes during a run, as when the folder is moved to another
    // disk (copied, then removed here): the run stops, the folder says what
    // happened, and no new journal is made where it was, so nothing (not
    // even the unticked folder) comes down there. The journal put back, the
    // folder resumes by itself and keeps its selective-sync list.
    void journalGoneDuringARunStopsTheFolder()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        fx.remote().putFile(QStringLiteral("unticked/u.txt"), "not wanted");
        Folder *folder = fx.addFolder();
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("unticked/") });
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("unticked")));

        for (int i = 0; i < 20; ++i)
            fx.remote().putFile(QStringLiteral("f%1.txt").arg(i), QByteArray(1000, 'x'));
        fx.server->addFault(rule(QStringLiteral("GET .* delay=200")));
        QSignalSpy finished(folder, &Folder::syncFinished);
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        folder->prepareToSync();
        folder->startSync();
        // The journal is taken away in the middle of the transfers, when results are due to be
        // written to it. The delay on each download keeps the run from ending before that.
        QTRY_VERIFY(countRequests(*fx.server, "GET", QStringLiteral(".txt")) > 0);

        // Moved away with its companions, as a whole.
        const QString db = folder->journalDb()->databaseFilePath();
        const QString away = fx.dir.path() + QStringLiteral("/away");
        QVERIFY(QDir().mkpath(away));
        // Moved together because recent changes may still be in the companion files; the main file
        // alone could come back without them, and with it an older state of the lists.
        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            if (QFileInfo::exists(db + suffix))
                QVERIFY(QFile::rename(db + suffix, away + QStringLiteral("/db") + suffix));
        }
        QVERIFY(finished.wait(30000));
        QTRY_VERIFY(!folder->isBusy());

        // The folder itself is still in place: the message names the journal.
        const QString lostText = QStringLiteral("the journal of the sync folder was removed");
        QVERIFY(folder->isLocalRootLost());
        QVERIFY(!folder->canSync());
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QVERIFY2(folder->syncResult().errorString().contains(lostText), qPrintable(folder->syncResult().errorString()));
        // The dispatcher carries messages from every folder, and this run may give several, so one
        // with this alias and this text is searched for.
        QVERIFY(std::any_of(errors.begin(), errors.end(), [&](const QList<QVariant> &args) {
            return args.at(0).toString() == folder->alias() && args.at(1).toString().contains(lostText);
        }));
        QVERIFY(!QFileInfo::exists(db));

        // Nothing more comes down, the unticked folder least of all, even
        // when a run is started.
        const int gets = countRequests(*fx.server, "GET", QStringLiteral(".txt"));
        // A run started on a lost folder still ends in the normal way, with an error and without a
        // download, so it can be waited for.
        QVERIFY(sync(folder));
        QCOMPARE(countRequests(*fx.server, "GET", QStringLiteral(".txt")), gets);
        QVERIFY(!QFileInfo::exists(db));
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("unticked")));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);

        // Back in its place: the folder resumes by itself.
        QSignalSpy scheduled(folder, &Folder::scheduleRequested);
        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            if (QFileInfo::exists(away + QStringLiteral("/db") + suffix))
                QVERIFY(QFile::rename(away + QStringLiteral("/db") + suffix, db + suffix));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isLocalRootLost(), 10000);
        QVERIFY(folder->canSync());
        // One request to run, made by the folder itself; the manager starts nothing here, so the
        // test runs it below.
        QCOMPARE(scheduled.count(), 1);
        fx.server->clearFaults();
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QCOMPARE(QDir(folder->path()).entryList({ QStringLiteral("f*.txt") }, QDir::Files).size(), 20);
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("unticked")));
        bool ok = false;
        // The list lives in the journal. Finding it again shows that the old journal was taken up
        // and not a new one made, and it is what still keeps the unticked folder away.
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok),
            QStringList{ QStringLiteral("unticked/") });
    }

    // The user resumes a folder whose journal is gone: a new journal is
    // made and the folder syncs there anew.
    void resumingALostFolderStartsItAnew()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        const QString db = folder->journalDb()->databaseFilePath();
        // Closed before it is removed, so that the file is not deleted under an open database.
        folder->journalDb()->close();
        QVERIFY(QFile::remove(db));
        // The loss is noticed by this run. It returns true because it ended, and it must not have
        // made a new journal on the way.
        QVERIFY(sync(folder));
        QVERIFY(folder->isLocalRootLost());
        QVERIFY(!QFileInfo::exists(db));

        folder->setSyncPaused(true);
        QVERIFY(folder->isLocalRootLost());
        // Pausing alone changes nothing about the loss. Resuming is taken as the user's decision
        // to go on here, and that is what allows a new journal at the old place.
        folder->setSyncPaused(false);
        QVERIFY(!folder->isLocalRootLost());
        QVERIFY(folder->canSync());
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QVERIFY(QFileInfo::exists(db));
    }

    // A sync folder reached through a link: the link goes, the folder is
    // gone for the program and says so; then the link is replaced by the
    // folder itself, or put back. The configured path is resolved again:
    // the folder resumes by itself, and a file written meanwhile goes up.
    void linkedSyncFolderRelinked_data()
    {
        QTest::addColumn<bool>("folderInTheLinksPlace"); // else the link is put back
        QTest::newRow("the folder moved into the link's place") << true;
        QTest::newRow("the link put back") << false;
    }

    void linkedSyncFolderRelinked()
    {
        QFETCH(bool, folderInTheLinksPlace);
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "server");
        const QString real = fx.dir.path() + QStringLiteral("/disk/Sync");
        const QString link = fx.dir.path() + QStringLiteral("/Sync");
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, link));
        Folder *folder = fx.addFolder(QStringLiteral("Sync"), link);
        // Taken after the directory was made, as the canonical path of something missing is empty.
        // The folder works with the resolved path and not with the link it was given.
        const QString realCanonical = QDir(real).canonicalPath() + QLatin1Char('/');
        QCOMPARE(folder->path(), realCanonical);
        QVERIFY(sync(folder));
        QCOMPARE(readFile(real + QStringLiteral("/a.txt")), QByteArray("server"));

        // Removes the link and leaves the directory behind it as it was. The folder's resolved
        // path still exists, so the loss can be noticed only by looking at the configured path.
        QVERIFY(QFile::remove(link));
        QVERIFY(sync(folder));
        QVERIFY(folder->isLocalRootLost());
        QVERIFY(folder->syncResult().errorString().contains(QStringLiteral("the sync folder was moved or removed")));

        QSignalSpy scheduled(folder, &Folder::scheduleRequested);
        // The two ways to make the configured path good again. With the rename the resolved path
        // changes and the folder has to take over the new one; with the link it stays the same.
        if (folderInTheLinksPlace)
            QVERIFY(QDir().rename(real, link));
        else
            QVERIFY(QFile::link(real, link));
        // Written through the configured path, which leads to the same directory in both rows.
        writeFile(link + QStringLiteral("/meanwhile.txt"), "written meanwhile");

        QTRY_VERIFY_WITH_TIMEOUT(!folder->isLocalRootLost(), 10000);
        QCOMPARE(scheduled.count(), 1);
        QVERIFY(sync(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QCOMPARE(folder->path(), folderInTheLinksPlace ? QDir(link).canonicalPath() + QLatin1Char('/') : realCanonical);
        QCOMPARE(fx.remote().readFile(QStringLiteral("meanwhile.txt")), QByteArray("written meanwhile"));
        QCOMPARE(readFile(link + QStringLiteral("/a.txt")), QByteArray("server"));
    }

    // ---- the remove-all question (a real dialog) ------------------------

    void removeAllQuestion_data()
    {
        // The side decides how the question is worded and which way the deletion would travel. The
        // third column shows whether the folder gets its earlier pause state back after the
        // answer.
        QTest::addColumn<QString>("side"); // where everything was deleted
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("pausedBefore");

        QTest::newRow("local, keep") << QStringLiteral("local") << QStringLiteral("Keep files") << false;
        QTest::newRow("local, remove") << QStringLiteral("local") << QStringLiteral("Remove all files") << false;
        QTest::newRow("local, keep, paused") << QStringLiteral("local") << QStringLiteral("Keep files") << true;
        QTest::newRow("server, keep") << QStringLiteral("server") << QStringLiteral("Keep files") << false;
        QTest::newRow("server, remove") << QStringLiteral("server") << QStringLiteral("Remove all files") << false;
    }

    void removeAllQuestion()
    {
        QFETCH(QString, side);
        QFETCH(QString, answer);
        QFETCH(bool, pausedBefore);

        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "A");
        fx.remote().putFile(QStringLiteral("b.txt"), "B");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("A"));

        if (side == QLatin1String("local")) {
            QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
            QVERIFY(QFile::remove(folder->path() + QStringLiteral("b.txt")));
        } else {
            QString error;
            QVERIFY(fx.remote().remove(fx.remote().find(QStringLiteral("a.txt")), &error));
            QVERIFY(fx.remote().remove(fx.remote().find(QStringLiteral("b.txt")), &error));
        }
        // Set before the start, and the run still takes place: a pause keeps the scheduler away
        // but not a direct start.
        folder->setSyncPaused(pausedBefore);

        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        // The question opens in the course of the run, which then waits for an answer, so the
        // event loop is kept going until the box is there.
        QTRY_VERIFY_WITH_TIMEOUT(openQuestion(), 30000);
        QMessageBox *box = openQuestion();
        // A click is delivered reliably only to a window that is on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(box));
        const QString expectedStart = side == QLatin1String("local")
            ? QStringLiteral("All the files in your local sync folder \"%1\" were deleted.")
            : QStringLiteral("All files in the sync folder \"%1\" folder were deleted on the server.");
        QVERIFY2(box->text().startsWith(expectedStart.arg(folder->shortGuiLocalPath())), qPrintable(box->text()));
        QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
        // No other run may start while the question is open.
        QVERIFY(folder->syncPaused());
        QVERIFY(!folder->canSync());

        QPushButton *button = buttonOf(box, answer);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        QTRY_VERIFY(!openQuestion());
        // The pause that came with the question is lifted again, unless the folder was paused
        // before it.
        QCOMPARE(folder->syncPaused(), pausedBefore);

        const bool keep = answer == QLatin1String("Keep files");
        SyncJournalFileRecord rec;
        // The call succeeds also when there is no such record; whether one was found shows in the
        // record's own validity, which the branch below looks at.
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("a.txt"), &rec));
        if (keep) {
            // The run acted on nothing: no success, the folder waits for the
            // next run.
            QCOMPARE(finished.first().first().value<SyncResult>().status(),
                pausedBefore ? SyncResult::Paused : SyncResult::NotYetStarted);
            // Compared afresh with the server by the next run.
            QVERIFY(!rec.isValid());
            // The next run is queued right away, except for a folder that was paused by the user,
            // where it waits for the resume below.
            QCOMPARE(fx.folderMan->scheduleQueue().isEmpty(), pausedBefore);
            folder->setSyncPaused(false);
            QVERIFY(sync(folder));
            // Covers both directions: if the local files were deleted, a.txt comes down again; if
            // the server's were, b.txt goes up again. In either case both files are back on both
            // sides.
            QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("A"));
            QCOMPARE(fx.remote().readFile(QStringLiteral("b.txt")), QByteArray("B"));
        } else if (side == QLatin1String("local")) {
            // The answer lets the deletion through to the other side: local deletions reach the
            // server, and in the last branch the server's reach the disk.
            QVERIFY(!fx.remote().find(QStringLiteral("a.txt")));
            QVERIFY(!fx.remote().find(QStringLiteral("b.txt")));
        } else {
            QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("a.txt")));
            QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("b.txt")));
        }
    }

    void removeAllQuestionGoesWithItsFolder()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "A");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
        folder->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(openQuestion(), 30000);
        // A guarded pointer turns null when the box is deleted, so it can be asked about
        // afterwards without touching a deleted object.
        QPointer<QMessageBox> box = openQuestion();

        // Deletes the folder while its run waits for an answer. The question must go with it, and
        // going without an answer must not count as agreement.
        fx.folders.clear();
        QTRY_VERIFY(!box);
        // Nothing was deleted on either side.
        QCOMPARE(fx.remote().readFile(QStringLiteral("a.txt")), QByteArray("A"));
    }

    void removeAllWithoutConfirmationAsksNothing()
    {
        FolderFixture fx;
        fx.remote().putFile(QStringLiteral("a.txt"), "A");
        Folder *folder = fx.addFolder();
        QVERIFY(sync(folder));
        // Changed after the first run and seen by the second, so the setting is read anew for each
        // run. init() turns it on again.
        ConfigFile().setPromptDeleteFiles(false);
        QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
        QSignalSpy paused(folder, &Folder::syncPausedChanged);
        QVERIFY(sync(folder));
        QVERIFY(!openQuestion());
        // Asking is what pauses a folder for the time of the question, so no change of the pause
        // state shows that the question did not come up and vanish unseen.
        QCOMPARE(paused.count(), 0);
        QVERIFY(!fx.remote().find(QStringLiteral("a.txt")));
    }
};

// Supplies main() with an application object that can show windows, which the dialog tests need.
// The class is defined in a source file and not in a header, so its generated meta-object code has
// to be included after it.
QTEST_MAIN(TestFolder)
#include "testfolder.moc"
