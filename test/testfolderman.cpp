#include <QtTest>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "davtree.h"
#include "fernwoldgui.h"
#include "fernwoldpropagator.h"
#include "systray.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "remotewipe.h"
#include "settingswriter.h"
#include "settingswriterhold.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "theme.h"
#include "vfs.h"

using namespace VYC;

// The folder manager against the test server over loopback HTTP, with
// accounts whose credentials live in a keyring of the test's own: loading
// folders from "brennova.cfg" and migrating older layouts, the folder map,
// the scheduler (time moved on through FolderMan::Timing), the reactions to
// account events and remote wipes, the tray's overall status and the checks
// of local paths for new folders.
namespace {

const QString password = QStringLiteral("secret");

void makeFile(const QString &path, const QByteArray &content = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The user of a DAV request and the first path component below the user's
// root ("A" for /remote.php/dav/files/alice/A/x.txt).
QString davOwner(const LoggedRequest &entry)
{
    const QString prefix = QStringLiteral("/remote.php/dav/files/");
    if (!entry.path.startsWith(prefix))
        return QString();
    const QStringList parts = entry.path.mid(prefix.length()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return QString();
    return parts[0] + QLatin1Char('/') + parts[1];
}

// Syncs of files to the disk, as a disk busy with other writes answers them:
// while holding, every sync made off the holding thread waits until let go,
// and the files it is for are counted.
struct HeldSyncs
{
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    std::thread::id freeThread;
    QStringList waiting; // the files of the syncs that wait now

    static HeldSyncs &instance()
    {
        static HeldSyncs held;
        return held;
    }

    int wait(int fd)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!holding || std::this_thread::get_id() == freeThread)
            return 0;
        const QString file = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd))).fileName();
        waiting.append(file);
        changed.notify_all();
        changed.wait(lock, [this] { return !holding; });
        waiting.removeOne(file);
        return 0;
    }

    template <typename Fn>
    static Fn next(const char *name)
    {
        return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    }
};

// Holds the syncs of every thread but the one that made it, until let go
// or destroyed; a minute at most, so that a thread that made it and waits
// for a held one fails its test instead of hanging.
struct DiskHold
{
    DiskHold()
    {
        auto &held = HeldSyncs::instance();
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.holding = true;
            held.freeThread = std::this_thread::get_id();
        }
        _limit = std::thread([this, &held] {
            std::unique_lock<std::mutex> lock(held.mutex);
            if (!held.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !held.holding; })) {
                held.holding = false;
                held.changed.notify_all();
            }
        });
    }
    ~DiskHold()
    {
        release();
        _limit.join();
    }

    void release()
    {
        auto &held = HeldSyncs::instance();
        std::lock_guard<std::mutex> lock(held.mutex);
        held.holding = false;
        held.changed.notify_all();
    }

    // Waits, handling no events, until a sync of a file whose name starts
    // with `prefix` waits; false after half a minute.
    bool waitFor(const QString &prefix)
    {
        auto &held = HeldSyncs::instance();
        std::unique_lock<std::mutex> lock(held.mutex);
        return held.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(held.waiting.cbegin(), held.waiting.cend(), [&](const QString &file) { return file.startsWith(prefix); });
        });
    }

private:
    std::thread _limit;
};

// The settings file as the disk holds it: read from a copy, which the
// values the process holds for the file and has not written yet are not in.
QVariant settingOnDisk(const QString &key)
{
    QTemporaryDir copyDir;
    const QString copy = copyDir.filePath(QStringLiteral("copy.cfg"));
    if (!QFile::copy(ConfigFile().configFile(), copy))
        return QVariant();
    return QSettings(copy, QSettings::IniFormat).value(key);
}

