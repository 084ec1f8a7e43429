#include <QtTest>

#include "davtree.h"
#include "messagecapture.h"
#include "syncedfoldertesting.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace VYC;
using Test::copyFile;
using Test::copyTree;
using Test::entriesBelow;
using Test::mtimeOf;
using Test::requestsWith;
using Test::setMtime;

// A synchronised folder is the folder its journal describes: when another
// folder, a link to one, a copy or a restore from a backup stands at its
// path, or its journal goes, nothing on the server is removed or
// overwritten because of records that describe something else. Real file
// operations, the folder's own watcher, and the test server over HTTP.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
// The journal's name in the tests of the journal alone.
const QString journalName = QStringLiteral(".sync_journal.db");

// Written with a time in the past, each one a second later than the one
// before: old enough for the next run to upload, and never the time a file
// had before.
void writeFile(const QString &path, const QByteArray &data)
{
    static qint64 age = 100000;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
        file.write(data);
    }
    setMtime(path, QDateTime::currentSecsSinceEpoch() - age--);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Puts a link to target at path in one step, as "ln -sfn" does.
void pointLink(const QString &path, const QString &target)
{
    const QString fresh = path + QStringLiteral(".new");
    QFile::remove(fresh);
    QVERIFY(QFile::link(target, fresh));
    QCOMPARE(std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
}

// The PUT requests whose body was this content.
int putsOf(const TestServer &server, const QByteArray &content)
{
    int n = 0;
    for (const auto &entry : server.requestLog())
        n += entry.method == "PUT" && entry.body == content ? 1 : 0;
    return n;
}

// Runs a step at the moment a log line with a given text is written, on the
// thread that writes it, once: a hook at a point the program names in its
// log, with nothing added to the program for it.
class LogHook
{
public:
    LogHook()
    {
        current() = this;
        _previous = qInstallMessageHandler(&LogHook::handler);
    }
    ~LogHook()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    void on(const QString &text, std::function<void()> step) { _steps.append({ text, std::move(step), false }); }
    bool allFired() const
    {
        return std::all_of(_steps.cbegin(), _steps.cend(), [](const Step &step) { return step.fired; });
    }

private:
    struct Step
    {
        QString text;
        std::function<void()> step;
        bool fired;
    };
    static LogHook *&current()
    {
        static LogHook *hook = nullptr;
        return hook;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogHook *hook = current();
        if (!hook)
            return;
        for (auto &step : hook->_steps) {
            if (!step.fired && message.contains(step.text)) {
                step.fired = true;
                step.step();
            }
        }
        if (hook->_previous)
            hook->_previous(type, context, message);
    }

    QtMessageHandler _previous = nullptr;
    QVector<Step> _steps;
};

// std::rename, with the failure written to *error (the steps of a hook run
// outside the test function and cannot stop it).
void renameOrNote(const QString &from, const QString &to, QString *error)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 && error->isEmpty())
        *error = QStringLiteral("rename %1 -> %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
}

