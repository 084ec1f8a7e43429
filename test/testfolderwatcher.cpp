/*
 * Runs FolderWatcher on a real temporary directory and checks which paths it reports for changes
 * made through the shell, Qt and plain C calls. Each test gets a fresh folder and short intervals
 * from init(). It then starts a watcher through the Watching helper, waits until it is ready,
 * makes changes and waits for the reports to arrive in signal spies. To show that something was
 * not reported, tests often write a marker file last and look at the spy once the marker has been
 * heard. Watch limits and overflows are forced through static test hooks of Platform::DirWatcher.
 */
#include "folderwatcher.h"
#include "platform/dirwatcher.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace VYC;

namespace {

QString S(const char *text)
{
    return QString::fromUtf8(text);
}

QStringList L(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const auto *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

// Opening with WriteOnly truncates, so calling this on an existing file replaces its content and
// makes a further change for the watcher. The file is closed when the function returns. A failed
// check leaves only this function, not the calling test.
void writeFile(const QString &path, const QByteArray &data = "data")
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(data);
}

// Real file operations through the shell, as a user's programs make them.
void runShell(const QString &dir, const QString &script)
{
    if (script.isEmpty())
        return;
    QProcess sh;
    sh.setWorkingDirectory(dir);
    // With -e a failing plain command ends the script with its error status, so a later command
    // that succeeds cannot hide it from the exit code check below.
    sh.start(QStringLiteral("sh"), { QStringLiteral("-ec"), script });
    QVERIFY(sh.waitForFinished());
    // A failure here returns from runShell() only. Callers whose next steps depend on the script
    // therefore ask QTest::currentTestFailed() afterwards.
    QVERIFY2(sh.exitCode() == 0, sh.readAllStandardError().constData());
}

// Counts this process's open descriptors. QDir::System is needed because entries for pipes,
// sockets and the like are links without a real target, which Qt would otherwise leave out. Only
// the difference between two calls means anything, since the listing may count the descriptor it
// reads through.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// One watcher with spies on three of its signals. The members are built in the order they are
// declared, so watcher has to stay before the spies, which connect to it in their constructors.
class Watching
{
public:
    explicit Watching(const QString &root)
        : spy(&watcher, &FolderWatcher::pathChanged)
        , lost(&watcher, &FolderWatcher::lostChanges)
        , unreliable(&watcher, &FolderWatcher::becameUnreliable)
    {
        // Started only after the spies are connected, so that a signal sent while the watcher
        // starts up is recorded too.
        watcher.init(root);
    }
    // The set hides repeats and order. Tests that care how often a path was reported count the
    // entries of spy instead.
    QSet<QString> paths() const
    {
        QSet<QString> result;
        for (const auto &args : spy)
            result.insert(args.at(0).toString());
        return result;
    }

    FolderWatcher watcher;
    QSignalSpy spy;
    QSignalSpy lost;
    QSignalSpy unreliable;
};

} // namespace

class TestFolderWatcher : public QObject
{
    Q_OBJECT

private:
    // Shared by the whole run: init() clears only the folder inside it, so siblings such as
    // outside or away stay until a test removes them.
    QTemporaryDir _tmp;
    // The watched folder, without a trailing separator. Expected paths are made by appending a
    // slash and a relative name.
    QString _root;

private slots:
    void cleanupTestCase() { runShell(_tmp.path(), QStringLiteral("rm -rf folder away")); }

    void init()
    {
        QVERIFY(_tmp.isValid());
        // Links in the temporary directory's own path are resolved here, because the tests compare
        // reported paths with this one as plain strings.
        _root = QDir(_tmp.path()).canonicalPath() + QStringLiteral("/folder");
        // rm: Qt cannot name the undecodable entries some tests make.
        runShell(_tmp.path(), QStringLiteral("rm -rf folder"));
        QVERIFY(QDir().mkpath(_root));
        FolderWatcher::Intervals intervals;
        // No window for repeated paths in the ordinary tests; the test of that window sets 1500 ms
        // for itself.
        intervals.duplicateBatch = std::chrono::milliseconds(0);
        intervals.readyRetry = std::chrono::milliseconds(20);
        // notificationTest() waits 1500 ms to show that no notice comes, so this value has to stay
        // clearly below that.
        intervals.notificationTest = std::chrono::milliseconds(1000);
        // The intervals are static and outlive a test. Setting them before each one undoes what
        // the test before it changed.
        FolderWatcher::setIntervalsForTesting(intervals);
        // Lifts the limit again even if the watch limit test failed before it reached its own
        // reset on its last line.
        Platform::DirWatcher::setWatchLimitForTesting(-1);
    }