// The file the settings file's name stands for now: a write replaces it.
ino_t settingsFileInode()
{
    struct stat st;
    return ::stat(QFile::encodeName(ConfigFile().configFile()).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// The test program's own fsync and fdatasync stand in for the C library's,
// for Qt's and SQLite's writes as well; they pass every call on.
extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    static const auto next = HeldSyncs::next<int (*)(int)>("fsync");
    HeldSyncs::instance().wait(fd);
    return next(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd)
{
    static const auto next = HeldSyncs::next<int (*)(int)>("fdatasync");
    HeldSyncs::instance().wait(fd);
    return next(fd);
}

namespace VYC {

class TestFolderMan : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> confDir;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<FolderMan> folderMan;
    QString immutable; // a file a test made immutable

    QString dir(const QString &name) const { return work->filePath(name); }

    // An account of the test server, connected, with the application's
    // connection of its state changes.
    AccountState *addAccount(const QString &user)
    {
        auto acc = AccountManager::createAccount();
        acc->setUrl(front->url());
        acc->setCredentials(new WebFlowCredentials(user, password));
        auto *state = AccountManager::instance()->addAccount(acc);
        // The credentials are read back from the keychain when connecting.
        AccountManager::instance()->save();
        connect(state, &AccountState::stateChanged, folderMan.get(), &FolderMan::slotAccountStateChanged);
        connect(acc.data(), &Account::serverVersionChanged, folderMan.get(), &FolderMan::slotServerVersionChanged);
        return state;
    }

    // `count` folders of the account, named by `prefix` and a number, each
    // with `records` file records (f0.txt, f1.txt ...) committed to its
    // open journal: the journals' paths, none when a folder or record could
    // not be made.
    QVector<QString> foldersWithRecords(AccountState *state, const QString &prefix, int count, int records)
    {
        QVector<QString> journals;
        for (int i = 0; i < count; ++i) {
            const QString name = prefix + QString::number(i);
            auto *f = addFolder(state, name, dir(name.toUpper()), QLatin1Char('/') + name);
            if (!f)
                return {};
            SyncJournalDb *db = f->journalDb();
            for (int n = 0; n < records; ++n) {
                SyncJournalFileRecord record;
                record._path = QStringLiteral("f%1.txt").arg(n).toUtf8();
                record._type = ItemTypeFile;
                record._etag = "e";
                record._fileId = QByteArray::number(i * 100 + n);
                record._remotePerm = RemotePermissions::fromDbValue("W");
                if (!db->setFileRecord(record))
                    return {};
            }
            db->commit(QStringLiteral("test"));
            if (!db->isOpen())
                return {};
            journals.append(db->databaseFilePath());
        }
        return journals;
    }

    Folder *addFolder(AccountState *state, const QString &alias, const QString &localPath, const QString &target = QStringLiteral("/"),
        Vfs::Mode mode = Vfs::Off)
    {
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(target);
        def.virtualFilesMode = mode;
        return folderMan->addFolder(state, def);
    }

    // Alice's root folder, connected, with runs starting at once.
    void runsWithoutDelay(Folder **folder, FolderMan::Timing *timing)
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        *folder = addFolder(alice, QStringLiteral("t"), dir(QStringLiteral("T")), QStringLiteral("/"));
        QVERIFY(*folder);
        timing->startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(*timing);
    }

    // Waits for the folder's next finished run.
    bool waitForRun(Folder *folder, int timeout = 30000)
    {
        QSignalSpy finished(folder, &Folder::syncFinished);
        return finished.wait(timeout);
    }

    void writeConfig(const QString &text)
    {
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    QString settingsGroupOf(const QString &accountId, const QString &alias) const
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        for (const auto &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders") }) {
            settings.beginGroup(QStringLiteral("Accounts/%1/%2").arg(accountId, group));
            const bool there = settings.childGroups().contains(FolderMan::escapeAlias(alias));
            settings.endGroup();
            if (there)
                return group;
        }
        return QString();
    }

    // The file "refused.txt", here to be uploaded or on the server to be
    // downloaded, and a fault that refuses its request; each file goes in
    // a request of its own, which the fault matches.
    bool placeRefusedFile(bool upload, const QString &fault)
    {
        server->mergeCapabilities(QJsonObject { { QStringLiteral("dav"), QJsonObject { { QStringLiteral("bulkupload"), QString() } } } });
        if (upload)
            makeFile(dir(QStringLiteral("T/refused.txt")), "refused");
        else if (!server->files(QStringLiteral("alice"))->putFile(QStringLiteral("refused.txt"), "refused"))
            return false;
        if (!fault.isEmpty())
            server->addFault(rule(fault));
        return true;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // The settings name the application, and the keychain keys use it.
        ConfigFile();
        const QString key = QStringLiteral("warm-up");
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    void init()
    {
        confDir = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(confDir->isValid() && work->isValid());
        QVERIFY(ConfigFile::setConfDir(confDir->path()));
        FolderMan::setTiming({});

        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("alice"), password));
        QVERIFY(server->addUser(QStringLiteral("bob"), password));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));

        folderMan = std::make_unique<FolderMan>();
    }

    void cleanup()
    {
        folderMan->unloadAndDeleteAllFolders();
        // Identifiers come back in the next test; their cookies must not.
        for (const auto &state : AccountManager::instance()->accounts())
            QFile::remove(state->account()->cookieJarPath());
        AccountManager::instance()->shutdown();
        folderMan.reset();
        FolderMan::setTiming({});
        front.reset();
        server.reset();
        if (!immutable.isEmpty())
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), std::exchange(immutable, QString()) });
        // Directories a test made read-only are cleared again.
        QDirIterator it(work->path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            QFile::setPermissions(it.next(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        work.reset();
        confDir.reset();
    }

    // --- Settings ---------------------------------------------------------

    void aliasEscaping_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("plain") << QStringLiteral("Docs") << QStringLiteral("Docs") << QStringLiteral("Docs");
        QTest::newRow("slash and colon") << QStringLiteral("a/b:c") << QStringLiteral("a__SLASH__b__COLON__c") << QStringLiteral("a/b:c");
        QTest::newRow("every character")
            << QStringLiteral("/\\?%*:|\"<>[]")
            << QStringLiteral("__SLASH____BSLASH____QMARK____PERCENT____STAR____COLON____PIPE____QUOTE____LESS_THAN__"
                              "__GREATER_THAN____PAR_OPEN____PAR_CLOSE__")
            << QStringLiteral("/\\?%*:|\"<>[]");
        QTest::newRow("brackets are square") << QStringLiteral("(x)[y]") << QStringLiteral("(x)__PAR_OPEN__y__PAR_CLOSE__") << QStringLiteral("(x)[y]");
        // Aliases holding a token's text do not survive the round trip.
        QTest::newRow("token in alias") << QStringLiteral("x__STAR__y") << QStringLiteral("x__STAR__y") << QStringLiteral("x*y");
        QTest::newRow("token case matters") << QStringLiteral("x__star__y") << QStringLiteral("x__star__y") << QStringLiteral("x__star__y");
    }

    void aliasEscaping()
    {
        QFETCH(QString, alias);
        QFETCH(QString, group);
        QFETCH(QString, readBack);
        QCOMPARE(FolderMan::escapeAlias(alias), group);
        QCOMPARE(FolderMan::unescapeAlias(group), readBack);
    }

    void backwardMigrationSettingsKeys_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("deleteKeys");
        QTest::addColumn<QStringList>("ignoreKeys");
        QTest::newRow("nothing too new")
            << QStringLiteral("[Accounts]\n0\\Folders\\A\\version=2\n0\\Multifolders\\B\\version=3\n") << QStringList() << QStringList();
        QTest::newRow("too new group and folder")
            << QStringLiteral("[Accounts]\n0\\Folders\\version=2\n0\\Folders\\A\\version=1\n"
                              "0\\Multifolders\\Docs\\version=4\n0\\Multifolders\\Ok\\version=3\n")
            << QStringList{ QStringLiteral("Accounts/0/Folders") } << QStringList{ QStringLiteral("Accounts/0/Multifolders/Docs") };
        QTest::newRow("folders inside a too new group are not listed")
            << QStringLiteral("[Accounts]\n1\\FoldersWithPlaceholders\\version=2\n1\\FoldersWithPlaceholders\\X\\version=9\n")
            << QStringList{ QStringLiteral("Accounts/1/FoldersWithPlaceholders") } << QStringList();
        QTest::newRow("two accounts")
            << QStringLiteral("[Accounts]\n0\\Folders\\A\\version=4\n1\\Folders\\B\\version=4\n")
            << QStringList() << QStringList{ QStringLiteral("Accounts/0/Folders/A"), QStringLiteral("Accounts/1/Folders/B") };
    }

    void backwardMigrationSettingsKeys()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, deleteKeys);
        QFETCH(QStringList, ignoreKeys);
        writeConfig(config);
        QStringList gotDelete, gotIgnore;
        FolderMan::backwardMigrationSettingsKeys(&gotDelete, &gotIgnore);
        QCOMPARE(gotDelete, deleteKeys);
        QCOMPARE(gotIgnore, ignoreKeys);
    }

    // Two accounts restored from "brennova.cfg" with folders in all three
    // groups: every loadable folder runs, one after another; folders this
    // client cannot load stay in the file as they were.
    void setupFoldersLoadsAndSyncsEveryLoadableFolder()
    {
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/journalpins") });
        auto *alice = server->files(QStringLiteral("alice"));
        auto *bob = server->files(QStringLiteral("bob"));
        alice->putFile(QStringLiteral("A/a1.txt"), "a1");
        alice->putFile(QStringLiteral("A/sub/a2.txt"), "a2");
        alice->putFile(QStringLiteral("B/b.txt"), "b");
        alice->putFile(QStringLiteral("C/c.txt"), "c");
        bob->putFile(QStringLiteral("D/d.txt"), "d");
        bob->putFile(QStringLiteral("E/e.txt"), "e");

        const QString url = front->url().toString();
        // The account keys its keychain entries by its URL with a path.
        const QString keyUrl = url + QLatin1Char('/');
        writeKeychain(AbstractCredentials::keychainKey(keyUrl, QStringLiteral("alice"), QStringLiteral("0")), password);
        writeKeychain(AbstractCredentials::keychainKey(keyUrl, QStringLiteral("bob"), QStringLiteral("1")), password);
        for (const auto &name : { "A", "B", "C", "D", "E", "New", "Cf", "G" })
            QDir().mkpath(dir(QString::fromLatin1(name)));

        const QString folder = QStringLiteral("%1\\%2\\%3\\localPath=%4\n%1\\%2\\%3\\targetPath=%5\n");
        QString config = QStringLiteral("[Accounts]\nversion=2\n");
        config += QStringLiteral("0\\url=%1\n0\\authType=webflow\n0\\webflow_user=alice\n").arg(url);
        config += QStringLiteral("1\\url=%1\n1\\authType=webflow\n1\\webflow_user=bob\n").arg(url);
        config += folder.arg(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("A"), dir(QStringLiteral("A")), QStringLiteral("/A"));
        config += folder.arg(QStringLiteral("0"), QStringLiteral("Multifolders"), QStringLiteral("B"), dir(QStringLiteral("B")), QStringLiteral("/B"));
        config += folder.arg(QStringLiteral("0"), QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("C"), dir(QStringLiteral("C")), QStringLiteral("/C"));
        config += folder.arg(QStringLiteral("1"), QStringLiteral("Folders"), QStringLiteral("D"), dir(QStringLiteral("D")), QStringLiteral("/D"));
        // An unknown mode name loads as "off".
        config += folder.arg(QStringLiteral("1"), QStringLiteral("Multifolders"), QStringLiteral("E"), dir(QStringLiteral("E")), QStringLiteral("/E"));
        config += QStringLiteral("1\\Multifolders\\E\\virtualFilesMode=xattr\n");
        // Not loadable: written by a newer client, a plug-in that is not
        // there, a group of a newer layout.
        config += folder.arg(QStringLiteral("0"), QStringLiteral("Folders"), QStringLiteral("New"), dir(QStringLiteral("New")), QStringLiteral("/New"));
        config += QStringLiteral("0\\Folders\\New\\version=4\n");
        config += folder.arg(QStringLiteral("1"), QStringLiteral("Folders"), QStringLiteral("Cf"), dir(QStringLiteral("Cf")), QStringLiteral("/Cf"));
        config += QStringLiteral("1\\Folders\\Cf\\virtualFilesMode=wincfapi\n");
        config += QStringLiteral("1\\FoldersWithPlaceholders\\version=2\n");
        config += folder.arg(QStringLiteral("1"), QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("G"), dir(QStringLiteral("G")), QStringLiteral("/G"));
        // A group without an account is left alone.
        config += folder.arg(QStringLiteral("7"), QStringLiteral("Folders"), QStringLiteral("H"), dir(QStringLiteral("H")), QStringLiteral("/H"));
        writeConfig(config);
        const QByteArray before = readFile(ConfigFile().configFile());
        const auto skippedKeys = [](const QByteArray &file) {
            QList<QByteArray> lines;
            for (const auto &line : file.split('\n')) {
                if (line.contains("\\New\\") || line.contains("\\Cf\\") || line.contains("\\G\\") || line.startsWith("7\\")
                    || line.contains("FoldersWithPlaceholders\\version"))
                    lines << line;
            }
            std::sort(lines.begin(), lines.end());
            return lines;
        };

        auto *manager = AccountManager::instance();
        QCOMPARE(manager->restore(false), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(manager->accounts().size(), 2);
        for (const auto &state : manager->accounts())
            connect(state.data(), &AccountState::stateChanged, folderMan.get(), &FolderMan::slotAccountStateChanged);
        for (const auto &state : manager->accounts())
            QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 20000);

        QSignalSpy listChanged(folderMan.get(), &FolderMan::folderListChanged);
        {
            MessageCapture capture;
            QCOMPARE(folderMan->setupFolders(), 5);
            QVERIFY(capture.contains(QStringLiteral("Could not load plugin for mode")));
            QVERIFY(capture.contains(QStringLiteral("is too new, ignoring")));
        }
        QCOMPARE(folderMan->map().keys(), QStringLiteral("A B C D E").split(QLatin1Char(' ')));
        QVERIFY(listChanged.count() >= 1);

        // Every folder runs once, to the end, with its files on disk.
        for (auto *f : folderMan->map())
            QTRY_COMPARE_WITH_TIMEOUT(f->syncResult().statusString(), QStringLiteral("Success"), 60000);
        QCOMPARE(readFile(dir(QStringLiteral("A/sub/a2.txt"))), QByteArray("a2"));
        QCOMPARE(readFile(dir(QStringLiteral("B/b.txt"))), QByteArray("b"));
        QCOMPARE(readFile(dir(QStringLiteral("D/d.txt"))), QByteArray("d"));
        QCOMPARE(readFile(dir(QStringLiteral("E/e.txt"))), QByteArray("e"));
        QCOMPARE(folderMan->folder(QStringLiteral("E"))->vfs().mode(), Vfs::Off);

        // One run at a time: the requests of one folder's run form one
        // block in the server's log (ETag checks between runs aside).
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning(), 10000);
        QStringList blocks;
        for (const auto &entry : server->requestLog()) {
            if (entry.method == "PROPFIND" && entry.header("Depth") == "0")
                continue;
            const QString owner = davOwner(entry);
            if (!owner.isEmpty() && (blocks.isEmpty() || blocks.last() != owner))
                blocks << owner;
        }
        QStringList unique = blocks;
        unique.removeDuplicates();
        QCOMPARE(blocks, unique);
        QCOMPARE(blocks.size(), 5);

        // Journals lie in their folders under their default names.
        for (auto *f : folderMan->map()) {
            const auto acc = f->accountState()->account();
            const QString name = SyncJournalDb::makeDbName(f->path(), acc->url(), f->remotePath(), acc->credentials()->user());
            QVERIFY2(QFile::exists(f->path() + name), qPrintable(f->path() + name));
        }

        // The skipped folders stay in the file exactly as they were.
        QCOMPARE(skippedKeys(readFile(ConfigFile().configFile())), skippedKeys(before));
        // The blocked alias is never handed out again.
        auto *again = addFolder(manager->accounts().first().data(), QStringLiteral("New"), dir(QStringLiteral("New2")), QStringLiteral("/New2"));
        QVERIFY(again);
        QCOMPARE(again->alias(), QStringLiteral("New1"));
    }

    // Where addFolder and the set-up save a folder.
    void folderIsSavedInOneGroup()
    {
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/journalpins") });
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        const QString aliceId = alice->account()->id();
        const QString bobId = bob->account()->id();

        // Two server folders of one account in one local folder; another
        // account may not join them.
        auto *first = addFolder(alice, QStringLiteral("shared"), dir(QStringLiteral("S")));
        auto *second = addFolder(alice, QStringLiteral("shared"), dir(QStringLiteral("S")), QStringLiteral("/Other"));
        QVERIFY(!addFolder(bob, QStringLiteral("shared"), dir(QStringLiteral("S"))));
        auto *own = addFolder(bob, QStringLiteral("own"), dir(QStringLiteral("O")));
        auto *placeholders = addFolder(alice, QStringLiteral("vfs"), dir(QStringLiteral("V")), QStringLiteral("/"), Vfs::WithSuffix);
        QVERIFY(first && second && own && placeholders);
        QCOMPARE(second->alias(), QStringLiteral("shared1"));

        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("shared")), QStringLiteral("Folders"));
        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("shared1")), QStringLiteral("Multifolders"));
        QCOMPARE(settingsGroupOf(bobId, QStringLiteral("own")), QStringLiteral("Folders"));
        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("vfs")), QStringLiteral("FoldersWithPlaceholders"));
        // The journal name follows the account and the server path, whatever
        // the definition said.
        QCOMPARE(QFileInfo(second->journalDb()->databaseFilePath()).fileName(),
            SyncJournalDb::makeDbName(second->path(), alice->account()->url(), QStringLiteral("/Other"), QStringLiteral("alice")));

        // Once the other folder of the path is gone, saving moves it.
        folderMan->removeFolder(first);
        folderMan->folder(QStringLiteral("shared1"))->saveToSettings();
        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("shared1")), QStringLiteral("Folders"));
        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("shared")), QString());
    }

    // A folder's change of settings leaves this thread at once, whatever the
    // disk does: with the disk holding every sync but this thread's, the
    // file is still as it was when the call returns, and the writer waits
    // for the disk. Let go, the file holds the change.
    void folderSettingsAreWrittenOffTheGuiThread_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("pause") << QStringLiteral("paused");
        QTest::newRow("hidden files") << QStringLiteral("ignoreHiddenFiles");
    }

    void folderSettingsAreWrittenOffTheGuiThread()
    {
        QFETCH(QString, change);
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *folder = addFolder(alice, QStringLiteral("t"), dir(QStringLiteral("T")));
        QVERIFY(folder);
        SettingsWriter::instance()->waitForDone();
        const QString key = QStringLiteral("Accounts/%1/Folders/t/%2").arg(alice->account()->id(), change);
        QCOMPARE(settingOnDisk(key).toBool(), false);
        const QString settingsName = QFileInfo(ConfigFile().configFile()).fileName();
        const QByteArray before = readFile(ConfigFile().configFile());

        {
            DiskHold hold;
            if (change == QLatin1String("paused"))
                folder->setSyncPaused(true);
            else
                folderMan->setIgnoreHiddenFiles(true);
            QCOMPARE(readFile(ConfigFile().configFile()), before);
            QVERIFY(hold.waitFor(settingsName));
        }
        SettingsWriter::instance()->waitForDone();
        QCOMPARE(settingOnDisk(key).toBool(), true);
    }

    // An account saved in normal use (the server named its user anew) is
    // written off this thread as well.
    void accountSavedInNormalUseIsWrittenOffTheGuiThread()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        SettingsWriter::instance()->waitForDone();
        const QString key = QStringLiteral("Accounts/%1/dav_user").arg(alice->account()->id());
        const QString settingsName = QFileInfo(ConfigFile().configFile()).fileName();
        const QByteArray before = readFile(ConfigFile().configFile());
        QVERIFY(settingOnDisk(key).toString() != QLatin1String("alice-renamed"));

        {
            DiskHold hold;
            alice->account()->setDavUser(QStringLiteral("alice-renamed"));
            QCOMPARE(readFile(ConfigFile().configFile()), before);
            QVERIFY(hold.waitFor(settingsName));
        }
        SettingsWriter::instance()->waitForDone();
        QCOMPARE(settingOnDisk(key).toString(), QStringLiteral("alice-renamed"));
    }

    // A save that would write what the settings hold already leaves the
    // file alone, be the values this process's own or read from the file;
    // a change is written.
    void unchangedFolderIsNotWrittenAgain_data()
    {
        QTest::addColumn<bool>("readFromFile");
        QTest::newRow("saved by this process") << false;
        QTest::newRow("read from the file") << true;
    }

    void unchangedFolderIsNotWrittenAgain()
    {
        QFETCH(bool, readFromFile);
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *folder = addFolder(alice, QStringLiteral("t"), dir(QStringLiteral("T")));
        QVERIFY(folder);
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("a/"), QStringLiteral("b/") });
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, { QStringLiteral("c/") });
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, {});
        SettingsWriter::instance()->waitForDone();
        if (readFromFile) {
            // Changed behind the program's back: the next use reads it anew,
            // every value as text.
            QFile file(ConfigFile().configFile());
            QVERIFY(file.open(QIODevice::Append));
            file.write("\n[Other]\nkept=yes\n");
        }
        const ino_t before = settingsFileInode();
        QVERIFY(before);

        folder->saveToSettings();
        SettingsWriter::instance()->waitForDone();
        QCOMPARE(settingsFileInode(), before);

        folder->setSyncPaused(true);
        SettingsWriter::instance()->waitForDone();
        QVERIFY(settingsFileInode() != before);
        const QString group = QStringLiteral("Accounts/%1/Folders/t/").arg(alice->account()->id());
        QCOMPARE(settingOnDisk(group + QStringLiteral("paused")).toBool(), true);
        QCOMPARE(settingOnDisk(group + QStringLiteral("selectiveSyncBlackList")).toStringList(), (QStringList { QStringLiteral("a/"), QStringLiteral("b/") }));
        if (readFromFile)
            QCOMPARE(settingOnDisk(QStringLiteral("Other/kept")).toString(), QStringLiteral("yes"));
    }

    // The folder manager's quit returns with every settings change on the
    // disk, also one the writer had not come to yet.
    void unloadWaitsForTheSettingsWrites()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *folder = addFolder(alice, QStringLiteral("t"), dir(QStringLiteral("T")));
        QVERIFY(folder);
        SettingsWriter::instance()->waitForDone();
        holdSettingsWriterUntilWaitedFor();
        auto done = qScopeGuard([] { SettingsWriter::instance()->waitForDone(); });
        const QString key = QStringLiteral("Accounts/%1/Folders/t/paused").arg(alice->account()->id());
        folder->setSyncPaused(true);
        QCOMPARE(settingOnDisk(key).toBool(), false);

        QCOMPARE(folderMan->unloadAndDeleteAllFolders(), 1);
        QCOMPARE(settingOnDisk(key).toBool(), true);
    }

    // A removal is the last word on a folder in the file, also when writes
    // of its settings from before still wait for the writer; the other
    // folder's change is written.
    void removedFolderStaysRemovedBehindEarlierWrites()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *removed = addFolder(alice, QStringLiteral("t"), dir(QStringLiteral("T")));
        auto *kept = addFolder(alice, QStringLiteral("u"), dir(QStringLiteral("U")));
        QVERIFY(removed && kept);
        SettingsWriter::instance()->waitForDone();
        const QString folders = QStringLiteral("Accounts/%1/Folders/").arg(alice->account()->id());
        QVERIFY(settingOnDisk(folders + QStringLiteral("t/localPath")).isValid());

        const auto go = std::make_shared<QSemaphore>();
        SettingsWriter::instance()->run([go] { go->acquire(); });
        auto letGo = qScopeGuard([go] {
            go->release();
            SettingsWriter::instance()->waitForDone();
        });
        removed->setSyncPaused(true);
        removed->setIgnoreHiddenFiles(true);
        removed->saveToSettings();
        folderMan->removeFolder(removed);
        kept->setSyncPaused(true);

        letGo.dismiss();
        go->release();
        SettingsWriter::instance()->waitForDone();
        QVERIFY(!settingOnDisk(folders + QStringLiteral("t/localPath")).isValid());
        QVERIFY(!settingOnDisk(folders + QStringLiteral("t/paused")).isValid());
        QCOMPARE(settingOnDisk(folders + QStringLiteral("u/paused")).toBool(), true);
        QCOMPARE(settingsGroupOf(alice->account()->id(), QStringLiteral("t")), QString());
    }

    void setupMigratesOldLayouts_data()
    {
        QTest::addColumn<QString>("journalPath"); // as stored; "ABS" for an absolute path outside the folder
        QTest::addColumn<bool>("oldQuarnJournal"); // a journal of the old name in the folder
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("usePlaceholders");
        QTest::addColumn<bool>("onlineOnly");
        QTest::newRow("old journal name moved") << QString() << true << 2 << false << false;
        QTest::newRow("missing ._sync_ journal gets the default") << QStringLiteral("._sync_0123456789ab.db") << false << 2 << false << false;
        QTest::newRow("absolute journal path moved in") << QStringLiteral("ABS") << false << 2 << false << false;
        QTest::newRow("usePlaceholders in version 1") << QString() << false << 1 << true << true;
        QTest::newRow("usePlaceholders in version 2") << QString() << false << 2 << true << false;
    }

    void setupMigratesOldLayouts()
    {
        QFETCH(QString, journalPath);
        QFETCH(bool, oldQuarnJournal);
        QFETCH(int, version);
        QFETCH(bool, usePlaceholders);
        QFETCH(bool, onlineOnly);

        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/journalpins") });
        auto *alice = addAccount(QStringLiteral("alice"));
        AccountManager::instance()->save();
        const QString local = dir(QStringLiteral("F")) + QLatin1Char('/');
        QDir().mkpath(local);
        const QString defaultName = SyncJournalDb::makeDbName(local, alice->account()->url(), QStringLiteral("/"), QStringLiteral("alice"));

        // Old journals hold one record, so the moved file can be recognised.
        const auto makeJournal = [](const QString &path) {
            SyncJournalDb db(path);
            SyncJournalFileRecord record;
            record._path = "marker.txt";
            record._type = ItemTypeFile;
            record._etag = "e";
            record._fileId = "1";
            record._remotePerm = RemotePermissions::fromDbValue("W");
            QVERIFY(db.setFileRecord(record));
            db.close();
        };
        QString oldJournal;
        if (oldQuarnJournal)
            oldJournal = local + QStringLiteral(".quarn_journal.db");
        if (journalPath == QLatin1String("ABS")) {
            QDir().mkpath(dir(QStringLiteral("old")));
            oldJournal = dir(QStringLiteral("old/journal.db"));
            journalPath = oldJournal;
        }
        if (!oldJournal.isEmpty()) {
            makeJournal(oldJournal);
            makeFile(oldJournal + QStringLiteral("-shm"), "shm");
            makeFile(oldJournal + QStringLiteral("-wal"), "");
        }

        {
            auto settings = alice->settings();
            settings->beginGroup(QStringLiteral("Folders/F"));
            settings->setValue(QStringLiteral("localPath"), local);
            settings->setValue(QStringLiteral("targetPath"), QStringLiteral("/"));
            settings->setValue(QStringLiteral("version"), version);
            if (!journalPath.isEmpty())
                settings->setValue(QStringLiteral("journalPath"), journalPath);
            if (usePlaceholders)
                settings->setValue(QStringLiteral("usePlaceholders"), true);
        }

        QCOMPARE(folderMan->setupFolders(), 1);
        auto *f = folderMan->folder(QStringLiteral("F"));
        QVERIFY(f);
        QCOMPARE(f->journalDb()->databaseFilePath(), local + defaultName);

        if (!oldJournal.isEmpty()) {
            for (const auto &suffix : { "", "-shm", "-wal" })
                QVERIFY2(!QFile::exists(oldJournal + QLatin1String(suffix)), suffix);
            QVERIFY(QFile::exists(local + defaultName));
            SyncJournalFileRecord record;
            QVERIFY(f->journalDb()->getFileRecord(QStringLiteral("marker.txt"), &record));
            QVERIFY(record.isValid());
        }
        if (journalPath == oldJournal && !oldJournal.isEmpty()) {
            // The new journal path is written back.
            auto settings = alice->settings();
            QCOMPARE(settings->value(QStringLiteral("Folders/F/journalPath")).toString(), defaultName);
        }
        if (usePlaceholders) {
            QCOMPARE(f->vfs().mode(), Vfs::WithSuffix);
            const auto pin = f->vfs().pinState(QString());
            QCOMPARE(pin && *pin == PinState::OnlineOnly, onlineOnly);
        }
    }

    void setupImportsLegacyFolderFiles()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        AccountManager::instance()->save();
        // The settings hold no account groups: the folders come from the
        // per-folder files of an older client.
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.remove(QStringLiteral("Accounts"));
        }
        const QString legacy = dir(QStringLiteral("legacy"));
        QDir().mkpath(legacy);
        ConfigFile::setDiscoveredLegacyConfigPath(legacy);
        const auto writeLegacy = [&](const QString &file, const QString &text) {
            makeFile(legacy + QLatin1Char('/') + file, text.toUtf8());
        };
        QDir().mkpath(dir(QStringLiteral("L1")));
        QDir().mkpath(dir(QStringLiteral("L2")));
        writeLegacy(QStringLiteral("one"),
            QStringLiteral("[Accounts]\n0\\Folders\\L1\\localPath=%1\n0\\Folders\\L1\\targetPath=/L1\n"
                           "0\\Folders\\L1\\journalPath=.sync_x.db\n0\\Folders\\L1\\blackList=sub/, other/\n")
                .arg(dir(QStringLiteral("L1"))));
        // The first account group has no folders; the second one counts.
        writeLegacy(QStringLiteral(".two"),
            QStringLiteral("[Accounts]\n0\\Folders\\version=1\n1\\Folders\\L2\\localPath=%1\n1\\Folders\\L2\\targetPath=/L2\n"
                           "1\\Folders\\L2\\journalPath=.sync_y.db\n1\\Folders\\L2\\paused=true\n")
                .arg(dir(QStringLiteral("L2"))));
        writeLegacy(QStringLiteral("empty"), QString());
        writeLegacy(QStringLiteral("nolocal"), QStringLiteral("[Accounts]\n0\\Folders\\X\\targetPath=/X\n0\\Folders\\X\\journalPath=.j\n"));

        MessageCapture capture;
        QCOMPARE(folderMan->setupFolders(), 2);
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        QVERIFY(capture.contains(QStringLiteral("empty file:")));
        auto *l1 = folderMan->folder(QStringLiteral("L1"));
        auto *l2 = folderMan->folder(QStringLiteral("L2"));
        QVERIFY(l1 && l2);
        QCOMPARE(l1->remotePath(), QStringLiteral("/L1"));
        QVERIFY(l2->syncPaused());
        bool ok = false;
        auto blocked = l1->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        blocked.sort();
        QCOMPARE(blocked, (QStringList{ QStringLiteral("other/"), QStringLiteral("sub/") }));
        QVERIFY(ok);
        QVERIFY(!QSettings(legacy + QStringLiteral("/one"), QSettings::IniFormat).contains(QStringLiteral("Accounts/0/Folders/L1/blackList")));
        // Saved in the new layout, and the accounts with them.
        QCOMPARE(settingsGroupOf(alice->account()->id(), QStringLiteral("L1")), QStringLiteral("Folders"));
        QCOMPARE(settingsGroupOf(alice->account()->id(), QStringLiteral("L2")), QStringLiteral("Folders"));
        QSettings stored(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(stored.contains(QStringLiteral("Accounts/%1/url").arg(alice->account()->id())));
    }

    // --- The folder map ----------------------------------------------------

    void lookupsFollowLetterCaseAndAliasOrder()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        auto *sync = addFolder(alice, QStringLiteral("b"), dir(QStringLiteral("Sync")), QStringLiteral("/Docs"));
        auto *syncB = addFolder(bob, QStringLiteral("a"), dir(QStringLiteral("SyncB")), QStringLiteral("/"));
        QVERIFY(sync && syncB);
        makeFile(dir(QStringLiteral("Sync/x.txt")));
        makeFile(dir(QStringLiteral("SyncB/Docs/x.txt")));
        makeFile(dir(QStringLiteral("SyncB/DocsOld/x.txt")));
        makeFile(dir(QStringLiteral("Sync/ld/x.txt")));

        QCOMPARE(folderMan->folderForPath(dir(QStringLiteral("Sync"))), sync);
        QCOMPARE(folderMan->folderForPath(dir(QStringLiteral("Sync/x.txt"))), sync);
        QCOMPARE(folderMan->folderForPath(dir(QStringLiteral("SyncB/x"))), syncB);
        // Letter case matters on this file system.
        QCOMPARE(folderMan->folderForPath(dir(QStringLiteral("sync/x.txt"))), nullptr);
        QCOMPARE(folderMan->folderForPath(dir(QStringLiteral("Syn"))), nullptr);
        QCOMPARE(folderMan->folder(QString()), nullptr);

        // In alias order; a folder's remote path must be a whole leading
        // part of the server path.
        QCOMPARE(folderMan->findFileInLocalFolders(QStringLiteral("Docs/x.txt"), AccountPtr()),
            (QStringList{ dir(QStringLiteral("SyncB/Docs/x.txt")), dir(QStringLiteral("Sync/x.txt")) }));
        QCOMPARE(folderMan->findFileInLocalFolders(QStringLiteral("/Docs/x.txt"), alice->account()),
            QStringList{ dir(QStringLiteral("Sync/x.txt")) });
        QCOMPARE(folderMan->findFileInLocalFolders(QStringLiteral("/DocsOld/x.txt"), AccountPtr()),
            QStringList{ dir(QStringLiteral("SyncB/DocsOld/x.txt")) });
        QCOMPARE(folderMan->findFileInLocalFolders(QStringLiteral("/Docs"), alice->account()), QStringList{ dir(QStringLiteral("Sync/")) });
    }

    void aliasesAreMadeUnique()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        QStringList aliases;
        for (const auto &name : { "Documents", "Documents", "Documents", "" }) {
            auto *f = addFolder(alice, QString::fromLatin1(name), dir(QStringLiteral("D%1").arg(aliases.size())),
                QStringLiteral("/d%1").arg(aliases.size()));
            QVERIFY(f);
            aliases << f->alias();
        }
        QCOMPARE(aliases, QStringLiteral("Documents Documents1 Documents2 1").split(QLatin1Char(' ')));
        QCOMPARE(folderMan->ignoreHiddenFiles(), folderMan->folder(QStringLiteral("1"))->ignoreHiddenFiles());
        folderMan->setIgnoreHiddenFiles(false);
        for (auto *f : folderMan->map())
            QVERIFY(!f->ignoreHiddenFiles());
        QSignalSpy listChanged(folderMan.get(), &FolderMan::folderListChanged);
        QSignalSpy queueChanged(folderMan.get(), &FolderMan::scheduleQueueChanged);
        QCOMPARE(folderMan->unloadAndDeleteAllFolders(), 4);
        QCOMPARE(folderMan->unloadAndDeleteAllFolders(), 0);
        QCOMPARE(listChanged.count(), 2);
        QCOMPARE(queueChanged.count(), 2);
        QVERIFY(!folderMan->ignoreHiddenFiles());
    }

    // On quit the folders' journals close together: every record a journal
    // committed is in its file afterwards, the file is whole, its log folded
    // in, and no connection of the program stays on it.
    void quitClosesEveryJournalWithItsRecords()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        const QVector<QString> journals = foldersWithRecords(alice, QStringLiteral("q"), 4, 50);
        QCOMPARE(journals.size(), 4);
        QCOMPARE(folderMan->unloadAndDeleteAllFolders(), 4);
        for (const QString &path : journals) {
            QVERIFY2(!QFile::exists(path + QStringLiteral("-wal")), qPrintable(path));
            SyncJournalDb db(path);
            for (int n = 0; n < 50; ++n) {
                SyncJournalFileRecord record;
                QVERIFY(db.getFileRecord(QStringLiteral("f%1.txt").arg(n), &record));
                QVERIFY2(record.isValid(), qPrintable(path));
            }
            db.close();
            QProcess sqlite;
            sqlite.start(QStringLiteral("sqlite3"), { path, QStringLiteral("PRAGMA integrity_check;") });
            if (sqlite.waitForFinished() && sqlite.exitCode() == 0)
                QCOMPARE(sqlite.readAllStandardOutput().trimmed(), QByteArray("ok"));
        }
    }

    // On quit the account settings are written while the journals close,
    // not before or after them: with every sync to the disk held, as a busy
    // disk holds them, the settings file's sync and every journal's wait at
    // the same time. Let go, the settings hold what the account had at the
    // quit, and every journal its records.
    void quitWritesTheSettingsBesideTheJournals()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        const QVector<QString> journals = foldersWithRecords(alice, QStringLiteral("s"), 3, 1);
        QCOMPARE(journals.size(), 3);
        alice->account()->setDavUser(QStringLiteral("alice-at-quit"));
        // The account saved its new user on the writer's thread; the quit
        // begins once that is on the disk.
        SettingsWriter::instance()->waitForDone();
        const QString settingsName = QFileInfo(ConfigFile().configFile()).fileName();

        auto &held = HeldSyncs::instance();
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.holding = true;
            held.freeThread = std::this_thread::get_id();
        }
        bool allAtOnce = false;
        std::thread disk([&] {
            std::unique_lock<std::mutex> lock(held.mutex);
            // A minute at most: one after the other they never all wait.
            allAtOnce = held.changed.wait_for(lock, std::chrono::minutes(1), [&] {
                int journalSyncs = 0;
                bool settingsSync = false;
                for (const QString &file : qAsConst(held.waiting)) {
                    journalSyncs += file.startsWith(QLatin1String(".sync_"));
                    settingsSync = settingsSync || file.startsWith(settingsName);
                }
                return settingsSync && journalSyncs == journals.size();
            });
            held.holding = false;
            held.changed.notify_all();
        });
        const int deleted = folderMan->unloadAndDeleteAllFolders(AccountManager::instance()->prepareSave(true));
        disk.join();
        QCOMPARE(deleted, 3);
        QVERIFY(allAtOnce);

        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/%1/dav_user").arg(alice->account()->id())).toString(), QStringLiteral("alice-at-quit"));
        for (const QString &path : journals) {
            SyncJournalDb db(path);
            SyncJournalFileRecord record;
            QVERIFY(db.getFileRecord(QStringLiteral("f0.txt"), &record));
            QVERIFY2(record.isValid(), qPrintable(path));
            db.close();
        }
    }

    // An old journal that cannot be removed: the modal box offers Retry and
    // Abort; Abort gives up, Retry after the file went goes on.
    void leftoverJournalAsksToRetry_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("abort") << false;
        QTest::newRow("retry") << true;
    }

    void leftoverJournalAsksToRetry()
    {
        QFETCH(bool, retry);
        auto *alice = addAccount(QStringLiteral("alice"));
        const QString local = dir(QStringLiteral("J")) + QLatin1Char('/');
        const QString journal = local + SyncJournalDb::makeDbName(local, alice->account()->url(), QStringLiteral("/"), QStringLiteral("alice"));
        // A non-empty directory under the journal's name: removing it as a
        // file fails whoever runs the test.
        makeFile(journal + QStringLiteral("/inside"));

        bool boxSeen = false;
        QString boxText;
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), 10000);
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            boxSeen = true;
            boxText = box->windowTitle() + QLatin1Char('|') + box->text();
            QVERIFY(box->button(QMessageBox::Retry));
            if (retry) {
                QVERIFY(QDir(journal).removeRecursively());
                QTest::mouseClick(box->button(QMessageBox::Retry), Qt::LeftButton);
            } else {
                QTest::mouseClick(box->button(QMessageBox::Abort), Qt::LeftButton);
            }
        });
        auto *f = addFolder(alice, QStringLiteral("J"), local);
        QVERIFY(boxSeen);
        QCOMPARE(boxText, QStringLiteral("Could not reset folder state|An old sync journal \"%1\" was found, but could not be removed. "
                                         "Please make sure that no application is currently using it.")
                              .arg(journal));
        QCOMPARE(bool(f), retry);
        QCOMPARE(folderMan->map().size(), retry ? 1 : 0);
        QCOMPARE(settingsGroupOf(alice->account()->id(), QStringLiteral("J")), retry ? QStringLiteral("Folders") : QString());
    }

    // leaveShare deletes the item's own server path.
    void leaveShareDeletesTheItemsServerPath_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("folder at the root") << QStringLiteral("/");
        QTest::newRow("folder below the root") << QStringLiteral("/Shared/Team");
    }

    void leaveShareDeletesTheItemsServerPath()
    {
        QFETCH(QString, target);
        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        auto *tree = server->files(QStringLiteral("alice"));
        const QString base = target == QLatin1String("/") ? QString() : target.mid(1) + QLatin1Char('/');
        tree->putFile(base + QStringLiteral("in/x.txt"), "x");
        tree->putFile(QStringLiteral("in/x.txt"), "root copy");
        auto *f = addFolder(alice, QStringLiteral("S"), dir(QStringLiteral("S")), target);
        QVERIFY(f);
        makeFile(dir(QStringLiteral("S/in/x.txt")));

        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        server->clearRequestLog();
        folderMan->leaveShare(dir(QStringLiteral("S/in/x.txt")));
        const auto deletes = [this] {
            QList<LoggedRequest> found;
            for (const auto &entry : server->requestLog()) {
                if (entry.method == "DELETE")
                    found << entry;
            }
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(deletes().size(), 1, 10000);
        const auto request = deletes().first();
        QCOMPARE(request.path, QStringLiteral("/remote.php/dav/files/alice/") + base + QStringLiteral("in/x.txt"));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(!tree->find(base + QStringLiteral("in/x.txt")));
        if (!base.isEmpty())
            QVERIFY(tree->find(QStringLiteral("in/x.txt")));
        // The folder is scheduled after the answer.
        QTRY_VERIFY_WITH_TIMEOUT(queued.count() > 0 || folderMan->isAnySyncRunning(), 10000);
        // The local file stays where it is until a run takes it away.
        QVERIFY(QFile::exists(dir(QStringLiteral("S")) + QStringLiteral("/in")));
    }

    // --- The scheduler -----------------------------------------------------

    void startDelayFollowsTheLastRun_data()
    {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<bool>("immediate");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("10 s run ended 2 s ago") << qint64(10000) << qint64(2000) << false << qint64(3000);
        QTest::newRow("1 s run just ended") << qint64(1000) << qint64(0) << false << qint64(1581);
        QTest::newRow("1 min run") << qint64(60000) << qint64(0) << false << qint64(12247);
        QTest::newRow("short run waits 100 ms") << qint64(1) << qint64(0) << false << qint64(100);
        QTest::newRow("1 h run is capped") << qint64(3600000) << qint64(500) << false << qint64(59500);
        QTest::newRow("never less than 1 ms") << qint64(10000) << qint64(9000000) << false << qint64(1);
        QTest::newRow("immediate sync") << qint64(10000) << qint64(0) << true << qint64(0);
    }

    void startDelayFollowsTheLastRun()
    {
        QFETCH(qint64, duration);
        QFETCH(qint64, since);
        QFETCH(bool, immediate);
        QFETCH(qint64, delay);

        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        auto *first = addFolder(alice, QStringLiteral("first"), dir(QStringLiteral("F1")), QStringLiteral("/"));
        auto *second = addFolder(alice, QStringLiteral("second"), dir(QStringLiteral("F2")), QStringLiteral("/"));
        QVERIFY(first && second);

        QList<qint64> delays;
        FolderMan::Timing timing;
        timing.startDelay = [&delays](std::chrono::milliseconds d) {
            delays << d.count();
            return std::chrono::milliseconds(0);
        };
        FolderMan::setTiming(timing);

        // Nothing ran yet: 100 ms.
        folderMan->scheduleFolder(first);
        QCOMPARE(delays, QList<qint64>{ 100 });
        QVERIFY(waitForRun(first));

        timing.msecLastSyncDuration = [duration](const Folder *) { return duration; };
        timing.msecSinceLastSync = [since](const Folder *) { return since; };
        FolderMan::setTiming(timing);
        delays.clear();
        if (immediate)
            folderMan->scheduleFolderForImmediateSync(second);
        else
            folderMan->scheduleFolder(second);
        QCOMPARE(delays, QList<qint64>{ delay });
        QVERIFY(waitForRun(second));
        if (immediate) {
            // Only once.
            delays.clear();
            folderMan->scheduleFolder(first);
            QCOMPARE(delays, QList<qint64>{ 5000 });
        }
    }

    // Two folders whose runs take a while: never two at once, "sync now"
    // interrupts the running one and goes first, and a disabled scheduler
    // queues without starting.
    void oneRunAtATimeAndSyncNowGoesFirst()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        auto *tree = server->files(QStringLiteral("alice"));
        tree->putFile(QStringLiteral("A/a.txt"), "a");
        tree->putFile(QStringLiteral("B/b.txt"), "b");
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")), QStringLiteral("/A"));
        auto *b = addFolder(alice, QStringLiteral("b"), dir(QStringLiteral("B")), QStringLiteral("/B"));
        QVERIFY(a && b);
        FolderMan::Timing timing;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);

        // Disabled: queued, none starts.
        folderMan->setSyncEnabled(false);
        MessageCapture capture;
        folderMan->scheduleFolder(a);
        folderMan->scheduleFolder(b);
        folderMan->scheduleFolder(a);
        QCOMPARE(folderMan->scheduleQueue(), (QList<Folder *>{ a, b }));
        QTRY_VERIFY(capture.contains(QStringLiteral("FolderMan: Syncing is disabled, no scheduling.")));
        QVERIFY(!folderMan->isAnySyncRunning());
        QCOMPARE(a->syncResult().status(), SyncResult::NotYetStarted);

        // The listing of A is slow, so its run is still going when "sync
        // now" for B arrives.
        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/?$ delay=3000")));
        int running = 0, maxRunning = 0;
        QStringList order;
        for (auto *f : { a, b }) {
            connect(f, &Folder::syncStarted, this, [&, f] {
                maxRunning = qMax(maxRunning, ++running);
                order << f->alias();
            });
            connect(f, &Folder::syncFinished, this, [&] { --running; });
        }
        QSignalSpy aStarted(a, &Folder::syncStarted);
        folderMan->setSyncEnabled(true);
        QVERIFY(aStarted.wait(10000));
        QCOMPARE(folderMan->currentSyncFolder(), a);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ b });
        QTRY_VERIFY(a->isBusy());

        folderMan->forceSyncForFolder(b);
        QCOMPARE(folderMan->scheduleQueue(), (QList<Folder *>{ b, a }));
        QTRY_COMPARE_WITH_TIMEOUT(order, QStringLiteral("a b a").split(QLatin1Char(' ')), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning(), 30000);
        QCOMPARE(maxRunning, 1);
        QCOMPARE(readFile(dir(QStringLiteral("A/a.txt"))), QByteArray("a"));
        QCOMPARE(readFile(dir(QStringLiteral("B/b.txt"))), QByteArray("b"));
    }

    // Another engine starts between the scheduler's start of a folder and
    // the start of the folder's engine, which then refuses to run: the folder
    // is not kept as the running one, nor shown as syncing; it waits at the
    // head of the queue and runs when asked again after the other run.
    void refusedRunIsNotKeptAsRunning()
    {
        const auto fileAge = std::exchange(SyncEngine::minimumFileAgeForUpload, std::chrono::milliseconds(0));
        const auto restore = qScopeGuard([fileAge] { SyncEngine::minimumFileAgeForUpload = fileAge; });
        Folder *folder = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&folder, &timing);
        makeFile(dir(QStringLiteral("T/new.txt")), "new");

        auto *tree = server->files(QStringLiteral("alice"));
        tree->mkpath(QStringLiteral("Other"));
        QDir().mkpath(dir(QStringLiteral("Other")));
        SyncJournalDb journal(dir(QStringLiteral("other.db")));
        SyncEngine other(folder->accountState()->account(), dir(QStringLiteral("Other/")), SyncOptions(), QStringLiteral("/Other"),
            &journal);
        QSignalSpy otherFinished(&other, &SyncEngine::finished);
        bool otherStarted = false;
        connect(folder, &Folder::syncStarted, &other, [&] {
            if (!std::exchange(otherStarted, true))
                other.startSync();
        });

        folderMan->scheduleFolder(folder);
        QTRY_VERIFY(otherStarted);
        QTRY_VERIFY(!folderMan->currentSyncFolder());
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ folder });
        QCOMPARE(folder->syncResult().status(), SyncResult::NotYetStarted);
        QVERIFY(!folder->isBusy());

        QTRY_COMPARE_WITH_TIMEOUT(otherFinished.count(), 1, 30000);
        // The folder syncs the account's root, so its run also brings the
        // other engine's folder down; the ETag check after it sees the run's
        // own change and queues another run of the folder afresh. Between
        // the two the scheduler is idle a moment and the folder's state is
        // the queued run's, so the run asked for here is checked by its own
        // end.
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().first().value<SyncResult>().status(), SyncResult::Success);
        QCOMPARE(tree->readFile(QStringLiteral("new.txt")), QByteArray("new"));
    }

    // A folder removed after the scheduler picked it, before its engine
    // started (its first state change is the first news of the run): no end
    // of a run ever comes for it, yet the scheduler is free again and the
    // folder queued behind it runs.
    void folderRemovedBeforeItsEngineStartsLetsTheNextOneRun()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        server->files(QStringLiteral("alice"))->putFile(QStringLiteral("B/b.txt"), "b");
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")), QStringLiteral("/A"));
        auto *b = addFolder(alice, QStringLiteral("b"), dir(QStringLiteral("B")), QStringLiteral("/B"));
        QVERIFY(a && b);
        FolderMan::Timing timing;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        // No folder is due by the clock: only the scheduler's own start can
        // bring the second folder's run.
        timing.msecSinceLastSync = [](const Folder *) { return qint64(0); };
        FolderMan::setTiming(timing);

        folderMan->setSyncEnabled(false);
        folderMan->scheduleFolder(a);
        folderMan->scheduleFolder(b);
        QCOMPARE(folderMan->scheduleQueue(), (QList<Folder *>{ a, b }));
        QPointer<Folder> removed(a);
        bool engineStarted = false;
        connect(&a->syncEngine(), &SyncEngine::started, this, [&] { engineStarted = true; });
        bool removing = false;
        // Queued: the removal comes in the turn after the state change,
        // before the engine's start that the folder queued after it.
        connect(
            a, &Folder::syncStateChange, this,
            [&] {
                if (!removed || removing || removed->syncResult().status() != SyncResult::SyncPrepare)
                    return;
                removing = true;
                QCOMPARE(folderMan->currentSyncFolder(), removed.data());
                QVERIFY(!removed->syncEngine().isSyncRunning());
                folderMan->removeFolder(removed);
                // Looked at before the next turn of the loop, which may
                // already start the folder queued behind.
                QVERIFY(!removed);
                QCOMPARE(folderMan->currentSyncFolder(), nullptr);
            },
            Qt::QueuedConnection);
        folderMan->setSyncEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(removing, 10000);
        QVERIFY(!removed);
        QVERIFY(!engineStarted);

        QTRY_COMPARE_WITH_TIMEOUT(readFile(dir(QStringLiteral("B/b.txt"))), QByteArray("b"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning(), 30000);
        QCOMPARE(b->syncResult().status(), SyncResult::Success);
    }

    // A folder busy only with a download on demand has no run that would
    // tell its end: removed, it goes at once, and the download's end finds
    // nothing of it.
    void folderBusyOnlyWithADownloadOnDemandGoesAtRemoval()
    {
        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/hydrating") });
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *f = addFolder(alice, QStringLiteral("v"), dir(QStringLiteral("V")), QStringLiteral("/"), Vfs::WithSuffix);
        QVERIFY(f);
        QCOMPARE(f->vfs().mode(), Vfs::WithSuffix);
        QSignalSpy started(f, &Folder::syncStarted);
        emit f->vfs().beginHydrating();
        QCOMPARE(started.count(), 1);
        QVERIFY(f->isBusy());
        QVERIFY(!f->syncEngine().isSyncRunning());

        QPointer<Folder> removed(f);
        folderMan->removeFolder(f);
        QTRY_VERIFY(!removed);
        QVERIFY(!folderMan->isAnySyncRunning());
    }

    // The 5000 ms check: force-sync interval, retries after failures and
    // delayed follow-ups, with the time since the last run moved on.
    void timeBasedScheduling_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<bool>("scheduled");
        QTest::newRow("success, recently") << 0 << qint64(3600000) << false;
        QTest::newRow("success, force interval passed") << 0 << qint64(7200001) << true;
        QTest::newRow("one failure, before 10 s") << 1 << qint64(10000) << false;
        QTest::newRow("one failure, after 10 s") << 1 << qint64(10001) << true;
        QTest::newRow("two failures, before 60 s") << 2 << qint64(59999) << false;
        QTest::newRow("two failures, after 60 s") << 2 << qint64(60001) << true;
        QTest::newRow("three failures wait for the force interval") << 3 << qint64(3600000) << false;
        QTest::newRow("three failures, force interval passed") << 3 << qint64(7200001) << true;
    }

    void timeBasedScheduling()
    {
        QFETCH(int, failures);
        QFETCH(qint64, since);
        QFETCH(bool, scheduled);

        Folder *f = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&f, &timing);
        QVERIFY(f);
        if (failures > 0)
            server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/?$ status=500")));
        for (int i = 0; i < qMax(failures, 1); ++i) {
            folderMan->scheduleFolder(f);
            QVERIFY(waitForRun(f));
        }
        QCOMPARE(f->consecutiveFailingSyncs(), failures);
        QTRY_VERIFY(!folderMan->isAnySyncRunning());

        timing.msecSinceLastSync = [since](const Folder *) { return since; };
        FolderMan::setTiming(timing);
        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        QMetaObject::invokeMethod(folderMan.get(), "slotScheduleFolderByTime");
        QCOMPARE(queued.count() > 0, scheduled);
        QCOMPARE(f->syncResult().status() == SyncResult::NotYetStarted, scheduled);
    }

    // A file refused is skipped until its retry time, and the row says
    // when that is. Nothing changes on either side by then, and without
    // ETag polling no run would come for hours: the time check starts one
    // when the time the row names has come, not before, and the file goes
    // through once the server takes it. A download refused for too little
    // free space here (no fault: a CTest entry of its own sets the limit,
    // which is read once per process) waits alike, and the run at its time
    // tries it again.
    void skippedItemIsRetriedAtTheTimeItsRowNames_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QString>("fault");
        QTest::newRow("upload refused by the server") << true << QStringLiteral("PUT .*/refused\\.txt$ status=403");
        QTest::newRow("download refused by the server") << false << QStringLiteral("GET .*/refused\\.txt$ status=500");
        QTest::newRow("download waiting for disk space") << false << QString();
    }

    void skippedItemIsRetriedAtTheTimeItsRowNames()
    {
        QFETCH(bool, upload);
        QFETCH(QString, fault);
        const bool waitsForSpace = fault.isEmpty();
        if (waitsForSpace != (freeSpaceLimit() >= qint64(1) << 60))
            QSKIP("the free-space limit far above any disk is set for the row waiting for space alone");
        const auto fileAge = std::exchange(SyncEngine::minimumFileAgeForUpload, std::chrono::milliseconds(0));
        const auto restore = qScopeGuard([fileAge] { SyncEngine::minimumFileAgeForUpload = fileAge; });

        DavTree *tree = server->files(QStringLiteral("alice"));
        QVERIFY(placeRefusedFile(upload, fault));
        Folder *f = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&f, &timing);
        QVERIFY(f);
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        timing.msecsSinceEpoch = [&now] { return now; };
        FolderMan::setTiming(timing);
        // The clock reads this test's own variable: it goes with the test.
        const auto dropClock = qScopeGuard([&timing] {
            timing.msecsSinceEpoch = nullptr;
            FolderMan::setTiming(timing);
        });

        // Refused, then skipped by the next run: the row names the retry.
        for (int run = 0; run < 2; ++run) {
            folderMan->scheduleFolder(f);
            QVERIFY(waitForRun(f));
            QTRY_VERIFY(!folderMan->isAnySyncRunning());
        }
        SyncJournalDb &journal = *f->journalDb();
        auto entry = journal.errorBlacklistEntry(QStringLiteral("refused.txt"));
        QVERIFY(entry.isValid());
        const qint64 retry = entry._lastTryTime + entry._ignoreDuration;
        QCOMPARE(f->nextRetryTime(), retry);
        const SyncResult result = f->syncResult();
        QVERIFY(result.firstItemWaiting());
        const QString row = result.firstItemWaiting()->_errorString;
        const QDateTime retryAt = QDateTime::fromSecsSinceEpoch(retry);
        const QString when = retryAt.date() == QDate::currentDate() ? QLocale().toString(retryAt.time(), QLocale::ShortFormat)
                                                                  : QLocale().toString(retryAt, QLocale::ShortFormat);
        QVERIFY2(row.endsWith(QStringLiteral("(skipped due to earlier error, trying again at %1)").arg(when)), qPrintable(row));

        // Whether a check at that moment queues the folder.
        const auto checkSchedules = [&](qint64 at) {
            now = at;
            QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
            QMetaObject::invokeMethod(folderMan.get(), "slotScheduleFolderByTime");
            return queued.count() > 0;
        };
        QVERIFY(!checkSchedules(retry * 1000 - 1));
        QVERIFY(folderMan->scheduleQueue().isEmpty());

        // The time has come for the journal too, and the server takes it.
        server->clearFaults();
        entry._lastTryTime -= entry._ignoreDuration;
        journal.setErrorBlacklistEntry(entry);
        QSignalSpy finished(f, &Folder::syncFinished);
        QVERIFY(checkSchedules(retry * 1000));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        if (waitsForSpace) {
            // Space is still short: that run tried the file again, and the
            // row names the next time.
            QVERIFY(!QFileInfo::exists(dir(QStringLiteral("T/refused.txt"))));
            const auto again = journal.errorBlacklistEntry(QStringLiteral("refused.txt"));
            QVERIFY(again.isValid());
            QCOMPARE(again._retryCount, entry._retryCount + 1);
            QCOMPARE(again._errorCategory, SyncJournalErrorBlacklistRecord::InsufficientLocalStorage);
            QCOMPARE(f->nextRetryTime(), again._lastTryTime + again._ignoreDuration);
            return;
        }
        if (upload)
            QCOMPARE(tree->readFile(QStringLiteral("refused.txt")), QByteArray("refused"));
        else
            QCOMPARE(readFile(dir(QStringLiteral("T/refused.txt"))), QByteArray("refused"));
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("refused.txt")).isValid());
        QCOMPARE(f->nextRetryTime(), qint64(0));
        // Nothing is due any more: the checks leave the folder alone.
        QTRY_VERIFY(!folderMan->isAnySyncRunning());
        QVERIFY(!checkSchedules(retry * 1000 + 3600000));
    }

    // A row that falls due while a run goes on: the run skipped its file
    // when it looked, so the folder keeps that time, now past, for the time
    // check to start the run after.
    void itemFallingDueDuringARunIsKeptForTheRunAfter_data() { skippedItemIsRetriedAtTheTimeItsRowNames_data(); }

    void itemFallingDueDuringARunIsKeptForTheRunAfter()
    {
        QFETCH(bool, upload);
        QFETCH(QString, fault);
        if (fault.isEmpty())
            QSKIP("the download of another file must go through here");
        const auto fileAge = std::exchange(SyncEngine::minimumFileAgeForUpload, std::chrono::milliseconds(0));
        const auto restore = qScopeGuard([fileAge] { SyncEngine::minimumFileAgeForUpload = fileAge; });

        DavTree *tree = server->files(QStringLiteral("alice"));
        QVERIFY(placeRefusedFile(upload, fault));
        Folder *f = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&f, &timing);
        QVERIFY(f);
        // The first run refuses the file.
        folderMan->scheduleFolder(f);
        QTRY_VERIFY_WITH_TIMEOUT(f->journalDb()->errorBlacklistEntry(QStringLiteral("refused.txt")).isValid(), 30000);
        QTRY_VERIFY(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty());
        SyncJournalDb &journal = *f->journalDb();
        auto entry = journal.errorBlacklistEntry(QStringLiteral("refused.txt"));
        QVERIFY(entry.isValid());

        // The next run skips the file and waits at the server for another
        // one; meanwhile the row's time comes.
        QVERIFY(tree->putFile(QStringLiteral("slow.txt"), "slow"));
        server->addFault(rule(QStringLiteral("GET .*/slow\\.txt$ hold")));
        QSignalSpy finished(f, &Folder::syncFinished);
        qint64 retryAtTheEnd = -1;
        auto context = std::make_unique<QObject>();
        connect(f, &Folder::syncFinished, context.get(), [&] {
            if (retryAtTheEnd < 0)
                retryAtTheEnd = f->nextRetryTime();
        });
        folderMan->scheduleFolder(f);
        QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 1, 30000);
        const qint64 due = QDateTime::currentSecsSinceEpoch() + 1;
        entry._lastTryTime = due - entry._ignoreDuration;
        journal.setErrorBlacklistEntry(entry);
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > due, 5000);
        server->releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        context.reset();
        QCOMPARE(retryAtTheEnd, due);
        QTRY_VERIFY(!folderMan->isAnySyncRunning());
        QCOMPARE(readFile(dir(QStringLiteral("T/slow.txt"))), QByteArray("slow"));
    }

    // A file too young to go up asks for no follow-up run: neither the
    // folder nor the time check runs the folder again while it stays young
    // (saved again and again, each time just before the next run would
    // come); once it is old enough, a run takes it.
    void youngFileBringsNoFollowUpRuns()
    {
        const auto fileAge = std::exchange(SyncEngine::minimumFileAgeForUpload, std::chrono::milliseconds(0));
        const auto restore = qScopeGuard([fileAge] { SyncEngine::minimumFileAgeForUpload = fileAge; });
        // Saved before the folder watches, so that only the runs' own
        // requests start runs.
        makeFile(dir(QStringLiteral("T/saved.txt")), "last save");
        Folder *folder = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&folder, &timing);
        QVERIFY(folder);
        // From now on every file is too young to go up.
        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);

        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && !folder->etagJob(), 30000);
        QCOMPARE(folder->syncEngine().isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
        QCOMPARE(folder->consecutiveFollowUpSyncs(), 0);
        QVERIFY(folderMan->scheduleQueue().isEmpty());

        // The time check leaves it alone, however long ago the run was.
        timing.msecSinceLastSync = [](const Folder *) { return qint64(3600000); };
        FolderMan::setTiming(timing);
        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        QMetaObject::invokeMethod(folderMan.get(), "slotScheduleFolderByTime");
        QCOMPARE(queued.count(), 0);
        QVERIFY(!server->files(QStringLiteral("alice"))->find(QStringLiteral("saved.txt")));

        // Quiet at last: the next run uploads it, and nothing more follows.
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        finished.clear();
        folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, 60000);
        QCOMPARE(server->files(QStringLiteral("alice"))->readFile(QStringLiteral("saved.txt")), QByteArray("last save"));
        QCOMPARE(folder->syncEngine().isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
    }

    // The 5000 ms check keeps the force-sync interval it read until the
    // settings file changes. A change is used by the next check, also when
    // saving replaced the file that was read before.
    void changedForceSyncIntervalReachesTheNextCheck()
    {
        Folder *f = nullptr;
        FolderMan::Timing timing;
        runsWithoutDelay(&f, &timing);
        QVERIFY(f);
        folderMan->scheduleFolder(f);
        QVERIFY(waitForRun(f));
        QTRY_VERIFY(!folderMan->isAnySyncRunning());

        // Whether a check, with the time since the last run at the value,
        // has queued the folder; asked again and again, it stays true.
        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        const auto checkSchedules = [&](qint64 since) {
            timing.msecSinceLastSync = [since](const Folder *) { return since; };
            FolderMan::setTiming(timing);
            QMetaObject::invokeMethod(folderMan.get(), "slotScheduleFolderByTime");
            return queued.count() > 0;
        };
        const auto setForceSyncInterval = [](qint64 msec) {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("%1/forceSyncInterval").arg(Theme::instance()->appName()), msec);
        };

        // An hour since the last run is within the default two hours.
        QVERIFY(!checkSchedules(3600000));
        setForceSyncInterval(1800000);
        QTRY_VERIFY(checkSchedules(3600000));
        QVERIFY(waitForRun(f));
        QTRY_VERIFY(!folderMan->isAnySyncRunning());

        queued.clear();
        QVERIFY(!checkSchedules(1200000));
        setForceSyncInterval(600000);
        QTRY_VERIFY(checkSchedules(1200000));
    }

    // --- Account events ----------------------------------------------------

    void disconnectedAccountLeavesTheQueue()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected() && bob->isConnected(), 20000);
        server->files(QStringLiteral("alice"))->putFile(QStringLiteral("A/a.txt"), "a");
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")), QStringLiteral("/A"));
        auto *a2 = addFolder(alice, QStringLiteral("a2"), dir(QStringLiteral("A2")), QStringLiteral("/A2"));
        auto *b = addFolder(bob, QStringLiteral("b"), dir(QStringLiteral("B")), QStringLiteral("/"));
        QVERIFY(a && a2 && b);
        FolderMan::Timing timing;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);

        server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/?$ delay=3000 times=1")));
        QSignalSpy aStarted(a, &Folder::syncStarted);
        folderMan->scheduleFolder(a);
        folderMan->scheduleFolder(a2);
        folderMan->scheduleFolder(b);
        QVERIFY(aStarted.wait(10000));
        QCOMPARE(folderMan->scheduleQueue(), (QList<Folder *>{ a2, b }));
        QTRY_VERIFY(a->isBusy());

        QSignalSpy aFinished(a, &Folder::syncFinished);
        QSignalSpy queueChanged(folderMan.get(), &FolderMan::scheduleQueueChanged);
        alice->signOut();
        QVERIFY(queueChanged.count() >= 1);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ b });
        QVERIFY(aFinished.wait(10000));
        // Bob's folder still runs.
        QTRY_COMPARE_WITH_TIMEOUT(b->syncResult().status(), SyncResult::Success, 30000);
        QVERIFY(!a2->isBusy());
        QVERIFY(!QFile::exists(dir(QStringLiteral("A/a.txt"))));
    }

    void unsupportedServerPausesOnce()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")));
        auto *b = addFolder(bob, QStringLiteral("b"), dir(QStringLiteral("B")));
        QVERIFY(a && b);
        QSignalSpy paused(a, &Folder::syncPausedChanged);
        MessageCapture capture;
        // What the account reports when the server answers with an old version.
        alice->account()->setServerVersion(QStringLiteral("15.0.2"));
        QCOMPARE(paused.count(), 1);
        QVERIFY(a->syncPaused());
        QVERIFY(!b->syncPaused());
        QVERIFY(capture.contains(QStringLiteral("15.0.2")));
        // A supported version leaves the folder paused.
        alice->account()->setServerVersion(QStringLiteral("27.0.0"));
        QVERIFY(a->syncPaused());
        QCOMPARE(paused.count(), 1);

        // A paused folder is not queued; a connected account queues only
        // its folders that can sync.
        folderMan->setSyncEnabled(false);
        folderMan->scheduleFolder(a);
        QVERIFY(!folderMan->scheduleQueue().contains(a));
        auto *a2 = addFolder(alice, QStringLiteral("a2"), dir(QStringLiteral("A2")));
        QVERIFY(a2);
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        emit alice->stateChanged(AccountState::Connected);
        QVERIFY(folderMan->scheduleQueue().contains(a2));
        QVERIFY(!folderMan->scheduleQueue().contains(a));
    }

    void removedAccountLosesJournalsAndSettingsOnly()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")));
        auto *b = addFolder(bob, QStringLiteral("b"), dir(QStringLiteral("B")));
        QVERIFY(a && b);
        makeFile(dir(QStringLiteral("A/keep.txt")), "keep");
        a->journalDb()->open();
        const QString journal = a->journalDb()->databaseFilePath();
        QVERIFY(QFile::exists(journal));
        // The account's state goes with it.
        const QString aliceId = alice->account()->id();

        AccountManager::instance()->deleteAccount(alice);
        QCOMPARE(folderMan->map().keys(), QStringList{ QStringLiteral("b") });
        QVERIFY(!QFile::exists(journal));
        QCOMPARE(readFile(dir(QStringLiteral("A/keep.txt"))), QByteArray("keep"));
        QCOMPARE(settingsGroupOf(aliceId, QStringLiteral("a")), QString());
        QCOMPARE(settingsGroupOf(bob->account()->id(), QStringLiteral("b")), QStringLiteral("Folders"));
    }

    // A wipe ordered by the server, through the account's RemoteWipe:
    // every folder directory goes, without following links out of it, and
    // the server hears of it only when all went.
    void remoteWipeDeletesTheFolders_data()
    {
        QTest::addColumn<bool>("blocked"); // one directory cannot be removed
        QTest::newRow("all removed") << false;
        QTest::newRow("one directory stays") << true;
    }

    void remoteWipeDeletesTheFolders()
    {
        QFETCH(bool, blocked);
        const QString appPassword = QStringLiteral("app-token-9");
        server->addAppPassword(QStringLiteral("alice"), appPassword);
        auto acc = AccountManager::createAccount();
        acc->setUrl(front->url());
        acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), appPassword));
        auto *alice = AccountManager::instance()->addAccount(acc);
        auto *bob = addAccount(QStringLiteral("bob"));
        AccountManager::instance()->save();
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        const QString appPasswordKey = AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("alice_app-password"), acc->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(appPasswordKey), appPassword, 10000);

        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("wipe/A")), QStringLiteral("/A"));
        auto *a2 = addFolder(alice, QStringLiteral("a2"), dir(QStringLiteral("wipe/A2")), QStringLiteral("/A2"));
        auto *b = addFolder(bob, QStringLiteral("b"), dir(QStringLiteral("B")));
        QVERIFY(a && a2 && b);
        makeFile(dir(QStringLiteral("wipe/A/sub/file.txt")));
        makeFile(dir(QStringLiteral("outside/precious.txt")), "precious");
        makeFile(dir(QStringLiteral("B/bob.txt")), "bob");
        QVERIFY(QFile::link(dir(QStringLiteral("outside")), dir(QStringLiteral("wipe/A/link"))));
        makeFile(dir(QStringLiteral("wipe/A2/x.txt")));
        if (blocked) {
            // An immutable file cannot be removed, not even by the
            // superuser; without that attribute a read-only directory
            // keeps its entries from anyone else.
            // The first folder in alias order fails, the last one goes: the
            // outcome is that of all folders, not of the last one.
            immutable = dir(QStringLiteral("wipe/A/sub/file.txt"));
            if (QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), immutable }) != 0) {
                immutable.clear();
                QFile::setPermissions(dir(QStringLiteral("wipe/A/sub")), QFile::ReadOwner | QFile::ExeOwner);
                if (::geteuid() == 0)
                    QSKIP("Neither immutable files nor directory permissions bind the superuser here");
            }
        }

        server->setWipeOrder(appPassword, true);
        QSignalSpy wipeDone(folderMan.get(), &FolderMan::wipeDone);
        acc->handleInvalidCredentials();
        QTRY_COMPARE_WITH_TIMEOUT(wipeDone.count(), 1, 20000);
        QCOMPARE(wipeDone.first().at(1).toBool(), !blocked);

        QCOMPARE(folderMan->map().keys(), QStringList{ QStringLiteral("b") });
        QCOMPARE(QFile::exists(dir(QStringLiteral("wipe/A"))), blocked);
        QCOMPARE(QFile::exists(dir(QStringLiteral("wipe/A/sub/file.txt"))), blocked);
        QVERIFY(!QFile::exists(dir(QStringLiteral("wipe/A2"))));
        // The link went, not what it pointed to.
        QVERIFY(!QFileInfo(dir(QStringLiteral("wipe/A/link"))).isSymLink());
        QCOMPARE(readFile(dir(QStringLiteral("outside/precious.txt"))), QByteArray("precious"));
        QCOMPARE(readFile(dir(QStringLiteral("B/bob.txt"))), QByteArray("bob"));
        if (!blocked) {
            QTRY_COMPARE_WITH_TIMEOUT(server->wipedTokens(), QStringList{ appPassword }, 10000);
        } else {
            // Nothing is reported while files of the account are left; the
            // report would go out at once, so a moment shows its absence.
            QTest::qWait(500);
            QVERIFY(server->wipedTokens().isEmpty());
        }
    }

    // Two accounts whose folders share files: none of them is added any
    // more, and a wipe of one never deletes the other's files, whether its
    // folder lies inside, around or at the same place.
    void wipeKeepsAnotherAccountsFiles_data()
    {
        QTest::addColumn<QString>("aliceDir");
        QTest::addColumn<QString>("bobDir");
        QTest::newRow("other inside") << QStringLiteral("nest/A") << QStringLiteral("nest/A/bob");
        QTest::newRow("other around") << QStringLiteral("nest/B/alice") << QStringLiteral("nest/B");
        QTest::newRow("same place") << QStringLiteral("nest/C") << QStringLiteral("nest/C");
    }

    void wipeKeepsAnotherAccountsFiles()
    {
        QFETCH(QString, aliceDir);
        QFETCH(QString, bobDir);
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *bob = addAccount(QStringLiteral("bob"));
        QVERIFY(addFolder(alice, QStringLiteral("a"), dir(aliceDir), QStringLiteral("/A")));
        auto *other = addFolder(alice, QStringLiteral("a2"), dir(QStringLiteral("nest/elsewhere")), QStringLiteral("/A2"));
        QVERIFY(other);
        QVERIFY(!addFolder(bob, QStringLiteral("b"), dir(bobDir), QStringLiteral("/B")));
        QCOMPARE(folderMan->map().size(), 2);
        QCOMPARE(settingsGroupOf(bob->account()->id(), QStringLiteral("b")), QString());

        // Such a pair, as a configuration of an older client may hold it.
        FolderDefinition def;
        def.alias = QStringLiteral("b");
        def.localPath = FolderDefinition::prepareLocalPath(dir(bobDir));
        def.targetPath = QStringLiteral("/B");
        def.journalPath = QStringLiteral(".sync_bob.db");
        QVERIFY(folderMan->addFolderInternal(def, bob, createVfsFromPlugin(Vfs::Off)));
        makeFile(dir(bobDir + QStringLiteral("/not-yet-uploaded.txt")), "bob");
        makeFile(dir(aliceDir + QStringLiteral("/alice.txt")), "alice");
        makeFile(dir(QStringLiteral("nest/elsewhere/x.txt")), "x");

        QSignalSpy wipeDone(folderMan.get(), &FolderMan::wipeDone);
        folderMan->slotWipeFolderForAccount(alice);
        QCOMPARE(wipeDone.count(), 1);
        // Files of the account stayed: no success for the server.
        QCOMPARE(wipeDone.first().at(1).toBool(), false);
        QCOMPARE(folderMan->map().keys(), QStringList{ QStringLiteral("b") });
        QCOMPARE(readFile(dir(bobDir + QStringLiteral("/not-yet-uploaded.txt"))), QByteArray("bob"));
        QVERIFY(!QFile::exists(dir(QStringLiteral("nest/elsewhere"))));
    }

    void wipeOfAccountWithoutFoldersReportsNoSuccess()
    {
        auto *bob = addAccount(QStringLiteral("bob"));
        QSignalSpy listChanged(folderMan.get(), &FolderMan::folderListChanged);
        QSignalSpy wipeDone(folderMan.get(), &FolderMan::wipeDone);
        folderMan->slotWipeFolderForAccount(bob);
        QCOMPARE(listChanged.count(), 1);
        QCOMPARE(wipeDone.count(), 1);
        QCOMPARE(wipeDone.first().at(1).toBool(), false);
    }

    // --- The tray's overall status -------------------------------------------

    void trayOverallStatus_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // a negative value: paused, with that status negated
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("waitingAt"); // the folder whose last run left a file waiting, or -1
        using S = SyncResult;
        QTest::newRow("no folder") << QList<int>{} << int(S::Undefined) << -1;
        QTest::newRow("one problem shows success") << QList<int>{ S::Problem } << int(S::Success) << -1;
        QTest::newRow("one never run shows error") << QList<int>{ S::Undefined } << int(S::Error) << -1;
        QTest::newRow("one paused") << QList<int>{ -S::Success } << int(S::Paused) << -1;
        QTest::newRow("one running") << QList<int>{ S::SyncRunning } << int(S::SyncRunning) << -1;
        QTest::newRow("success and error") << QList<int>{ S::Success, S::Error } << int(S::Error) << -1;
        QTest::newRow("setup error") << QList<int>{ S::Success, S::SetupError } << int(S::Error) << -1;
        QTest::newRow("paused and success") << QList<int>{ -S::Success, S::Success } << int(S::Success) << -1;
        QTest::newRow("both paused") << QList<int>{ -S::Success, -S::Error } << int(S::Paused) << -1;
        QTest::newRow("aborted and paused") << QList<int>{ S::SyncAbortRequested, -S::Success } << int(S::Paused) << -1;
        QTest::newRow("running and success") << QList<int>{ S::SyncRunning, S::Success } << int(S::SyncRunning) << -1;
        QTest::newRow("preparing and problem") << QList<int>{ S::SyncPrepare, S::Problem } << int(S::SyncRunning) << -1;
        QTest::newRow("two not yet started") << QList<int>{ S::NotYetStarted, S::NotYetStarted } << int(S::Undefined) << -1;
        // A file that waits for its retry, for space or for a quiet moment
        // is not synced yet.
        QTest::newRow("one problem with a waiting file") << QList<int>{ S::Problem } << int(S::Problem) << 0;
        QTest::newRow("success and a waiting file") << QList<int>{ S::Success, S::Problem } << int(S::Problem) << 1;
        QTest::newRow("waiting file and running") << QList<int>{ S::Problem, S::SyncRunning } << int(S::SyncRunning) << 0;
        QTest::newRow("waiting file and error") << QList<int>{ S::Problem, S::Error } << int(S::Error) << 0;
    }

    void trayOverallStatus()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, expected);
        QFETCH(int, waitingAt);
        QVector<std::pair<bool, SyncResult>> folders;
        for (int status : statuses) {
            SyncResult result;
            if (folders.size() == waitingAt) {
                auto item = SyncFileItemPtr::create();
                item->_file = QStringLiteral("waits.txt");
                item->_status = SyncFileItem::BlacklistedError;
                item->_instruction = QUARN_INSTRUCTION_IGNORE;
                result.processCompletedItem(item);
            }
            result.setStatus(SyncResult::Status(qAbs(status)));
            folders.append({ status < 0, result });
        }
        SyncResult::Status status;
        bool conflicts = true;
        FolderMan::overallStatus(folders, folders.size(), &status, &conflicts);
        QCOMPARE(int(status), expected);
        QVERIFY(!conflicts);
        if (!folders.isEmpty()) {
            folders.last().second.setNumOldConflictItems(1);
            FolderMan::overallStatus(folders, folders.size(), &status, &conflicts);
            QVERIFY(conflicts);
        }
    }

    void trayOverallStatusOfRealFolders()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        auto *a = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")));
        auto *b = addFolder(alice, QStringLiteral("b"), dir(QStringLiteral("B")));
        QVERIFY(a && b);
        SyncResult::Status status;
        bool conflicts = true;
        FolderMan::trayOverallStatus({ nullptr }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Undefined);
        a->setSyncPaused(true);
        FolderMan::trayOverallStatus({ a }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Paused);
        b->setSyncPaused(true);
        FolderMan::trayOverallStatus({ a, b }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Paused);
        QVERIFY(!conflicts);
    }

    // The tray icon shows the worst state of the folders the user has not
    // paused. A lost folder (its directory or journal gone) syncs nothing
    // and its row says why, paused or not: its error stays on the icon
    // beside a folder in sync, and beside one the user paused.
    void trayIconShowsTheWorstFolderNotPausedByTheUser()
    {
        fernwoldGui gui(nullptr);
        const Theme *theme = Theme::instance();
        const auto iconOf = [&](SyncResult::Status status) { return theme->syncStateIcon(status, true).cacheKey(); };
        auto *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        auto *lost = addFolder(alice, QStringLiteral("a"), dir(QStringLiteral("A")));
        auto *kept = addFolder(alice, QStringLiteral("b"), dir(QStringLiteral("B")));
        QVERIFY(lost && kept);
        FolderMan::Timing timing;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);
        for (Folder *folder : { lost, kept }) {
            folderMan->scheduleFolder(folder);
            QVERIFY(waitForRun(folder));
        }
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(gui.tray()->icon().cacheKey(), iconOf(SyncResult::Success));

        QVERIFY(QDir(lost->path()).removeRecursively());
        lost->slotWatchedPathChanged(lost->cleanPath(), Folder::ChangeReason::Other);
        QVERIFY(lost->isLocalRootLost());
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(gui.tray()->icon().cacheKey(), iconOf(SyncResult::Error));

        // Paused as its message suggests: still lost, still an error.
        lost->setSyncPaused(true);
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(gui.tray()->icon().cacheKey(), iconOf(SyncResult::Error));
        // Also when it is the only one not paused by hand.
        kept->setSyncPaused(true);
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(gui.tray()->icon().cacheKey(), iconOf(SyncResult::Error));
        SyncResult::Status status;
        bool conflicts = true;
        FolderMan::trayOverallStatus({ lost }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Error);
    }

    void trayTooltipStatusString_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("text");
        using S = SyncResult;
        QTest::newRow("undefined") << int(S::Undefined) << false << false << QStringLiteral("Undefined state.");
        QTest::newRow("not yet started") << int(S::NotYetStarted) << false << false << QStringLiteral("Waiting to start syncing.");
        QTest::newRow("prepare") << int(S::SyncPrepare) << false << false << QStringLiteral("Preparing for sync.");
        QTest::newRow("running") << int(S::SyncRunning) << false << false << QStringLiteral("Sync is running.");
        QTest::newRow("aborted") << int(S::SyncAbortRequested) << false << false << QStringLiteral("Sync request was cancelled.");
        QTest::newRow("success") << int(S::Success) << false << false << QStringLiteral("Last sync was successful.");
        QTest::newRow("problem with conflicts") << int(S::Problem) << true << false << QStringLiteral("Sync finished with unresolved conflicts.");
        QTest::newRow("files waiting") << int(S::Problem) << false << false << QStringLiteral("Some files are waiting to be synced.");
        QTest::newRow("success, conflicts, paused") << int(S::Success) << true << true
                                                    << QStringLiteral("Sync finished with unresolved conflicts. (Sync is paused)");
        QTest::newRow("error") << int(S::Error) << false << false << QString();
        QTest::newRow("error paused") << int(S::Error) << false << true << QStringLiteral(" (Sync is paused)");
        QTest::newRow("setup error") << int(S::SetupError) << false << false << QStringLiteral("Setup error.");
        QTest::newRow("paused") << int(S::Paused) << false << false << QStringLiteral("Sync is paused.");
    }

    void trayTooltipStatusString()
    {
        QFETCH(int, status);
        QFETCH(bool, conflicts);
        QFETCH(bool, paused);
        QFETCH(QString, text);
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::Status(status), conflicts, paused), text);
    }

    // --- Local paths for new sync folders ------------------------------------

    void checkPathValidity_data()
    {
        QTest::addColumn<QString>("path"); // below the work directory; "@file" etc. are set up
        QTest::addColumn<QString>("user"); // the server user, empty for an invalid URL
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");
        const QString holds = QStringLiteral("The local folder %1 already contains a folder used in a folder sync connection. Please pick another one!");
        const QString inside = QStringLiteral("The local folder %1 is already contained in a folder used in a folder sync connection. Please pick another one!");
        QTest::newRow("empty") << QStringLiteral("@empty") << QString() << int(FolderMan::PathUnusable) << QStringLiteral("No valid folder selected!");
        QTest::newRow("file") << QStringLiteral("file.txt") << QString() << int(FolderMan::PathUnusable) << QStringLiteral("The selected path is not a folder!");
        QTest::newRow("missing below existing") << QStringLiteral("new/deeper") << QString() << int(FolderMan::PathOk) << QString();
        QTest::newRow("missing up to the root") << QStringLiteral("@nowhere") << QString() << int(FolderMan::PathOk) << QString();
        QTest::newRow("unwritable") << QStringLiteral("@readonly") << QString() << int(FolderMan::PathUnusable)
                                    << QStringLiteral("You have no permission to write to the selected folder!");
        QTest::newRow("holds a sync folder") << QStringLiteral("Data") << QString() << int(FolderMan::PathHoldsSyncFolder) << holds;
        QTest::newRow("inside a sync folder") << QStringLiteral("Data/Sync/Sub") << QString() << int(FolderMan::PathInsideSyncFolder) << inside;
        QTest::newRow("sibling with longer name") << QStringLiteral("Data/SyncB") << QString() << int(FolderMan::PathOk) << QString();
        const QString synced = QStringLiteral("There is already a sync from the server to this local folder. Please pick another local folder!");
        QTest::newRow("same folder other user") << QStringLiteral("Data/Sync") << QStringLiteral("bob") << int(FolderMan::PathAlreadySynced) << synced;
        QTest::newRow("same folder same user") << QStringLiteral("Data/Sync") << QStringLiteral("alice") << int(FolderMan::PathAlreadySynced) << synced;
        QTest::newRow("same folder, no server given") << QStringLiteral("Data/Sync") << QString() << int(FolderMan::PathAlreadySynced) << synced;
        QTest::newRow("other letter case is another folder") << QStringLiteral("data/sync") << QStringLiteral("alice") << int(FolderMan::PathOk) << QString();
        QTest::newRow("through a link") << QStringLiteral("linkToSync/Sub") << QString() << int(FolderMan::PathInsideSyncFolder) << inside;
        // Folders that would synchronise the client's own files.
        QTest::newRow("the file-system root") << QStringLiteral("@root") << QString() << int(FolderMan::PathUnusable)
                                              << QStringLiteral("The local folder %1 is the root of the file system. Please pick another one!");
        QTest::newRow("the home folder") << QStringLiteral("@home") << QString() << int(FolderMan::PathUnusable)
                                         << QStringLiteral("The local folder %1 is your home folder. Please pick a folder inside it!");
        QTest::newRow("the configuration folder") << QStringLiteral("@config") << QString() << int(FolderMan::PathUnusable)
                                                  << QStringLiteral("The local folder %1 holds the configuration, data or log folder of Brennova. "
                                                                    "Please pick another one!");
        QTest::newRow("around the log folder") << QStringLiteral("@logsParent") << QString() << int(FolderMan::PathUnusable)
                                               << QStringLiteral("The local folder %1 holds the configuration, data or log folder of Brennova. "
                                                                 "Please pick another one!");
    }

    void checkPathValidity()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(int, result);
        QFETCH(QString, message);

        auto *alice = addAccount(QStringLiteral("alice"));
        QVERIFY(addFolder(alice, QStringLiteral("sync"), dir(QStringLiteral("Data/Sync"))));
        makeFile(dir(QStringLiteral("file.txt")));
        QDir().mkpath(dir(QStringLiteral("data/sync")));
        QDir().mkpath(dir(QStringLiteral("Data/Sync/Sub")));
        QVERIFY(QFile::link(dir(QStringLiteral("Data/Sync")), dir(QStringLiteral("linkToSync"))));

        if (path == QLatin1String("@empty")) {
            path.clear();
        } else if (path == QLatin1String("@nowhere")) {
            // A missing path below the filesystem root is judged by "/".
            path = QStringLiteral("/brennova-test-missing/a/b");
            if (!QFileInfo(QStringLiteral("/")).isWritable())
                result = FolderMan::PathUnusable, message = QStringLiteral("You have no permission to write to the selected folder!");
        } else if (path == QLatin1String("@root")) {
            path = QStringLiteral("/");
        } else if (path == QLatin1String("@home")) {
            path = QDir::homePath();
        } else if (path == QLatin1String("@config")) {
            path = ConfigFile().configPath();
            path.chop(1);
        } else if (path == QLatin1String("@logsParent")) {
            // Logs kept in a folder of their own, elsewhere.
            QDir().mkpath(dir(QStringLiteral("Elsewhere/logs")));
            ConfigFile().setLogDir(dir(QStringLiteral("Elsewhere/logs")));
            path = dir(QStringLiteral("Elsewhere"));
        } else if (path == QLatin1String("@readonly")) {
            path = dir(QStringLiteral("ro"));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
            // The superuser may write anywhere; a directory of the kernel's
            // takes the part then.
            if (QFileInfo(path).isWritable())
                path = QStringLiteral("/proc/1");
        } else {
            path = dir(path);
        }
        QUrl url;
        if (!user.isEmpty()) {
            url = front->url();
            url.setUserName(user);
        }
        const auto answer = folderMan->checkPathValidityForNewFolder(path, url);
        QCOMPARE(int(answer.first), result);
        QCOMPARE(answer.second, message.contains(QLatin1String("%1")) ? message.arg(path) : message);
    }

    void missingPathsAreCheckedByTheirNearestAncestor()
    {
        QCOMPARE(FolderMan::checkPathValidityRecursive(dir(QStringLiteral("a/b/c"))), QString());
        makeFile(dir(QStringLiteral("file")));
        QCOMPARE(FolderMan::checkPathValidityRecursive(dir(QStringLiteral("file/a"))), QStringLiteral("The selected path is not a folder!"));
        QCOMPARE(FolderMan::canonicalPath(dir(QStringLiteral("x/y"))), QFileInfo(work->path()).canonicalFilePath() + QStringLiteral("/x/y"));
    }

    void proposesAFreePath()
    {
        auto *alice = addAccount(QStringLiteral("alice"));
        QDir().mkpath(dir(QStringLiteral("Sync")));
        QDir().mkpath(dir(QStringLiteral("Sync2")));
        const QUrl url = front->url();
        QCOMPARE(folderMan->findGoodPathForNewSyncFolder(dir(QStringLiteral("Sync")), url, FolderMan::RequireFreshPath), dir(QStringLiteral("Sync3")));
        QCOMPARE(folderMan->findGoodPathForNewSyncFolder(dir(QStringLiteral("Sync")), url, FolderMan::AllowExistingPath), dir(QStringLiteral("Sync")));

        // Taken by a sync of the same server and user: the next one.
        QUrl aliceUrl = url;
        aliceUrl.setUserName(QStringLiteral("alice"));
        QVERIFY(addFolder(alice, QStringLiteral("s"), dir(QStringLiteral("Sync"))));
        QCOMPARE(folderMan->findGoodPathForNewSyncFolder(dir(QStringLiteral("Sync")), aliceUrl, FolderMan::AllowExistingPath), dir(QStringLiteral("Sync2")));
        // Inside a sync folder nothing can be found.
        QCOMPARE(folderMan->findGoodPathForNewSyncFolder(dir(QStringLiteral("Sync/In")), aliceUrl, FolderMan::RequireFreshPath), dir(QStringLiteral("Sync/In")));
    }

    void backupNames()
    {
        const QString x = dir(QStringLiteral("X"));
        QCOMPARE(FolderMan::getBackupName(x), x + QStringLiteral(" (backup)"));
        QDir().mkpath(x + QStringLiteral(" (backup)"));
        QDir().mkpath(x + QStringLiteral(" (backup 2)"));
        QCOMPARE(FolderMan::getBackupName(x), x + QStringLiteral(" (backup 3)"));
        QCOMPARE(FolderMan::getBackupName(x + QLatin1Char('/')), x + QStringLiteral(" (backup 3)"));
        QCOMPARE(FolderMan::getBackupName(QStringLiteral("/")), QString());
    }

    // Starting from scratch moves old content aside and never deletes.
    void startFromScratch()
    {
        QVERIFY(!folderMan->startFromScratch(QString()));

        const QString missing = dir(QStringLiteral("missing")) + QLatin1Char('/');
        QVERIFY(folderMan->startFromScratch(missing));
        QVERIFY(QFileInfo(missing).isDir());

        const QString empty = dir(QStringLiteral("empty")) + QLatin1Char('/');
        QDir().mkpath(empty);
        QVERIFY(folderMan->startFromScratch(empty));
        QVERIFY(!QFile::exists(dir(QStringLiteral("empty (backup)"))));

        auto *alice = addAccount(QStringLiteral("alice"));
        const QString full = dir(QStringLiteral("full")) + QLatin1Char('/');
        auto *f = addFolder(alice, QStringLiteral("full"), full);
        QVERIFY(f);
        makeFile(full + QStringLiteral("old.txt"), "old");
        makeFile(full + QStringLiteral(".hidden"), "hidden");
        QDir().mkpath(dir(QStringLiteral("full (backup)")));
        QVERIFY(f->journalDb()->open());
        QVERIFY(folderMan->startFromScratch(full));
        QVERIFY(QFileInfo(full).isDir());
        QVERIFY(QDir(full).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QCOMPARE(readFile(dir(QStringLiteral("full (backup 2)/old.txt"))), QByteArray("old"));
        QCOMPARE(readFile(dir(QStringLiteral("full (backup 2)/.hidden"))), QByteArray("hidden"));
    }
};

} // namespace VYC

QTEST_MAIN(VYC::TestFolderMan)
#include "testfolderman.moc"