// Whether the window's thread goes on answering: a thread of its own asks it
// again and again for a queued call. A call left unanswered for far longer
// than any busy machine leaves one waiting means that the thread was held
// (waiting for a lock), not slow.
class EventLoopWatch
{
public:
    explicit EventLoopWatch(QObject *onGuiThread)
        : _state(std::make_shared<State>())
    {
        _thread = std::thread([state = _state, target = QPointer<QObject>(onGuiThread)] {
            while (!state->stop) {
                QMetaObject::invokeMethod(target, [state] { state->answer.release(); }, Qt::QueuedConnection);
                if (!state->answer.tryAcquire(1, heldMsec)) {
                    ++state->unanswered;
                    state->answer.acquire();
                }
                // At a pace that leaves the machine to the test.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~EventLoopWatch()
    {
        _state->stop = true;
        _state->answer.release();
        _thread.join();
    }
    int unanswered() const { return _state->unanswered; }

private:
    static constexpr int heldMsec = 20000;
    struct State
    {
        QSemaphore answer;
        std::atomic<bool> stop{ false };
        std::atomic<int> unanswered{ 0 };
    };
    std::shared_ptr<State> _state;
    std::thread _thread;
};

} // namespace

class TestFolderIdentity : public QObject, public Test::ManagedFolderFixture
{
    Q_OBJECT

    // The files the tests start with, synced both ways.
    void seed(const QString &folderPath)
    {
        writeFile(folderPath + QStringLiteral("hello.txt"), "hello");
        writeFile(folderPath + QStringLiteral("a.txt"), "a, as synced");
        writeFile(folderPath + QStringLiteral("b.txt"), "b");
        writeFile(folderPath + QStringLiteral("c.txt"), "c");
        writeFile(folderPath + QStringLiteral("d/x.txt"), "x");
        writeFile(folderPath + QStringLiteral("d/e/y.txt"), "y");
        runOnce();
        QVERIFY(lastRunSucceeded());
        for (const auto &name : seeded())
            QCOMPARE(server->files(userName)->readFile(name), readFile(folderPath + name));
    }

    // The folder at root, watched, with the seeded files synced. The
    // caller stops when QTest::currentTestFailed().
    void makeSeededFolder()
    {
        makeWatchedFolder(root);
        if (QTest::currentTestFailed())
            return;
        seed(root);
    }

    // The folder at root, watched, and a.txt in it synced by one run: where
    // the tests of a single journal start. The caller stops when
    // QTest::currentTestFailed().
    void syncOneFile()
    {
        makeWatchedFolder(root);
        if (QTest::currentTestFailed())
            return;
        writeFile(root + QStringLiteral("a.txt"), "a");
        runOnce();
        QVERIFY(lastRunSucceeded());
    }

    // The seeded folder at root, watched, moved away and put back at its
    // path, with the listing of the careful run that follows met by the
    // server fault `listing`. `runs` is the number of runs finished before
    // it was put back. The caller stops when QTest::currentTestFailed().
    void seedAndPutBackWithListing(const QString &listing, int *runs)
    {
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;
        const QString held = base + QStringLiteral("/held");
        QVERIFY(QDir().rename(cleanRoot(), held));
        QTRY_VERIFY(folder->isLocalRootLost());
        server->addFault(rule(listing));
        *runs = finished->count();
        QVERIFY(QDir().rename(held, cleanRoot()));
    }

    // The records of the folder's journal.
    int recordCount() const
    {
        int n = 0;
        if (!folder->journalDb()->getFilesBelowPath(QByteArray(), [&n](const SyncJournalFileRecord &) { ++n; }))
            return -1;
        return n;
    }

    // The parent of the sync folder (base/p) is renamed to base/p-away and
    // a folder made at the sync folder's path, holding the journal's files
    // and either the folder's hello.txt (moved) or copies of its files with
    // a.txt changed, and a file of its own. A few system calls, as a
    // program would do it.
    void putAnotherFolderAtThePath(bool filesDiffer, QString *error) const
    {
        const QString away = base + QStringLiteral("/p-away/sync");
        renameOrNote(base + QStringLiteral("/p"), base + QStringLiteral("/p-away"), error);
        if (!QDir().mkpath(cleanRoot()) && error->isEmpty())
            *error = QStringLiteral("mkdir ") + cleanRoot();
        moveJournalFiles(away, cleanRoot(), error);
        if (!filesDiffer) {
            renameOrNote(away + QStringLiteral("/hello.txt"), root + QStringLiteral("hello.txt"), error);
            return;
        }
        for (const auto &name : seeded()) {
            QDir().mkpath(QFileInfo(root + name).absolutePath());
            if (!QFile::copy(away + QLatin1Char('/') + name, root + name) && error->isEmpty())
                *error = QStringLiteral("copy ") + name;
        }
        QFile changed(root + QStringLiteral("a.txt"));
        if (!changed.open(QIODevice::WriteOnly | QIODevice::Truncate) || changed.write("a, in the other folder") < 0)
            *error = QStringLiteral("write a.txt");
        changed.close();
        QFile own(root + QStringLiteral("secret.txt"));
        if (!own.open(QIODevice::WriteOnly) || own.write("the other folder's own") < 0)
            *error = QStringLiteral("write secret.txt");
    }

    // What "rsync -a --delete from/ to/" leaves, in one go: what from lacks
    // is removed, a file whose size or time differs is copied beside under a
    // temporary name and renamed over its name, a file alike is left alone.
    static void putBackAsRsyncDoes(const QString &from, const QString &to)
    {
        const QStringList wanted = entriesBelow(from);
        QStringList extra = entriesBelow(to);
        // Children before their folders.
        std::reverse(extra.begin(), extra.end());
        for (const auto &entry : qAsConst(extra)) {
            if (wanted.contains(entry))
                continue;
            const QString path = to + QLatin1Char('/') + entry;
            QVERIFY2(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path), qPrintable(path));
        }
        for (const auto &entry : wanted) {
            const QString source = from + QLatin1Char('/') + entry;
            const QString target = to + QLatin1Char('/') + entry;
            const QFileInfo sourceInfo(source);
            const QFileInfo targetInfo(target);
            if (sourceInfo.isDir()) {
                QVERIFY(QDir().mkpath(target));
                continue;
            }
            if (targetInfo.isFile() && targetInfo.size() == sourceInfo.size() && mtimeOf(target) == mtimeOf(source))
                continue;
            const QString part = targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".part");
            copyFile(source, part);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()), 0);
        }
    }

    // The folder's black list in the settings, as the next start reads it.
    QStringList storedBlackList() const
    {
        FolderDefinition loaded;
        auto settings = state->settings();
        settings->beginGroup(QStringLiteral("Folders"));
        settings->beginGroup(QStringLiteral("f"));
        if (!FolderDefinition::load(*settings, QStringLiteral("f"), &loaded))
            return { QStringLiteral("<not loaded>") };
        return loaded.selectiveSyncLists.value(SyncJournalDb::BlackList);
    }

    static QStringList seeded()
    {
        return { QStringLiteral("hello.txt"), QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"),
            QStringLiteral("d/x.txt"), QStringLiteral("d/e/y.txt") };
    }

    // Four top folders, each with files two levels deep, and a file at the
    // top: a tree that mv removes folder by folder.
    QStringList seedTree(const QString &folderPath)
    {
        QStringList names{ QStringLiteral("top.txt") };
        for (int i = 0; i < 4; ++i) {
            for (const auto &name : { QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), QStringLiteral("sub/deeper/c.txt") })
                names.append(QStringLiteral("t%1/").arg(i) + name);
        }
        for (const auto &name : qAsConst(names))
            writeFile(folderPath + name, name.toUtf8());
        return names;
    }

    // The folder as the next start of the program makes it: the one that
    // was there is unloaded (a quit), and a new one made from what the
    // settings hold of it, its journal as it is.
    void restartFolder()
    {
        FolderDefinition stored;
        {
            auto settings = state->settings();
            settings->beginGroup(QStringLiteral("Folders"));
            settings->beginGroup(QStringLiteral("f"));
            QVERIFY(FolderDefinition::load(*settings, QStringLiteral("f"), &stored));
        }
        finished.reset();
        folderMan->unloadAndDeleteAllFolders();
        folder = folderMan->addFolderInternal(stored, state.data(), createVfsFromPlugin(stored.virtualFilesMode));
        QVERIFY(folder);
        finished = std::make_unique<QSignalSpy>(folder, &Folder::syncFinished);
        watch();
    }