    // Both scripts run inside the folder: before prepares it unwatched, action runs while it is
    // watched. The expected paths are relative and are a minimum; further reports are allowed as
    // long as they lie below the root.
    void fileOperationsReachTheFolder_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("write a new file") << S("") << S("echo x > a.txt") << L({ "a.txt" });
        QTest::newRow("append to a file") << S("mkdir -p d && echo x > d/a.txt") << S("echo y >> d/a.txt")
                                          << L({ "d/a.txt" });
        QTest::newRow("rename reports old and new") << S("echo x > old.txt") << S("mv old.txt new.txt")
                                                    << L({ "old.txt", "new.txt" });
        QTest::newRow("delete") << S("mkdir -p d/e && echo x > d/e/f") << S("rm d/e/f") << L({ "d/e/f" });
        QTest::newRow("mode change") << S("echo x > a") << S("chmod 600 a") << L({ "a" });
        // The files can be written before the watcher has a watch on their new directories. They
        // are reported only if a new directory's content is also listed, not just listened to from
        // then on.
        QTest::newRow("mkdir -p with files written at once")
            << S("") << S("mkdir -p n/o/p && echo 1 > n/o/p/f1 && echo 2 > n/o/f2 && mkdir n/o/p/q && echo 3 > n/o/p/q/f3")
            << L({ "n", "n/o", "n/o/p", "n/o/p/f1", "n/o/f2", "n/o/p/q", "n/o/p/q/f3" });
        // The kernel announces a move of a tree for its top directory alone, so moved/u and
        // moved/u/f have to come from walking the tree that arrived.
        QTest::newRow("tree moved in from outside")
            << S("mkdir -p ../outside/t/u && echo 1 > ../outside/t/u/f") << S("mv ../outside/t moved")
            << L({ "moved", "moved/u", "moved/u/f" });
        // A watch stays with a directory when it is renamed, so the watcher has to know the new
        // name: g must come as r2/s/g, not r/s/g.
        QTest::newRow("directory renamed, then written in")
            << S("mkdir -p r/s && echo 1 > r/s/f") << S("mv r r2 && echo 2 > r2/s/g")
            << L({ "r", "r2", "r2/s/g" });
        QTest::newRow("rm -r") << S("mkdir -p x/y && echo 1 > x/y/f && echo 2 > x/g") << S("rm -r x")
                               << L({ "x/y/f", "x/g", "x/y", "x" });
        // The shell's printf turns the escape into a newline. Command substitution strips newlines
        // only at the end, so the one between a and b survives.
        QTest::newRow("name with newline") << S("") << S("printf x > \"$(printf 'a\\nb')\"") << L({ "a\nb" });
        QTest::newRow("name with leading dash") << S("") << S("echo x > ./-rf") << L({ "-rf" });
    }

    void fileOperationsReachTheFolder()
    {
        QFETCH(QString, before);
        QFETCH(QString, action);
        QFETCH(QStringList, expected);

        // init() does not clear this sibling of the folder, so what an earlier row or test left
        // there is removed here.
        QDir(_root + QStringLiteral("/../outside")).removeRecursively();
        runShell(_root, before);
        if (QTest::currentTestFailed())
            return;

        Watching w(_root);
        // A change made before the watches are in place could go unheard, so the action has to
        // wait for this.
        QTRY_VERIFY(w.watcher.isReady());
        runShell(_root, action);
        if (QTest::currentTestFailed())
            return;

        for (const auto &relative : expected)
            QTRY_VERIFY2(w.paths().contains(_root + QLatin1Char('/') + relative), qPrintable(relative));

        // Every report is in the folder's form: below the root, cleaned,
        // without a trailing separator.
        for (const auto &path : w.paths()) {
            QVERIFY2(path.startsWith(_root + QLatin1Char('/')), qPrintable(path));
            QCOMPARE(QDir::cleanPath(path), path);
        }
        // Shows that the reports came from ordinary notifications and not from the full listing
        // that follows lost changes.
        QVERIFY(w.watcher.isReliable());
        QCOMPARE(w.lost.count(), 0);
    }

    // A tree of thousands of files moved in (put back from elsewhere) is one
    // report of every path in it, handed on in parts: each path is
    // reported, and once.
    void largeTreeMovedInIsReportedWholeAndOnce()
    {
        // Beside the folder and on the same file system, so that the rename below is one move and
        // not a copy file by file.
        const QString outside = _tmp.path() + QStringLiteral("/outside");
        QDir(outside).removeRecursively();
        // Ends up with 2704 paths: big itself, 3 directories and 3 times 900 files.
        QSet<QString> expected{ _root + QStringLiteral("/big") };
        for (int d = 0; d < 3; ++d) {
            const QString dir = QStringLiteral("/big/d%1").arg(d);
            QVERIFY(QDir().mkpath(outside + dir));
            expected.insert(_root + dir);
            for (int f = 0; f < 900; ++f) {
                const QString file = dir + QStringLiteral("/f%1").arg(f);
                writeFile(outside + file);
                expected.insert(_root + file);
            }
        }

        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        QVERIFY(QDir().rename(outside + QStringLiteral("/big"), _root + QStringLiteral("/big")));
        QTRY_COMPARE(w.paths().size(), expected.size());
        QCOMPARE(w.paths(), expected);
        // The spy holds one entry per report. As many entries as distinct paths means that no path
        // came twice, which the set comparison alone could not show.
        QCOMPARE(w.spy.count(), expected.size());
        QCOMPARE(w.lost.count(), 0);
    }

    void rootGivenWithTrailingSlashReportsTheFolderForm()
    {
        Watching w(_root + QStringLiteral("//"));
        QTRY_VERIFY(w.watcher.isReady());
        writeFile(_root + QStringLiteral("/f"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/f")));
    }

    void directoryOwnAttributeChangesAreDropped()
    {
        QVERIFY(QDir(_root).mkpath(QStringLiteral("d")));
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        // The marker is written last, so once it is heard, a report for d from the earlier chmod
        // or touch would already be in the spy.
        runShell(_root, QStringLiteral("chmod 700 d && touch d && echo x > marker"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/marker")));
        QVERIFY(!w.paths().contains(_root + QStringLiteral("/d")));
    }

    void undecodableNameIsReportedAsItsDirectory()
    {
        QVERIFY(QDir(_root).mkpath(QStringLiteral("sub")));
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        // 0xff is never part of UTF-8.
        const QByteArray name = QFile::encodeName(_root) + "/sub/bad\xff" "name";
        {
            // Created through the C library, because a QString cannot carry the raw byte to QFile.
            FILE *raw = fopen(name.constData(), "w");
            QVERIFY(raw);
            fclose(raw);
        }
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/sub")));
        // A lossy decoding of the name would give a path that does not exist on disk, so each
        // reported path has to exist.
        for (const auto &path : w.paths())
            QVERIFY2(QFile::encodeName(path) != name && QFileInfo::exists(path), qPrintable(path));
    }

    void undecodableDirectoryIsArmedAndReportedAsItsParent()
    {
        // The literal is split because a hex escape takes in every hex digit after it, and the d
        // of dir is one.
        const QByteArray dir = QFile::encodeName(_root) + "/bad\xfe" "dir";
        QCOMPARE(::mkdir(dir.constData(), 0700), 0);
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        FILE *raw = fopen(QByteArray(dir + "/inside").constData(), "w");
        QVERIFY(raw);
        fclose(raw);
        // Hearing the root proves two things: the directory is watched although its name cannot be
        // decoded, and the report falls back to the nearest directory that can be named.
        QTRY_VERIFY(w.paths().contains(_root));
    }

    void symbolicLinksAreNeverFollowed()
    {
        const QString outside = QDir(_tmp.path()).canonicalPath() + QStringLiteral("/elsewhere");
        QDir(outside).removeRecursively();
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/deep")));
        QVERIFY(QFile::link(outside, _root + QStringLiteral("/out")));
        // A link back up into the folder: following it would never end.
        QVERIFY(QFile::link(_root, _root + QStringLiteral("/loop")));

        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        writeFile(outside + QStringLiteral("/deep/secret"));
        // Made after the write behind the first link, so hearing out2 means a report about secret
        // would have come by now. It also checks a link that appears while the folder is watched.
        QVERIFY(QFile::link(outside, _root + QStringLiteral("/out2")));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/out2")));
        for (const auto &path : w.paths()) {
            QVERIFY2(!path.contains(QStringLiteral("secret")), qPrintable(path));
            QVERIFY2(!path.contains(QStringLiteral("/loop/")), qPrintable(path));
        }

        // An overflow expands the whole tree: links are listed, not entered.
        w.spy.clear();
        // The spy was emptied just before, so the paths checked below come from the listing after
        // the overflow and not from the changes above.
        Platform::DirWatcher::simulateOverflowForTesting();
        QTRY_COMPARE(w.lost.count(), 1);
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/loop")));
        for (const auto &path : w.paths())
            QVERIFY2(!path.contains(QStringLiteral("/loop/")) && !path.contains(QStringLiteral("/out/")), qPrintable(path));
    }

    void directoriesVanishingWhileArmedDoNotHurt()
    {
        // Gives 600 directories, three for each i, so that setting up the watches takes long
        // enough to overlap with their removal.
        for (int i = 0; i < 200; ++i)
            QVERIFY(QDir(_root).mkpath(QStringLiteral("v%1/a/b").arg(i)));
        QProcess churn;
        churn.setWorkingDirectory(_root);
        // Started before the watcher, so directories vanish and appear while it walks the tree.
        // Without -e one failed command does not end the loop.
        churn.start(QStringLiteral("sh"),
            { QStringLiteral("-c"), QStringLiteral("for i in $(seq 0 199); do rm -r v$i; mkdir -p w$i/c; done") });
        Watching w(_root);
        // Four hundred small processes: give a loaded machine time.
        QVERIFY(churn.waitForFinished(180000));
        QTRY_VERIFY(w.watcher.isReady());
        // w199 is the last directory the loop makes. A report from inside it shows that the
        // watcher kept up to the end.
        writeFile(_root + QStringLiteral("/w199/c/after"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/w199/c/after")));
        for (const auto &path : w.paths())
            QVERIFY2(path.startsWith(_root + QLatin1Char('/')), qPrintable(path));
    }

    void overflowReportsTheRootAndLostChanges()
    {
        QVERIFY(QDir(_root).mkpath(QStringLiteral("a/b")));
        writeFile(_root + QStringLiteral("/a/b/f"));
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        Platform::DirWatcher::simulateOverflowForTesting();
        QTRY_COMPARE(w.lost.count(), 1);
        QTRY_VERIFY(w.paths().contains(_root));
        // Nothing happened to this file after the watcher started. It is reported because an
        // overflow leaves open what changed, so the whole tree is listed.
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/a/b/f")));
        QVERIFY(w.watcher.isReliable());

        // The watcher goes on after an overflow.
        writeFile(_root + QStringLiteral("/a/later"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/a/later")));
    }

    // The root moved away or deleted, and a folder at its path again (the
    // same one moved back, or a new one, as a move from another disk makes):
    // the watcher arms the path again, reports the root with lost changes,
    // and reports what changes in it from then on; the folder that went
    // elsewhere is not watched any more.
    void rootAtItsPathAgainIsWatchedAgain_data()
    {
        QTest::addColumn<QString>("replace");
        QTest::newRow("removed, a new folder made") << S("rm -rf folder && mkdir -p folder/sub");
        QTest::newRow("moved away and back") << S("mv folder away && mkdir -p away/sub && mv away folder");
        QTest::newRow("moved away, a new folder made") << S("mv folder away && mkdir -p folder/sub");
    }

    void rootAtItsPathAgainIsWatchedAgain()
    {
        QFETCH(QString, replace);
        // If away were left from an earlier row, mv folder away would move the folder into it
        // instead of renaming it.
        runShell(_tmp.path(), QStringLiteral("rm -rf away"));
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        runShell(_tmp.path(), replace);
        if (QTest::currentTestFailed())
            return;

        // At least one, because the number of times the path is taken up again depends on timing.
        QTRY_VERIFY_WITH_TIMEOUT(w.lost.count() >= 1, 10000);
        QTRY_VERIFY(w.paths().contains(_root));
        QTRY_VERIFY(w.watcher.isReady());
        // Each replacement contains sub, so this write and the one to top.txt check that both a
        // subdirectory and the root itself are watched again.
        writeFile(_root + QStringLiteral("/sub/new.txt"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/sub/new.txt")));
        writeFile(_root + QStringLiteral("/top.txt"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/top.txt")));

        const QString away = _tmp.path() + QStringLiteral("/away");
        // True only for the row that moves the folder away and makes a new one. The first row has
        // no away, and the second moves it back.
        if (QFileInfo::exists(away)) {
            writeFile(away + QStringLiteral("/elsewhere.txt"));
            writeFile(_root + QStringLiteral("/marker"));
            QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/marker")));
            for (const auto &path : w.paths())
                QVERIFY2(!path.contains(QStringLiteral("elsewhere")), qPrintable(path));
        }
        QVERIFY(w.watcher.isReliable());
    }

    void watchLimitMakesTheWatcherUnreliable()
    {
        QVERIFY(QDir(_root).mkpath(QStringLiteral("a/b")));
        // The tree has three directories: the root, a and a/b. One watch covers the root alone,
        // which is why only a file directly in it is expected below.
        Platform::DirWatcher::setWatchLimitForTesting(1);
        Watching w(_root);
        QTRY_COMPARE(w.unreliable.count(), 1);
        // The message has to name the system setting that the user can raise.
        QVERIFY(w.unreliable.at(0).at(0).toString().contains(QStringLiteral("fs.inotify.max_user_watches")));
        QVERIFY(!w.watcher.isReliable());
        // What is covered still reports.
        QTRY_VERIFY(w.watcher.isReady());
        writeFile(_root + QStringLiteral("/top"));
        QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/top")));
        Platform::DirWatcher::setWatchLimitForTesting(-1);
    }

    void stopWhileWaitingReturnsAtOnceAndLeavesNoDescriptor()
    {
        const int before = openDescriptors();
        for (int i = 0; i < 5; ++i) {
            auto watcher = std::make_unique<FolderWatcher>();
            watcher->init(_root);
            // Stopping is timed on a watcher that is set up and idle. Five rounds make a
            // descriptor kept per watcher add up in the final count.
            QTRY_VERIFY(watcher->isReady());
            QElapsedTimer timer;
            timer.start();
            // Destroys the watcher, so the timer measures how long its destructor takes to end the
            // waiting.
            watcher.reset();
            QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        }
        // A watcher stopped before its root exists (retrying) ends as well.
        {
            // This path is never created, so the watcher is destroyed at the end of the block
            // while it still looks for its root.
            FolderWatcher watcher;
            watcher.init(_root + QStringLiteral("/missing"));
        }
        QCOMPARE(openDescriptors(), before);
    }

    void notificationTest_data()
    {
        QTest::addColumn<bool>("insideFolder");
        QTest::newRow("test file heard") << true;
        QTest::newRow("test file not heard") << false;
    }

    void notificationTest()
    {
        QFETCH(bool, insideFolder);
        const QString outside = QDir(_tmp.path()).canonicalPath() + QStringLiteral("/unwatched");
        QVERIFY(QDir().mkpath(outside));
        Watching w(_root);
        // A test file in the unwatched directory can never be heard, which stands for a watcher
        // that stays silent.
        w.watcher.startNotificationTest((insideFolder ? _root : outside) + QStringLiteral("/.skarvelinsync.log"));
        QTRY_VERIFY(w.watcher.isReady());
        if (insideFolder) {
            QTRY_VERIFY(w.paths().contains(_root + QStringLiteral("/.skarvelinsync.log")));
        }
        if (insideFolder) {
            // Longer than the test's wait: a notice would have come by now.
            QTest::qWait(1500);
            QCOMPARE(w.unreliable.count(), 0);
        } else {
            QTRY_COMPARE(w.unreliable.count(), 1);
        }
        if (!insideFolder)
            QCOMPARE(w.unreliable.at(0).at(0).toString(), QStringLiteral("The watcher did not receive a test notification."));
        // Holds in both rows: a missed test notification brings the notice but does not make the
        // watcher unreliable.
        QVERIFY(w.watcher.isReliable());
    }

    // The same paths again within the window are held back and reported
    // once when it ends, however often they came meanwhile; never dropped
    // (an edit right after a reported write is one of them). Other paths
    // are reported at once all the same.
    void identicalBatchWithinTheWindowIsReportedOnceAtItsEnd()
    {
        FolderWatcher::Intervals intervals;
        intervals.duplicateBatch = std::chrono::milliseconds(1500);
        intervals.readyRetry = std::chrono::milliseconds(20);
        FolderWatcher::setIntervalsForTesting(intervals);
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        const QString a = _root + QStringLiteral("/a");
        const QString b = _root + QStringLiteral("/b");
        const QString marker = _root + QStringLiteral("/marker");
        // Counts the reports of one path, since paths() would show a repeated report as one.
        const auto reportsOf = [&](const QString &path) {
            return int(std::count_if(w.spy.begin(), w.spy.end(), [&](const QList<QVariant> &args) { return args.at(0).toString() == path; }));
        };
        writeFile(a);
        // The first report has to arrive before a is written again. Otherwise the writes could
        // merge into one report and nothing would be held back.
        QTRY_COMPARE(reportsOf(a), 1);
        writeFile(a, "again");
        writeFile(a, "and again");
        writeFile(b);
        // b at once; a once more when the window is over.
        QTRY_COMPARE(reportsOf(b), 1);
        QTRY_COMPARE_WITH_TIMEOUT(reportsOf(a), 2, 10000);
        // A last barrier: once the marker is heard, a third report of a or a second of b from the
        // earlier writes would show in the counts below.
        writeFile(marker);
        QTRY_COMPARE(reportsOf(marker), 1);
        QCOMPARE(reportsOf(a), 2);
        QCOMPARE(reportsOf(b), 1);
    }

    // A file written on and on while the GUI thread is busy (the journal
    // during a sync) queues one report until that report is handled, not
    // one per write; once handled, the next write is reported again. The
    // writes are paced so that the watcher reads them one by one (it merges
    // the events of one read itself); this thread handles nothing meanwhile.
    void aPathWaitingToBeHandledIsNotQueuedAgain()
    {
        Watching w(_root);
        QTRY_VERIFY(w.watcher.isReady());
        const QString busy = _root + QStringLiteral("/busy");
        const QString last = _root + QStringLiteral("/last");
        const int writes = 100;
        // The 100 pauses of 20 ms keep this thread blocked in runShell() for at least two seconds,
        // so no report is handled during the writes.
        runShell(_root,
            QStringLiteral("i=0; while [ $i -lt %1 ]; do echo $i >> busy; sleep 0.02; i=$((i+1)); done; echo x > last").arg(writes));
        QTRY_VERIFY(w.paths().contains(last));
        const auto reportsOf = [&](const QString &path) {
            return std::count_if(w.spy.begin(), w.spy.end(), [&](const QList<QVariant> &args) { return args.at(0).toString() == path; });
        };
        const auto reported = reportsOf(busy);
        QVERIFY(reported >= 1);
        // With 100 writes the limit is 25 reports. One per write would be far above it, while a
        // few are tolerated.
        QVERIFY2(reported < writes / 4, qPrintable(QString::number(reported)));

        // The earlier reports have been handled by now. If busy were still held to be waiting,
        // this write would go unreported.
        writeFile(busy, "again");
        QTRY_VERIFY(reportsOf(busy) > reported);
    }

    // Paths are relative to the folder. An empty document means that the lock file leads to no
    // document.
    void lockFileNamesTheDocument_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("lockFile");
        QTest::addColumn<QString>("document");

        QTest::newRow("office lock") << L({ "report.odt" }) << S(".~lock.report.odt#") << S("report.odt");
        // Here the prefix takes the place of the first two letters, so Report.docx becomes
        // ~$port.docx. The letters cannot be worked out from the name and have to be found among
        // the files in the directory.
        QTest::newRow("shortened name found in directory")
            << L({ "Report.docx" }) << S("~$port.docx") << S("Report.docx");
        // While the lock file still exists the document is not released, so nothing is returned
        // although report.odt is there.
        QTest::newRow("lock file still there") << L({ "report.odt", ".~lock.report.odt#" })
                                               << S(".~lock.report.odt#") << S("");
        QTest::newRow("no dot after the prefix") << L({ "report" }) << S(".~lock.report") << S("");
        QTest::newRow("document missing") << L({}) << S(".~lock.gone.odt#") << S("");
        QTest::newRow("not a lock file") << L({ "report.odt" }) << S("report.odt#") << S("");
        // The prefix may be taken off the file name only. Removing it from the whole path would
        // also change the directory's name.
        QTest::newRow("prefix in a directory name stays")
            << L({ "~$dir/a.docx" }) << S("~$dir/~$a.docx") << S("~$dir/a.docx");
    }

    void lockFileNamesTheDocument()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, lockFile);
        QFETCH(QString, document);
        for (const auto &file : files) {
            QVERIFY(QDir(_root).mkpath(QFileInfo(_root + QLatin1Char('/') + file).path()));
            writeFile(_root + QLatin1Char('/') + file);
        }
        // An empty document has to compare with an empty string; joined to the root it would ask
        // for the folder's own path instead.
        QCOMPARE(FolderWatcher::possiblyAddUnlockedFilePath(_root + QLatin1Char('/') + lockFile),
            document.isEmpty() ? QString() : _root + QLatin1Char('/') + document);
    }
};

QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "testfolderwatcher.moc"