private slots:
    void initTestCase()
    {
        // A lost sync folder is looked for, and must be still, for 300 ms.
        setUpWatching(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    }

    void init()
    {
        Folder::setLocalRootCheckIntervalForTesting(std::chrono::milliseconds(300));
        Folder::setRemovalQuietIntervalForTesting(std::chrono::milliseconds(300));
        startAccount(userName, password);
    }

    void cleanup() { stopFolder(); }

    // ---- the journal is the file at its path ------------------------

    // Another file under the journal's name, or the journal's folder moved
    // away and another put in its place: the connection to the file that
    // was there is not used on (its writes would land in the moved folder's
    // journal, or describe this folder in another's), and the file found is
    // opened only once its owner takes it.
    void journalReplacedUnderAnOpenConnectionIsNotUsedOn_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("copy put in its place") << QStringLiteral("copy");
        QTest::newRow("empty file put in its place") << QStringLiteral("empty");
        QTest::newRow("folder moved, another with a copy in its place") << QStringLiteral("folder");
    }

    void journalReplacedUnderAnOpenConnectionIsNotUsedOn()
    {
        QFETCH(QString, how);
        const QString folderPath = base + QStringLiteral("/j");
        QVERIFY(QDir().mkpath(folderPath));
        const QString path = folderPath + QLatin1Char('/') + journalName;
        SyncJournalDb db(path);
        SyncJournalFileRecord record;
        record._path = "a.txt";
        record._type = ItemTypeFile;
        record._etag = "e1";
        record._fileId = "id1";
        record._modtime = 1000;
        record._fileSize = 1;
        QVERIFY(db.setFileRecord(record));
        db.commit(QStringLiteral("test"), false);
        QCOMPARE(db.fileAtPath(), SyncJournalDb::FileAtPath::TheOpenedOne);

        // The copy as a backup holds it: what the write-ahead log has is
        // in the file.
        db.close();
        const QString copy = base + QStringLiteral("/copy.db");
        QVERIFY(QFile::copy(path, copy));
        QVERIFY(db.open());
        const QString away = base + QStringLiteral("/away");
        if (how == QLatin1String("folder")) {
            QVERIFY(QDir().rename(folderPath, away));
            QVERIFY(QDir().mkpath(folderPath));
            QVERIFY(QFile::copy(copy, path));
        } else {
            if (how == QLatin1String("empty")) {
                QFile empty(copy);
                QVERIFY(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
            }
            QCOMPARE(std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()), 0);
        }
        QCOMPARE(db.fileAtPath(), SyncJournalDb::FileAtPath::AnotherOne);

        QSignalSpy lost(&db, &SyncJournalDb::lost);
        MessageCapture log;
        record._path = "b.txt";
        QVERIFY(!db.setFileRecord(record));
        QVERIFY(log.contains(QStringLiteral("is another file now")));
        QCOMPARE(lost.count(), 1);
        // Not opened behind the owner's back, read or write.
        SyncJournalFileRecord read;
        QVERIFY(!db.getFileRecord(QByteArray("a.txt"), &read));
        QVERIFY(!db.setFileRecord(record));
        QCOMPARE(lost.count(), 1);
        if (how == QLatin1String("folder")) {
            // Nothing went into the journal of the folder moved away.
            SyncJournalDb moved(away + QLatin1Char('/') + journalName);
            QVERIFY(moved.getFileRecord(QByteArray("b.txt"), &read));
            QVERIFY(!read.isValid());
        }

        QVERIFY(db.adoptFileAtPath());
        QCOMPARE(db.fileAtPath(), SyncJournalDb::FileAtPath::TheOpenedOne);
        QVERIFY(db.getFileRecord(QByteArray("a.txt"), &read));
        // The copy holds the record; the empty file is a journal without any.
        QCOMPARE(read.isValid(), how != QLatin1String("empty"));
        QVERIFY(db.setFileRecord(record));
    }

    // A backup of the folder, taken while the program runs (the journal's
    // log as it is then), is put back as "rsync -a --delete" does it after
    // more was synced: a file another device added on the server came down
    // since. rsync renames its copies over the log and the shared-memory
    // file, and over the journal file only when that differs (here it does
    // not: only the log tells the two journals apart). The folder is lost as
    // replaced, takes the journal put back and compares afresh: the server's
    // file is not removed there, and comes down again.
    void backupPutBackUnderTheRunningJournalIsComparedAfresh()
    {
        syncOneFile();
        if (QTest::currentTestFailed())
            return;
        const QString backup = base + QStringLiteral("/backup");
        copyTree(cleanRoot(), backup);
        QVERIFY(QFileInfo::exists(journalIn(backup) + QStringLiteral("-wal")));

        server->files(userName)->putFile(QStringLiteral("later.txt"), "added by another device");
        runOnce();
        QVERIFY(lastRunSucceeded());
        QCOMPARE(readFile(root + QStringLiteral("later.txt")), QByteArray("added by another device"));
        QCOMPARE(readFile(journalIn(backup)), readFile(journalIn(cleanRoot())));
        QVERIFY(readFile(journalIn(backup) + QStringLiteral("-wal")) != readFile(journalIn(cleanRoot()) + QStringLiteral("-wal")));

        server->clearRequestLog();
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        MessageCapture log(MessageCapture::Echo::On);
        const auto journalFile = FileIdentity::ofEntry(journalIn(cleanRoot()));
        const int runs = finished->count();
        putBackAsRsyncDoes(backup, cleanRoot());
        if (QTest::currentTestFailed())
            return;
        QVERIFY(FileIdentity::ofEntry(journalIn(cleanRoot())) == journalFile);
        waitUntilSyncingAt(root, runs);

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("later.txt")), QByteArray("added by another device"));
        QVERIFY(std::any_of(errors.begin(), errors.end(), [](const QList<QVariant> &args) {
            return args.at(1).toString().contains(QStringLiteral("another folder, or another journal"));
        }));
        QVERIFY(log.contains(QStringLiteral("compares it with the server afresh")));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(root + QStringLiteral("later.txt")), QByteArray("added by another device"), 30000);
        QCOMPARE(readFile(root + QStringLiteral("a.txt")), QByteArray("a"));
    }

    // ---- the folder replaced while the program runs ------------------

    // ---- a journal that is also another's ----------------------------

    // The journal's file is also another's: replaced by a hard link to the
    // journal another folder has open, or given a second name in a backup.
    // It is never opened or written (the other folder's lock would hold the
    // window's thread, each folder would take the other's records for its
    // own, and every write would change the backup), the folder says why,
    // and the window's thread answers all along.
    void journalThatIsAlsoAnothersIsRefusedAndNamed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("message");
        QTest::newRow("hard link to another folder's open journal")
            << QStringLiteral("other folder") << int(Folder::LostCause::JournalOfAnotherFolder)
            << QStringLiteral("is the journal another sync folder uses");
        QTest::newRow("second name in a backup") << QStringLiteral("backup") << int(Folder::LostCause::JournalHardLinked)
                                                 << QStringLiteral("is a hard link");
    }

    void journalThatIsAlsoAnothersIsRefusedAndNamed()
    {
        QFETCH(QString, how);
        QFETCH(int, cause);
        QFETCH(QString, message);
        syncOneFile();
        if (QTest::currentTestFailed())
            return;

        QString linked; // the other name of the file at the journal's path
        if (how == QLatin1String("other folder")) {
            server->files(userName)->putFile(QStringLiteral("other/o.txt"), "o");
            const QString otherRoot = base + QStringLiteral("/other/");
            QVERIFY(QDir().mkpath(otherRoot));
            FolderDefinition definition;
            definition.alias = QStringLiteral("g");
            definition.localPath = otherRoot;
            definition.targetPath = QStringLiteral("/other");
            definition.ignoreHiddenFiles = true;
            auto *other = folderMan->addFolder(state.data(), definition);
            QVERIFY(other);
            QSignalSpy otherFinished(other, &Folder::syncFinished);
            folderMan->scheduleFolder(other);
            QTRY_VERIFY_WITH_TIMEOUT(!otherFinished.isEmpty() && !other->isBusy(), 30000);
            QVERIFY(QFileInfo::exists(otherRoot + QStringLiteral("o.txt")));
            linked = other->journalDb()->databaseFilePath();
            QVERIFY(linked != journalIn(cleanRoot()));
            // In one step, as "ln -f" leaves it.
            const QString fresh = journalIn(cleanRoot()) + QStringLiteral(".new");
            QCOMPARE(::link(QFile::encodeName(linked).constData(), QFile::encodeName(fresh).constData()), 0);
            QCOMPARE(std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(journalIn(cleanRoot())).constData()), 0);
        } else {
            const QString backup = base + QStringLiteral("/backup");
            QVERIFY(QDir().mkpath(backup));
            linked = journalIn(backup);
            QCOMPARE(::link(QFile::encodeName(journalIn(cleanRoot())).constData(), QFile::encodeName(linked).constData()), 0);
        }
        const QByteArray linkedBefore = readFile(linked);

        EventLoopWatch watchdog(this);
        server->clearRequestLog();
        writeFile(root + QStringLiteral("new.txt"), "new");
        folderMan->scheduleFolder(folder);
        QTRY_VERIFY(folder->isLocalRootLost());
        QTRY_COMPARE(int(folder->localRootLostCause()), cause);
        QTRY_VERIFY(folder->syncResult().errorString().contains(message));
        // Asked to sync, it still does not, and says the same.
        folder->startSync();
        QTRY_VERIFY(!folder->isBusy());
        QCOMPARE(int(folder->localRootLostCause()), cause);
        QVERIFY(folder->syncResult().errorString().contains(message));

        QCOMPARE(readFile(linked), linkedBefore);
        QCOMPARE(requestsWith(*server, "PUT"), QStringList());
        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(watchdog.unanswered(), 0);

        if (how == QLatin1String("backup")) {
            // Once the journal is a file of its own again, the folder syncs.
            const int runs = finished->count();
            QVERIFY(QFile::remove(linked));
            waitUntilSyncingAt(root, runs);
            QTRY_COMPARE_WITH_TIMEOUT(server->files(userName)->readFile(QStringLiteral("new.txt")), QByteArray("new"), 30000);
            QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        }
    }

    // A journal that another program keeps locked: the window's thread does
    // not wait for it. The run fails at once, nothing is removed, and the
    // next run after the lock is let go syncs.
    void journalLockedByAnotherProgramDoesNotHoldTheWindowsThread()
    {
        syncOneFile();
        if (QTest::currentTestFailed())
            return;
        folder->journalDb()->close();

        // The holder lets go only when the window's thread asks it to: a
        // thread that waited for the lock would wait for itself.
        const QString journal = journalIn(cleanRoot());
        std::promise<bool> locked;
        std::promise<void> letGo;
        bool released = false;
        std::thread holder([&] {
            sqlite3 *other = nullptr;
            sqlite3_open(journal.toUtf8().constData(), &other);
            sqlite3_busy_timeout(other, 10000);
            // A write inside the transaction takes the lock for sure.
            const int rc = sqlite3_exec(other,
                "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                "INSERT INTO key_value_store VALUES ('held', 1);",
                nullptr, nullptr, nullptr);
            locked.set_value(rc == SQLITE_OK);
            letGo.get_future().wait();
            sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
            // Only a connection that is really closed has let the lock go.
            released = sqlite3_close(other) == SQLITE_OK;
        });
        // A check that fails before the lock is let go ends the test, not
        // the program: the holder is never left running.
        const auto stopHolder = qScopeGuard([&] {
            if (holder.joinable()) {
                letGo.set_value();
                holder.join();
            }
        });
        const bool holds = locked.get_future().get();
        if (!holds) {
            letGo.set_value();
            holder.join();
            QFAIL("the other program could not lock the journal");
        }

        EventLoopWatch watchdog(this);
        writeFile(root + QStringLiteral("b.txt"), "b");
        runOnce();
        QVERIFY(!lastRunSucceeded());
        // It failed for the lock, and says so.
        const QString told = finished->last().first().value<SyncResult>().errorStrings().join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QLatin1String("database is locked")), qPrintable(told));
        letGo.set_value();
        holder.join();
        QVERIFY(released);
        QCOMPARE(watchdog.unanswered(), 0);

        QVERIFY(QFileInfo::exists(journal));
        QVERIFY(!folder->isLocalRootLost());
        runOnce();
        QVERIFY(lastRunSucceeded());
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("b.txt")), QByteArray("b"));
        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
    }

    // The folder is moved away and, at once, a link to another folder or
    // another folder is put at its path. That folder holds an older a.txt
    // and a file with the journal's name: empty, or a copy of the journal.
    // Nothing the new folder lacks is removed on the server (it comes down
    // instead), and the older a.txt does not go up over the server's.
    void replacedFolderRemovesAndOverwritesNothing_data()
    {
        QTest::addColumn<bool>("link");
        QTest::addColumn<bool>("journalCopy");
        QTest::newRow("link, empty journal file") << true << false;
        QTest::newRow("link, copy of the journal") << true << true;
        QTest::newRow("folder, empty journal file") << false << false;
        QTest::newRow("folder, copy of the journal") << false << true;
    }

    void replacedFolderRemovesAndOverwritesNothing()
    {
        QFETCH(bool, link);
        QFETCH(bool, journalCopy);
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;

        const QString other = base + QStringLiteral("/other");
        QVERIFY(QDir().mkpath(other));
        writeFile(other + QStringLiteral("/a.txt"), "a, older");
        setMtime(other + QStringLiteral("/a.txt"), mtimeOf(root + QStringLiteral("a.txt")) - 3600);
        if (journalCopy) {
            // What a backup of the folder holds: the journal as it is now.
            folder->journalDb()->close();
            QVERIFY(QFile::copy(journalIn(cleanRoot()), journalIn(other)));
        } else {
            QFile empty(journalIn(other));
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
        server->clearRequestLog();
        const int runs = finished->count();

        const QString away = base + QStringLiteral("/away");
        QVERIFY(QDir().rename(cleanRoot(), away));
        if (link)
            QVERIFY(QFile::link(other, cleanRoot()));
        else
            QVERIFY(QDir().rename(other, cleanRoot()));

        waitUntilSyncingAt(link ? other + QLatin1Char('/') : root, runs);

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(putsOf(*server, "a, older"), 0);
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("a.txt")), QByteArray("a, as synced"));
        for (const auto &name : seeded()) {
            QVERIFY2(server->files(userName)->find(name), qPrintable(name));
            QCOMPARE(readFile(folder->path() + name), server->files(userName)->readFile(name));
        }
        // The older a.txt is kept beside, as a conflict copy.
        QVERIFY(entriesBelow(folder->path()).filter(QStringLiteral("conflicted copy")).size() == 1);
    }

    // ---- restore from a backup --------------------------------------

    // The folder moved away and copied back as a backup tool does it: the
    // journal's files first, the other files a while later, after a pause
    // in which the folder takes up syncing again, or one every 40 ms. What
    // is still missing comes down rather than being removed on the server;
    // at the end every file is here and on the server.
    void restoreInTwoStepsEndsWithEveryFileOnBothSides_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::newRow("pause until the folder syncs again") << true;
        QTest::newRow("one file every 40 ms") << false;
    }

    void restoreInTwoStepsEndsWithEveryFileOnBothSides()
    {
        QFETCH(bool, pause);
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;
        for (int i = 0; i < 20; ++i)
            writeFile(root + QStringLiteral("many/f%1.txt").arg(i), QByteArray::number(i));
        runOnce();
        QVERIFY(lastRunSucceeded());
        const QString backup = base + QStringLiteral("/backup");
        copyTree(cleanRoot(), backup);
        const QStringList files = entriesBelow(backup).filter(QRegularExpression(QStringLiteral("\\.txt$")));
        server->clearRequestLog();
        const int runs = finished->count();

        QVERIFY(QDir().rename(cleanRoot(), base + QStringLiteral("/away")));
        QTRY_VERIFY(folder->isLocalRootLost());

        copyTree(backup, cleanRoot(), true, journalFilesIn(backup));
        if (pause)
            waitUntilSyncingAt(root, runs);
        for (const auto &entry : files) {
            QVERIFY(QDir().mkpath(QFileInfo(root + entry).absolutePath()));
            copyFile(backup + QLatin1Char('/') + entry, root + entry);
            if (!pause)
                QTest::qWait(40);
        }
        waitUntilSyncingAt(root, runs);
        // The last of the copy is taken by a run of its own.
        runOnce();
        QVERIFY(lastRunSucceeded());

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        for (const auto &entry : files) {
            QCOMPARE(readFile(root + entry), readFile(backup + QLatin1Char('/') + entry));
            QCOMPARE(server->files(userName)->readFile(entry), readFile(backup + QLatin1Char('/') + entry));
        }
    }

    // ---- a link switched to a copy and back --------------------------

    // The sync folder is a link. Its target is copied ("rsync -a") and the
    // link switched to the copy; there a file is edited and one made, and
    // the server changes another; then the link goes back to the original.
    // The copy's runs keep their records in the copy's journal, and back in
    // the original nothing of the copy's work is undone: the edit, the new
    // file and the server's change are all on the server, and here.
    void linkSwitchedToACopyAndBackKeepsEveryChange()
    {
        const QString real = base + QStringLiteral("/real");
        const QString copy = base + QStringLiteral("/copy");
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, cleanRoot()));
        makeFolder(root);
        QCOMPARE(folder->path(), real + QLatin1Char('/'));
        watch();
        seed(folder->path());
        server->clearRequestLog();

        copyTree(real, copy);
        pointLink(cleanRoot(), copy);
        // Nothing changes in the folder watched: the poll finds the switch.
        int runs = finished->count();
        folder->slotRunEtagJob();
        QVERIFY(folder->isLocalRootLost());
        waitUntilSyncingAt(copy + QLatin1Char('/'), runs);

        // The edit is saved now: a time set afterwards, newer than the
        // record's, would let the content decide.
        {
            QFile edited(copy + QStringLiteral("/a.txt"));
            QVERIFY(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
            edited.write("a, edited in the copy");
        }
        writeFile(copy + QStringLiteral("/new.txt"), "new in the copy");
        QTRY_VERIFY_WITH_TIMEOUT(server->files(userName)->find(QStringLiteral("new.txt"))
                && server->files(userName)->readFile(QStringLiteral("a.txt")) == "a, edited in the copy",
            30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && folderMan->scheduleQueue().isEmpty(), 30000);
        server->files(userName)->putFile(QStringLiteral("b.txt"), "b, changed on the server");
        // Runs (a poll would schedule them) until the change came down.
        QTRY_VERIFY_WITH_TIMEOUT((folderMan->scheduleFolder(folder),
                                     readFile(copy + QStringLiteral("/b.txt")) == "b, changed on the server"),
            30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && folderMan->scheduleQueue().isEmpty(), 30000);

        pointLink(cleanRoot(), real);
        runs = finished->count();
        // The poll (or the folder's own check, whichever comes first) finds
        // the link switched back; what counts is what the run after it does.
        folder->slotRunEtagJob();
        waitUntilSyncingAt(real + QLatin1Char('/'), runs);

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        const QMap<QString, QByteArray> expected = {
            { QStringLiteral("a.txt"), "a, edited in the copy" },
            { QStringLiteral("new.txt"), "new in the copy" },
            { QStringLiteral("b.txt"), "b, changed on the server" },
            { QStringLiteral("c.txt"), "c" },
        };
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QCOMPARE(server->files(userName)->readFile(it.key()), it.value());
            QCOMPARE(readFile(real + QLatin1Char('/') + it.key()), it.value());
        }
        // The original's own files were not sent again.
        QCOMPARE(putsOf(*server, "c"), 0);
        QCOMPARE(putsOf(*server, "hello"), 0);
    }

    // ---- the user's choices outlive the journal ----------------------

    // The journal is lost; the user pauses and resumes the folder, as it
    // advises: the new journal has the folders the user unticked, before
    // the first run or after it, and nothing of them comes down. What the
    // next start reads holds them too.
    void lostJournalPauseAndResumeKeepsUntickedFoldersUnticked_data()
    {
        QTest::addColumn<bool>("afterFirstRun");
        QTest::newRow("unticked before the first run") << false;
        QTest::newRow("unticked after the first run") << true;
    }

    void lostJournalPauseAndResumeKeepsUntickedFoldersUnticked()
    {
        QFETCH(bool, afterFirstRun);
        QVERIFY(QDir().mkpath(root));
        for (int i = 0; i < 5; ++i)
            server->files(userName)->putFile(QStringLiteral("unticked/u%1.txt").arg(i), "not wanted here");
        server->files(userName)->putFile(QStringLiteral("kept/k.txt"), "wanted");
        makeFolder(root);
        watch();
        const QStringList unticked{ QStringLiteral("unticked/") };
        if (!afterFirstRun)
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, unticked);
        runOnce();
        QVERIFY(lastRunSucceeded());
        if (afterFirstRun) {
            QVERIFY(QFileInfo::exists(root + QStringLiteral("unticked/u0.txt")));
            // As the settings window stores the user's choice.
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, unticked);
            runOnce();
            QVERIFY(lastRunSucceeded());
        }
        QVERIFY(QFileInfo::exists(root + QStringLiteral("kept/k.txt")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("unticked")));
        // What a start now would read.
        QCOMPARE(storedBlackList(), unticked);

        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
            QFile::remove(journalIn(cleanRoot()) + suffix);
        // Noticed without a run: the folder looks now and then.
        QTRY_VERIFY(folder->isLocalRootLost());
        QCOMPARE(folder->localRootLostCause(), Folder::LostCause::JournalGone);

        server->clearRequestLog();
        folder->setSyncPaused(true);
        folder->setSyncPaused(false);
        QVERIFY(!folder->isLocalRootLost());
        runOnce();
        QVERIFY(lastRunSucceeded());

        QVERIFY(QFileInfo::exists(journalIn(cleanRoot())));
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok), unticked);
        QVERIFY(ok);
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("unticked")));
        for (const auto &path : requestsWith(*server, "GET"))
            QVERIFY2(!path.contains(QLatin1String("unticked")), qPrintable(path));
        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QVERIFY(QFileInfo::exists(root + QStringLiteral("kept/k.txt")));

        QCOMPARE(storedBlackList(), unticked);
    }

    // ---- a run works in the folder it checked ------------------------

    // As a run starts (when the folder has checked it, before the run
    // lists anything, or as the local listing starts), the parent of the
    // sync folder is renamed and another folder put at its path, with the
    // journal's files. The run acts on nothing it found missing or changed,
    // and lists only the folder it checked: nothing is removed on the
    // server, nothing of the other folder goes up, no record is dropped
    // (not even that of a file the server removed, which the other folder
    // lacks), and the folder is lost as replaced.
    void aFolderPutAtThePathAsARunStartsCostsTheServerNothing_data()
    {
        QTest::addColumn<QString>("when"); // a log line, or empty: as the folder's run starts
        QTest::addColumn<bool>("filesDiffer");
        QTest::newRow("before it opens, journal and one file moved") << QStringLiteral("queue") << false;
        QTest::newRow("before it opens, files that differ") << QStringLiteral("queue") << true;
        QTest::newRow("checked, journal and one file moved") << QString() << false;
        QTest::newRow("checked, files that differ") << QString() << true;
        QTest::newRow("listing, journal and one file moved") << QStringLiteral("#### Discovery start") << false;
        QTest::newRow("listing, files that differ") << QStringLiteral("#### Discovery start") << true;
    }

    void aFolderPutAtThePathAsARunStartsCostsTheServerNothing()
    {
        QFETCH(QString, when);
        QFETCH(bool, filesDiffer);
        root = base + QStringLiteral("/p/sync/");
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;
        const int records = recordCount();
        QVERIFY(records > 0);
        // Gone from the server since: its record goes only when the folder
        // lacks it too, as the folder at the path does.
        QString error;
        QVERIFY2(server->files(userName)->remove(server->files(userName)->find(QStringLiteral("c.txt")), &error), qPrintable(error));
        // The run reads the whole tree, as after a restart.
        folder->slotNextSyncFullLocalDiscovery();
        server->clearRequestLog();
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);

        QString swapError;
        bool swapped = false;
        const auto swap = [&] {
            if (!std::exchange(swapped, true))
                putAnotherFolderAtThePath(filesDiffer, &swapError);
        };
        LogHook hook;
        if (when.isEmpty()) {
            connect(folder, &Folder::syncStarted, this, swap);
        } else if (when == QLatin1String("queue")) {
            // The manager takes the folder from its queue and starts it at
            // once: the folder is swapped after every look at it, before
            // the run opens it.
            connect(folderMan.get(), &FolderMan::scheduleQueueChanged, this, [&] {
                if (folderMan->scheduleQueue().isEmpty())
                    swap();
            });
        } else {
            hook.on(when, swap);
        }
        // What the run sent and left, seen as it ends: the runs of the
        // folder taken up later are not this run's.
        QVector<LoggedRequest> sent;
        int recordsAfter = -1;
        const int runs = finished->count();
        connect(folder, &Folder::syncFinished, this, [&] {
            if (recordsAfter < 0) {
                sent = server->requestLog();
                recordsAfter = recordCount();
            }
        });
        folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(finished->count() > runs, 30000);
        QVERIFY(swapped);
        QVERIFY2(swapError.isEmpty(), qPrintable(swapError));

        QStringList changing;
        for (const auto &entry : sent) {
            if (entry.method != "PROPFIND" && entry.method != "GET")
                changing.append(QString::fromLatin1(entry.method) + QLatin1Char(' ') + entry.path);
        }
        QCOMPARE(changing, QStringList());
        if (when.isEmpty() || when == QLatin1String("queue")) {
            // Taken up by the run after the folder checked it, or found
            // by the run as it opens the folder: the run looked at nothing.
            QCOMPARE(sent.size(), 0);
        }
        QCOMPARE(recordsAfter, records);
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("a.txt")), QByteArray("a, as synced"));
        QVERIFY(!server->files(userName)->find(QStringLiteral("secret.txt")));
        QTRY_VERIFY(std::any_of(errors.begin(), errors.end(), [](const QList<QVariant> &args) {
            return args.at(1).toString().contains(QStringLiteral("another folder, or another journal"));
        }));
    }

    // The first run after the folder was found again compares it with the
    // server afresh, reading each file by its path. The parent renamed as
    // it starts and another folder put at the path with the journal's files
    // and one file: no record goes for what that folder lacks, nothing is
    // removed on the server, and the folder is lost as replaced.
    void aFolderPutAtThePathAsItIsComparedAfreshKeepsEveryRecord()
    {
        root = base + QStringLiteral("/p/sync/");
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;
        const int records = recordCount();
        server->clearRequestLog();
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);

        const QString held = base + QStringLiteral("/held");
        QVERIFY(QDir().rename(cleanRoot(), held));
        QTRY_VERIFY(folder->isLocalRootLost());

        QString swapError;
        LogHook hook;
        hook.on(QStringLiteral("compares it with the server afresh"), [&] { putAnotherFolderAtThePath(false, &swapError); });
        int recordsAfter = -1;
        const int runs = finished->count();
        connect(folder, &Folder::syncFinished, this, [&] {
            if (recordsAfter < 0 && hook.allFired())
                recordsAfter = recordCount();
        });
        QVERIFY(QDir().rename(held, cleanRoot()));
        QTRY_VERIFY_WITH_TIMEOUT(hook.allFired() && finished->count() > runs && recordsAfter >= 0, 30000);
        QVERIFY2(swapError.isEmpty(), qPrintable(swapError));

        QCOMPARE(recordsAfter, records);
        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QTRY_VERIFY(std::any_of(errors.begin(), errors.end(), [](const QList<QVariant> &args) {
            return args.at(1).toString().contains(QStringLiteral("another folder, or another journal"));
        }));
    }

    // ---- a folder on its way out ------------------------------------

    // The folder moved to another disk as mv does it: the tree is copied
    // there, then the source removed top folder by top folder, its root
    // and journal last. The first folder's removal brings a run, which
    // finds it missing and holds it; the rest goes while it waits. Nothing
    // is removed on the server, and the folder is lost as moved away. Then
    // it is moved back the same way: nothing is removed here or on the
    // server; a file the server lost meanwhile (a removal sent before the
    // folder went cannot be told from the user's) is kept and goes up
    // again.
    void folderMovedAwayPieceByPieceAndBackLosesNothing()
    {
        Folder::setRemovalQuietIntervalForTesting(std::chrono::seconds(5));
        makeWatchedFolder(root);
        if (QTest::currentTestFailed())
            return;
        const QStringList names = seedTree(root);
        runOnce();
        QVERIFY(lastRunSucceeded());
        server->clearRequestLog();
        const QString otherDisk = base + QStringLiteral("/other-disk/sync");
        copyTree(cleanRoot(), otherDisk);

        bool held = false;
        LogHook hook;
        hook.on(QStringLiteral("reach the server once the folder stood still"), [&] { held = true; });
        int runs = finished->count();
        QVERIFY(QDir(root + QStringLiteral("t0")).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(held || finished->count() > runs, 30000);
        QVERIFY2(held, "the run sent what it found removed at once");
        for (int i = 1; i < 4; ++i)
            QVERIFY(QDir(root + QStringLiteral("t%1").arg(i)).removeRecursively());
        QVERIFY(QDir(cleanRoot()).removeRecursively());

        QTRY_VERIFY_WITH_TIMEOUT(folder->isLocalRootLost() && !folder->isBusy() && finished->count() > runs, 30000);
        QCOMPARE(int(folder->localRootLostCause()), int(Folder::LostCause::FolderGone));
        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        for (const auto &name : names)
            QVERIFY2(server->files(userName)->find(name), qPrintable(name));

        // A removal of an earlier run, before the folder went.
        QString error;
        const QString lostOnServer = QStringLiteral("t3/sub/b.txt");
        QVERIFY2(server->files(userName)->remove(server->files(userName)->find(lostOnServer), &error), qPrintable(error));
        server->clearRequestLog();
        runs = finished->count();
        copyTree(otherDisk, cleanRoot());
        waitUntilSyncingAt(root, runs);
        runOnce();
        QVERIFY(lastRunSucceeded());

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        for (const auto &name : names) {
            QCOMPARE(readFile(root + name), name.toUtf8());
            QCOMPARE(server->files(userName)->readFile(name), name.toUtf8());
        }
    }

    // The user's own removal of a folder still reaches the server once
    // the folder stood still, and the folder stays synced.
    void removalOfAFolderReachesTheServerOnceStill()
    {
        Folder::setRemovalQuietIntervalForTesting(std::chrono::milliseconds(500));
        makeWatchedFolder(root);
        if (QTest::currentTestFailed())
            return;
        const QStringList names = seedTree(root);
        runOnce();
        QVERIFY(lastRunSucceeded());
        server->clearRequestLog();

        QVERIFY(QDir(root + QStringLiteral("t1")).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(!server->files(userName)->find(QStringLiteral("t1")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 30000);
        QVERIFY(!folder->isLocalRootLost());
        const QStringList deletes = requestsWith(*server, "DELETE");
        QCOMPARE(deletes.size(), 1);
        QVERIFY2(deletes.first().endsWith(QLatin1String("/t1")), qPrintable(deletes.first()));
        QVERIFY(server->files(userName)->find(QStringLiteral("t0/a.txt")));
    }

    // ---- the careful comparison is part of the folder's state ----------

    // The folder is found again after it was moved away, and its careful
    // comparison ends before it went through the tree: the program quits
    // during it, or it fails. A file is removed here meanwhile. After the
    // restart the folder is still compared afresh: the file comes down
    // again and is not removed on the server (its record may describe
    // another state of the folder).
    void carefulComparisonOutlivesAQuitAndAFailedRun_data()
    {
        QTest::addColumn<bool>("quitDuringIt");
        QTest::newRow("quit during it") << true;
        QTest::newRow("failed, then a quit") << false;
    }

    void carefulComparisonOutlivesAQuitAndAFailedRun()
    {
        QFETCH(bool, quitDuringIt);
        // The careful run is stalled in its listing, or fails there.
        int runs = 0;
        seedAndPutBackWithListing(quitDuringIt ? QStringLiteral("PROPFIND .* hold") : QStringLiteral("PROPFIND .* status=500"), &runs);
        if (QTest::currentTestFailed())
            return;
        if (quitDuringIt) {
            QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy() && server->heldCount() > 0, 30000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(finished->count() > runs && !folder->isBusy(), 30000);
            QVERIFY(!lastRunSucceeded());
        }
        QVERIFY(folder->comparesAfresh());

        restartFolder();
        if (QTest::currentTestFailed())
            return;
        server->clearFaults();
        server->clearRequestLog();
        QVERIFY(QFile::remove(root + QStringLiteral("b.txt")));
        runOnce();
        QVERIFY(lastRunSucceeded());

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(readFile(root + QStringLiteral("b.txt")), QByteArray("b"));
        QVERIFY(server->files(userName)->find(QStringLiteral("b.txt")));
        // Gone through the whole tree: ordinary runs from now on, also
        // after the next start.
        QVERIFY(!folder->comparesAfresh());
        restartFolder();
        QVERIFY(!folder->comparesAfresh());
    }

    // The careful comparison after the folder came back is stopped in its
    // listing: the account goes offline, the run is terminated (as when the
    // user changes what to sync, or another folder's run comes first), or
    // the user pauses the folder. The run went through nothing: it does not
    // read as a success, neither in the folder's result nor in the tray,
    // and the comparison is still to come. A pause reads as a pause. The
    // next whole run ends the comparison.
    void runStoppedInItsListingIsNoSuccess_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("account offline") << QStringLiteral("offline") << int(SyncResult::NotYetStarted)
                                         << QStringLiteral("Waiting to start syncing.");
        QTest::newRow("terminated") << QStringLiteral("terminate") << int(SyncResult::NotYetStarted)
                                    << QStringLiteral("Waiting to start syncing.");
        QTest::newRow("paused") << QStringLiteral("pause") << int(SyncResult::Paused) << QStringLiteral("Sync is paused.");
    }
    void runStoppedInItsListingIsNoSuccess()
    {
        QFETCH(QString, cause);
        QFETCH(int, status);
        QFETCH(QString, tooltip);
        int runs = 0;
        seedAndPutBackWithListing(QStringLiteral("PROPFIND .* hold"), &runs);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy() && server->heldCount() > 0, 30000);
        QVERIFY(folder->comparesAfresh());

        if (cause == QLatin1String("offline")) {
            // The manager hears of the account as the program connects it.
            connect(state.data(), &AccountState::stateChanged, folderMan.get(), &FolderMan::slotAccountStateChanged);
            state->setState(AccountState::Disconnected);
        } else if (cause == QLatin1String("terminate")) {
            folder->slotTerminateSync();
        } else {
            folder->setSyncPaused(true);
            folder->slotTerminateSync();
        }
        QTRY_VERIFY_WITH_TIMEOUT(finished->count() > runs && !folder->isBusy(), 30000);
        QCOMPARE(int(finished->last().first().value<SyncResult>().status()), status);
        QCOMPARE(int(folder->syncResult().status()), status);
        QVERIFY(!lastRunSucceeded());
        QVERIFY(folder->comparesAfresh());
        // The tray, as its icon and tooltip take the folder.
        SyncResult::Status trayStatus = SyncResult::Undefined;
        bool conflicts = false;
        FolderMan::trayOverallStatus({ folder }, &trayStatus, &conflicts);
        QCOMPARE(int(trayStatus), status);
        QCOMPARE(FolderMan::trayTooltipStatusString(trayStatus, conflicts, false), tooltip);

        server->clearFaults();
        server->releaseHeld();
        if (cause == QLatin1String("offline"))
            state->setState(AccountState::Connected);
        else if (cause == QLatin1String("pause"))
            folder->setSyncPaused(false);
        runOnce();
        QVERIFY(lastRunSucceeded());
        QVERIFY(!folder->comparesAfresh());
    }

    // The user pauses and resumes a folder lost as replaced, to go on with
    // the folder at the path now (a backup put there, lacking a file the
    // server has): its first run compares afresh, so the file comes down
    // rather than being removed on the server.
    void lostFolderPausedAndResumedComparesAfresh()
    {
        // The folder found at the path is not taken up by itself during
        // the test.
        Folder::setLocalRootCheckIntervalForTesting(std::chrono::hours(1));
        makeSeededFolder();
        if (QTest::currentTestFailed())
            return;
        const QString backup = base + QStringLiteral("/backup");
        folder->journalDb()->close();
        copyTree(cleanRoot(), backup);
        QVERIFY(QFile::remove(backup + QStringLiteral("/b.txt")));
        server->clearRequestLog();

        QVERIFY(QDir().rename(cleanRoot(), base + QStringLiteral("/away")));
        QVERIFY(QDir().rename(backup, cleanRoot()));
        QTRY_VERIFY(folder->isLocalRootLost());
        folder->setSyncPaused(true);
        folder->setSyncPaused(false);
        QVERIFY(!folder->isLocalRootLost());
        runOnce();
        QVERIFY2(lastRunSucceeded(), qPrintable(finished->last().first().value<SyncResult>().errorStrings().join(QLatin1Char('\n'))));

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(readFile(root + QStringLiteral("b.txt")), QByteArray("b"));
        QVERIFY(server->files(userName)->find(QStringLiteral("b.txt")));
    }

    // ---- what the user is told --------------------------------------

    // Each cause has its message, in the folder's result and in the
    // activity list; "Sync now" on the lost folder runs nothing and says
    // why.
    void lostFolderSaysWhyAndSyncNowTellsIt_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder moved away") << QStringLiteral("moved") << int(Folder::LostCause::FolderGone)
                                           << QStringLiteral("the sync folder was moved or removed");
        QTest::newRow("journal removed") << QStringLiteral("journal") << int(Folder::LostCause::JournalGone)
                                         << QStringLiteral("the journal of the sync folder was removed");
        QTest::newRow("another journal put in its place") << QStringLiteral("replaced") << int(Folder::LostCause::FolderReplaced)
                                                          << QStringLiteral("another folder, or another journal");
    }

    void lostFolderSaysWhyAndSyncNowTellsIt()
    {
        QFETCH(QString, how);
        QFETCH(int, cause);
        QFETCH(QString, message);
        syncOneFile();
        if (QTest::currentTestFailed())
            return;
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);

        if (how == QLatin1String("moved")) {
            QVERIFY(QDir().rename(cleanRoot(), base + QStringLiteral("/away")));
        } else if (how == QLatin1String("journal")) {
            QVERIFY(QFile::remove(journalIn(cleanRoot())));
            QFile::remove(journalIn(cleanRoot()) + QStringLiteral("-wal"));
        } else {
            const QString copy = base + QStringLiteral("/copy.db");
            QVERIFY(QFile::copy(journalIn(cleanRoot()), copy));
            QCOMPARE(std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(journalIn(cleanRoot())).constData()), 0);
        }
        folder->startSync();
        QVERIFY(folder->isLocalRootLost());
        QCOMPARE(int(folder->localRootLostCause()), cause);
        QVERIFY(folder->syncResult().errorString().contains(message));
        QVERIFY(std::any_of(errors.begin(), errors.end(),
            [&](const QList<QVariant> &args) { return args.at(1).toString().contains(message); }));
        if (how == QLatin1String("journal"))
            QVERIFY(folder->syncResult().errorStrings().join(QLatin1Char(' ')).contains(QStringLiteral("pause and resume it to start anew")));
        // Another journal is taken up once it is still.
        if (how == QLatin1String("replaced"))
            return;

        QSignalSpy told(Logger::instance(), &Logger::guiLog);
        QSignalSpy started(folder, &Folder::syncStarted);
        folderMan->forceSyncForFolder(folder);
        QCOMPARE(told.count(), 1);
        QVERIFY(told.first().at(1).toString().contains(message));
        QVERIFY(!folder->syncPaused());
        QCOMPARE(started.count(), 0);
    }
};

// The window's thread, as in the program: what it must not wait for is told
// by the kind of application.
QTEST_MAIN(TestFolderIdentity)
#include "testfolderidentity.moc"
