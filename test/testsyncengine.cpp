#include <QtTest>
#include <QScopeGuard>

#include <QCryptographicHash>
#include <QProcess>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "faultysqlitevfs.h"
#include "filereadthreads.h"
#include "filereadwatch.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "readdirfault.h"
#include "renamefault.h"
#include "syncenginefixture.h"
#include "syncmodel.h"
#include "testfiles.h"
#include "fernwoldpropagator.h"
#include "localtree.h"
#include "syncfilestatustracker.h"
#include "syncresult.h"

using namespace VYC;
using namespace VYC::Test;

// Whole runs of the engine against the test server: changes on either side
// are carried over, conflicts keep both versions, and the run's guards (one
// run at a time, missing folder, remove-all question, restore from backup,
// abort, error blacklist) behave as users and the folder layer expect.
namespace {

constexpr qint64 baseMtime = 1700000000;

QStringList list(std::initializer_list<const char *> items)
{
    QStringList result;
    for (const char *item : items)
        result.append(QString::fromUtf8(item));
    return result;
}

// Applies one scripted change. Forms:
//   L+ path=content   write a local file      R+ path=content   write a server file
//   L- path           remove locally          R- path           remove on the server
//   L> from>to        rename locally          R> from>to        move on the server
//   Ld path           make a local folder     Rd path           make a server folder
//                                             Rp path=PERMS     set the server's permission letters
//                                             Rt path=SECONDS   set the server's modification time
// Content may end in "@SECONDS" to give the file that modification time
// (set after the write, as a restore does); a local write without it is a
// save, with the times of the write.
class Scripter
{
public:
    explicit Scripter(SyncFixture &fx)
        : _fx(fx)
    {
    }

    void apply(std::initializer_list<const char *> ops) { apply(list(ops)); }

    void apply(const QStringList &ops)
    {
        for (const auto &op : ops) {
            applyOne(op);
            if (QTest::currentTestFailed())
                return;
        }
    }

private:
    void applyOne(const QString &op)
    {
        const QChar side = op.at(0);
        const QChar verb = op.at(1);
        QString arg = op.mid(3);
        qint64 mtime = baseMtime + 10 * ++_counter;
        const int at = arg.lastIndexOf(QLatin1Char('@'));
        const bool timeGiven = verb == QLatin1Char('+') && at > 0;
        if (timeGiven) {
            mtime = arg.mid(at + 1).toLongLong();
            arg.truncate(at);
        }
        if (side == QLatin1Char('L')) {
            if (verb == QLatin1Char('+')) {
                // A save keeps the times of its write; a time given is set
                // afterwards, as a restore does.
                const int eq = arg.indexOf(QLatin1Char('='));
                writeFile(_fx.local(arg.left(eq)), arg.mid(eq + 1).toUtf8(), timeGiven ? mtime : 0);
            } else if (verb == QLatin1Char('-')) {
                const QFileInfo fi(_fx.local(arg));
                QVERIFY2(fi.exists(), qPrintable(arg));
                if (fi.isDir())
                    QVERIFY(QDir(fi.filePath()).removeRecursively());
                else
                    QVERIFY(QFile::remove(fi.filePath()));
            } else if (verb == QLatin1Char('>')) {
                const auto parts = arg.split(QLatin1Char('>'));
                QDir().mkpath(QFileInfo(_fx.local(parts[1])).absolutePath());
                QVERIFY2(QDir().rename(_fx.local(parts[0]), _fx.local(parts[1])), qPrintable(arg));
            } else if (verb == QLatin1Char('d')) {
                QVERIFY(QDir().mkpath(_fx.local(arg)));
            }
            return;
        }
        DavTree &tree = _fx.remote();
        if (verb == QLatin1Char('+')) {
            const int eq = arg.indexOf(QLatin1Char('='));
            QVERIFY(tree.putFile(arg.left(eq), arg.mid(eq + 1).toUtf8(), mtime));
        } else if (verb == QLatin1Char('-')) {
            DavNode *node = tree.find(arg);
            QVERIFY2(node, qPrintable(arg));
            QString error;
            QVERIFY2(tree.remove(node, &error), qPrintable(error));
        } else if (verb == QLatin1Char('>')) {
            const auto parts = arg.split(QLatin1Char('>'));
            DavNode *node = tree.find(parts[0]);
            QVERIFY2(node, qPrintable(parts[0]));
            const int slash = parts[1].lastIndexOf(QLatin1Char('/'));
            DavNode *parent = slash < 0 ? tree.root() : tree.mkpath(parts[1].left(slash));
            QString error;
            QVERIFY2(tree.move(node, parent, parts[1].mid(slash + 1), &error), qPrintable(error));
        } else if (verb == QLatin1Char('d')) {
            QVERIFY(tree.mkpath(arg));
        } else if (verb == QLatin1Char('p') || verb == QLatin1Char('t')) {
            const int eq = arg.indexOf(QLatin1Char('='));
            DavNode *node = tree.find(arg.left(eq));
            QVERIFY2(node, qPrintable(arg));
            if (verb == QLatin1Char('p'))
                node->permissions = arg.mid(eq + 1);
            else
                QVERIFY(tree.setMtime(node, arg.mid(eq + 1).toLongLong()));
        }
    }

    SyncFixture &_fx;
    int _counter = 0;
};

int countMethod(const QVector<LoggedRequest> &log, const QByteArray &method)
{
    return int(std::count_if(log.cbegin(), log.cend(), [&](const LoggedRequest &r) { return r.method == method; }));
}

QStringList conflictCopiesIn(const TreeContents &tree)
{
    QStringList result;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key().contains(QStringLiteral("(conflicted copy")))
            result.append(it.key());
    }
    return result;
}

// The folder layer's answer to the remove-all question.
struct RemoveAllAnswerer
{
    RemoveAllAnswerer(SyncEngine &engine, QObject *context)
    {
        QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, context,
            [this](SyncFileItem::Direction direction, std::function<void(bool)> f) {
                asked.append(direction);
                if (holdAnswer)
                    pending = f;
                else
                    f(cancel);
            });
    }
    QVector<SyncFileItem::Direction> asked;
    bool cancel = false;
    bool holdAnswer = false;
    std::function<void(bool)> pending;
};

// Placeholders are the empty files here.
class EmptyFilePlaceholders : public VfsOff
{
public:
    Mode mode() const override { return WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".test-placeholder"); }
    bool isDehydratedPlaceholder(const QString &filePath) override { return QFileInfo(filePath).size() == 0; }
};

QString dieAtCommit;
int dieAtOccurrence = 1;

// Ends the child the moment its journal is about to commit the named step
// ("step" or "step#n" for its n-th commit), as a power cut there would.
void dieAtCommitHandler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    if (msg.startsWith(QLatin1String("Transaction commit"))
        && msg.contains(QLatin1Char('"') + dieAtCommit + QLatin1Char('"')) && --dieAtOccurrence == 0)
        ::raise(SIGKILL);
}

// A power cut at the n-th journal message starting with the given text
// ("text" or "text#n") after the first download (a checkpoint of the
// write-ahead log, or a commit when the journal keeps no such log): the
// files put in place whose folder was not yet synced lose their directory
// entry, as they may on a real disk; then the child ends.
QString powerCutAt;
int powerCutOccurrence = 1;
QSet<QString> placedNotSynced;
bool placedAny = false;

void powerCutAtCheckpointHandler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    if (msg.startsWith(QLatin1String("Put in place, its folder to be synced later:"))) {
        placedNotSynced.insert(msg.section(QLatin1Char('"'), 1, 1));
        placedAny = true;
    } else if (msg.startsWith(QLatin1String("Synced the folders of the files put in place"))) {
        placedNotSynced.clear();
    } else if (placedAny && msg.startsWith(powerCutAt) && --powerCutOccurrence == 0) {
        for (const QString &file : qAsConst(placedNotSynced))
            QFile::remove(file);
        ::raise(SIGKILL);
    }
}

// What a child run needs to find the parent's server, the folder and the
// journal.
QProcessEnvironment childEnvironment(const HttpFrontEnd &frontEnd, const SyncFixture &fx)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BRENNOVA_ENGINE_CHILD"),
        frontEnd.url().toString() + QLatin1Char('|') + fx.localPath + QLatin1Char('|') + fx.journal->databaseFilePath());
    return env;
}

// Runs this program as a child sync run and waits until it has ended.
void runChildToEnd(QProcess &child, const QProcessEnvironment &env)
{
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 30000);
}

// Child mode: one run against a server on the loopback address, killed by
// the parent at a chosen request, or by itself at a chosen journal commit.
int runChildSync()
{
    dieAtCommit = qEnvironmentVariable("BRENNOVA_ENGINE_CHILD_DIE_AT").section(QLatin1Char('#'), 0, 0);
    dieAtOccurrence = qMax(1, qEnvironmentVariable("BRENNOVA_ENGINE_CHILD_DIE_AT").section(QLatin1Char('#'), 1).toInt());
    if (!dieAtCommit.isEmpty()) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nskarvelin.sync.database.debug=true"));
        qInstallMessageHandler(dieAtCommitHandler);
    } else if (qEnvironmentVariableIsSet("BRENNOVA_ENGINE_CHILD_POWER_CUT")) {
        powerCutAt = qEnvironmentVariable("BRENNOVA_ENGINE_CHILD_POWER_CUT").section(QLatin1Char('#'), 0, 0);
        powerCutOccurrence = qMax(1, qEnvironmentVariable("BRENNOVA_ENGINE_CHILD_POWER_CUT").section(QLatin1Char('#'), 1).toInt());
        QLoggingCategory::setFilterRules(
            QStringLiteral("*.debug=false\nskarvelin.sync.database.debug=true\nskarvelin.sync.propagator.debug=true"));
        qInstallMessageHandler(powerCutAtCheckpointHandler);
    }
    const QStringList args = qEnvironmentVariable("BRENNOVA_ENGINE_CHILD").split(QLatin1Char('|'));
    auto account = Account::create();
    account->setUrl(QUrl(args.at(0)));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    account->setServerVersion(QStringLiteral("27.1.2"));
    TestServer capsSource;
    account->setCapabilities(capabilitiesOf(capsSource));
    SyncJournalDb journal(args.at(2));
    SyncOptions options;
    options._vfs = QSharedPointer<Vfs>(new VfsOff);
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    SyncEngine engine(account, args.at(1), options, QStringLiteral("/"), &journal);
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &engine,
        [](SyncFileItem::Direction, std::function<void(bool)> f) { f(false); });
    QObject::connect(&engine, &SyncEngine::finished, QCoreApplication::instance(), [](bool ok) { QCoreApplication::exit(ok ? 0 : 1); });
    QMetaObject::invokeMethod(&engine, &SyncEngine::startSync, Qt::QueuedConnection);
    return QCoreApplication::exec();
}

} // namespace

// Applies scripted changes and stops the test when one could not be made.
#define APPLY(scripter, ...) \
    do { \
        scripter.apply(__VA_ARGS__); \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

class TestSyncEngine : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFixture> fx;
    std::unique_ptr<RemoveAllAnswerer> answerer;

    // What a row of the swap table sets up besides its scripted change.
    enum class SwapJob {
        None,
        Trash, // removals go to the trash
        StaleTemporary, // d holds the temporary file of a download no run wants any more
        RenameBeforeBulkUpload, // discovery wants d/up.txt under another name before it goes up
        RenameBeforeUpload, // the same, sent in a request of its own
    };

    void freshFixture()
    {
        fx.reset(new SyncFixture);
        answerer.reset(new RemoveAllAnswerer(*fx->engine, fx->engine.get()));
    }

    void expectTreesEqual()
    {
        TreeContents local = localTree(fx->localPath);
        const TreeContents server = serverTree(fx->remote());
        if (local != server) {
            qWarning() << "local " << local;
            qWarning() << "server" << server;
        }
        QCOMPARE(local, server);
    }

    // Eight MiB: long enough that reading it on the engine's thread would
    // keep that thread from its events for a while.
    static QByteArray bigFileContent()
    {
        QByteArray big(8 * 1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 + i / 4096);
        return big;
    }

    // Runs `run` (sync runs) with the reads of the file at path counted: its
    // content must have been read for a compare, and only on worker threads,
    // never on the engine's.
    void expectComparedOffTheEngineThread(const QString &path, const std::function<void()> &run)
    {
        QVERIFY(FileReadThreads::watch(path));
        run();
        const FileReadThreads::Counts reads = FileReadThreads::stop();
        QCOMPARE(reads.onMainThread, 0);
        QVERIFY2(reads.onOtherThreads > 0, "the content was not compared");
    }

    // Small files go up in bulk requests (the default), or each in a request
    // of its own.
    void sendSmallFilesInBulk(bool bulk)
    {
        if (bulk)
            return;
        SyncOptions options = fx->engine->syncOptions();
        options._minChunkSize = 1;
        options.verifyChunkSizes();
        fx->engine->setSyncOptions(options);
    }

    // The content checksum an upload gives content: MD5 in a bulk upload,
    // the server's preferred SHA1 in one of its own.
    static QByteArray checksumHeaderOf(const QByteArray &content, bool bulk)
    {
        if (bulk)
            return "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    }

    // The tree scripted by before is synced until quiet, change is scripted,
    // between (when given) does its part, and the runs after it must settle
    // with every invariant held; written: contents saved here meanwhile.
    void settlesAfterChange(const QStringList &before, const QStringList &change, const std::function<void()> &between = nullptr,
        const QSet<QByteArray> *written = nullptr)
    {
        Scripter script(*fx);
        APPLY(script, before);
        const TreeContents quiet = syncAndCheck(*fx, TreeContents());
        if (QTest::currentTestFailed())
            return;
        APPLY(script, change);
        if (between)
            between();
        syncAndCheck(*fx, quiet, 6, written);
    }

    // The rows' change settles (see settlesAfterChange), and neither side
    // holds any of the names in the row's "gone" column afterwards.
    void settlesLeavingNoneOf()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QStringList, gone);
        settlesAfterChange(before, change);
        if (QTest::currentTestFailed())
            return;
        for (const auto &name : qAsConst(gone)) {
            QVERIFY2(!QFileInfo::exists(fx->local(name)), qPrintable(name));
            QVERIFY2(!fx->remote().find(name), qPrintable(name));
        }
    }

    // The journal holds no record below path (a name neither side has).
    void expectNoRecordsBelow(const char *path)
    {
        QStringList below;
        fx->journal->getFilesBelowPath(QByteArray(path), [&below](const SyncJournalFileRecord &rec) { below.append(rec.path()); });
        QVERIFY2(below.isEmpty(), qPrintable(below.join(QStringLiteral(", "))));
    }

    // Runs once while the server's listing of `listed` (empty: the root)
    // waits. By then the local listing is done; `swap` changes the folder
    // under it, and the listing is let go.
    void syncSwappingDuringListing(const QString &listed, const std::function<void()> &swap)
    {
        FaultRule hold;
        hold.method = "PROPFIND";
        const QString below = listed.isEmpty() ? QString() : QLatin1Char('/') + QRegularExpression::escape(listed);
        hold.path = QRegularExpression(QStringLiteral("^/remote\\.php/dav/files/alice%1/?$").arg(below));
        hold.transport.hold = true;
        hold.times = 1;
        fx->server->addFault(hold);

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(fx->server->heldCount(), 1, 30000);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        swap();
        fx->server->releaseHeld();
        QVERIFY(finished.wait(30000));
    }

    // A child run over HTTP that kills itself at the given journal commit
    // ("step" or "step#n"); the journal is handed over closed.
    void runChildKilledAtCommit(const QString &step)
    {
        fx->journal->close();
        HttpFrontEnd frontEnd(fx->server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));
        QProcess child;
        QProcessEnvironment env = childEnvironment(frontEnd, *fx);
        env.insert(QStringLiteral("BRENNOVA_ENGINE_CHILD_DIE_AT"), step);
        runChildToEnd(child, env);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }

private slots:
    void init() { freshFixture(); }
    void cleanup()
    {
        answerer.reset();
        fx.reset();
    }

    // Changes on either side, made between two runs, are carried over.
    void changesAreCarriedOver_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("expect"); // "path=content", "dir/", "!path", "#noput", "#noget"

        const char *keep = "R+ keep.txt=keep";

        QTest::newRow("local tree goes up") << QStringList()
            << list({ "L+ A/b.txt=ab", "L+ A/C/d.txt=d", "L+ top.txt=top", "Ld Empty" })
            << list({ "A/b.txt=ab", "A/C/d.txt=d", "top.txt=top", "Empty/" });
        QTest::newRow("server tree comes down") << QStringList()
            << list({ "R+ A/b.txt=ab", "R+ A/C/d.txt=d", "R+ top.txt=top", "Rd Empty" })
            << list({ "A/b.txt=ab", "A/C/d.txt=d", "top.txt=top", "Empty/" });
        QTest::newRow("local edit") << list({ "R+ f.txt=one", keep })
            << list({ "L+ f.txt=second" }) << list({ "f.txt=second", "#noget" });
        QTest::newRow("server edit") << list({ "L+ f.txt=one", keep })
            << list({ "R+ f.txt=second" }) << list({ "f.txt=second", "#noput" });
        QTest::newRow("local file delete") << list({ "R+ d/f.txt=x", keep })
            << list({ "L- d/f.txt" }) << list({ "!d/f.txt", "d/", "keep.txt=keep" });
        QTest::newRow("server file delete") << list({ "R+ d/f.txt=x", keep })
            << list({ "R- d/f.txt" }) << list({ "!d/f.txt", "d/", "keep.txt=keep" });
        QTest::newRow("local folder delete") << list({ "R+ d/e/f.txt=x", keep })
            << list({ "L- d" }) << list({ "!d/", "keep.txt=keep" });
        QTest::newRow("server folder delete") << list({ "R+ d/e/f.txt=x", keep })
            << list({ "R- d" }) << list({ "!d/", "keep.txt=keep" });
        QTest::newRow("local rename") << list({ "R+ a.txt=aaa", keep })
            << list({ "L> a.txt>b.txt" }) << list({ "!a.txt", "b.txt=aaa", "#noput" });
        QTest::newRow("server rename") << list({ "R+ a.txt=aaa", keep })
            << list({ "R> a.txt>b.txt" }) << list({ "!a.txt", "b.txt=aaa", "#noget" });
        QTest::newRow("local folder rename") << list({ "R+ d/x.txt=x", "R+ d/s/y.txt=y", keep })
            << list({ "L> d>e" }) << list({ "!d/", "e/x.txt=x", "e/s/y.txt=y", "#noput" });
        QTest::newRow("server folder rename") << list({ "R+ d/x.txt=x", "R+ d/s/y.txt=y", keep })
            << list({ "R> d>e" }) << list({ "!d/", "e/x.txt=x", "e/s/y.txt=y", "#noget" });
        QTest::newRow("local move into a folder") << list({ "R+ a.txt=aaa", "Rd dir", keep })
            << list({ "L> a.txt>dir/a.txt" }) << list({ "!a.txt", "dir/a.txt=aaa", "#noput" });
        QTest::newRow("new files on both sides") << list({ keep })
            << list({ "L+ l.txt=local", "R+ r.txt=remote" }) << list({ "l.txt=local", "r.txt=remote" });
        QTest::newRow("deleted on both sides") << list({ "R+ f.txt=x", keep })
            << list({ "L- f.txt", "R- f.txt" }) << list({ "!f.txt", "keep.txt=keep" });
        QTest::newRow("local delete, server edit") << list({ "R+ f.txt=old", keep })
            << list({ "L- f.txt", "R+ f.txt=newer" }) << list({ "f.txt=newer" });
        QTest::newRow("server delete, local edit") << list({ "R+ f.txt=old", keep })
            << list({ "R- f.txt", "L+ f.txt=mine" }) << list({ "f.txt=mine" });
    }

    void changesAreCarriedOver()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QStringList, expect);

        Scripter script(*fx);
        APPLY(script, before);
        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
        if (QTest::currentTestFailed())
            return;

        APPLY(script, change);
        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
        if (QTest::currentTestFailed())
            return;

        const auto log = fx->server->requestLog();
        const TreeContents local = localTree(fx->localPath);
        for (const QString &e : qAsConst(expect)) {
            if (e == QStringLiteral("#noput")) {
                QCOMPARE(countMethod(log, "PUT"), 0);
            } else if (e == QStringLiteral("#noget")) {
                QCOMPARE(countMethod(log, "GET"), 0);
            } else if (e.startsWith(QLatin1Char('!'))) {
                QVERIFY2(!local.contains(e.mid(1)), qPrintable(e));
            } else if (e.endsWith(QLatin1Char('/'))) {
                QVERIFY2(local.contains(e), qPrintable(e));
            } else {
                const int eq = e.indexOf(QLatin1Char('='));
                QCOMPARE(local.value(e.left(eq), "<missing>"), e.mid(eq + 1).toUtf8());
            }
        }
    }

    void secondRunWithoutChangesTransfersNothing()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ a/b/c.txt=c", "R+ a/d.txt=d", "L+ x/y.txt=y", "L+ top.txt=t", "L+ same.txt=s@1700000500",
                          "R+ same.txt=s@1700000500" });
        QVERIFY(fx->syncUntilStable());

        // The server's own view of what this client uploaded (permissions,
        // folder etags) is taken in once; nothing is transferred.
        auto requestsOfNextRun = [this](QStringList *completedItems) {
            fx->server->clearRequestLog();
            QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
            if (!fx->sync())
                return QStringList { QStringLiteral("sync failed") };
            for (const auto &args : qAsConst(completed)) {
                const auto item = args.first().value<SyncFileItemPtr>();
                if (item->_instruction != QUARN_INSTRUCTION_UPDATE_METADATA)
                    completedItems->append(item->_file);
            }
            QStringList seen;
            for (const auto &r : fx->server->requestLog())
                seen.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
            return seen;
        };
        QStringList changedItems;
        QStringList seen = requestsOfNextRun(&changedItems);
        QCOMPARE(changedItems, QStringList());
        for (const auto &request : qAsConst(seen))
            QVERIFY2(request.startsWith(QStringLiteral("PROPFIND ")), qPrintable(seen.join(QLatin1Char('\n'))));

        // From then on only the root is listed: its etag is unchanged.
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        seen = requestsOfNextRun(&changedItems);
        QCOMPARE(seen, QStringList { QStringLiteral("PROPFIND /remote.php/dav/files/alice/") });
        QCOMPARE(completed.count(), 0);
        QCOMPARE(fx->engine->isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
    }

    void changeOnBothSidesKeepsServerVersionAndALocalCopy()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ doc.txt=base", "R+ keep.txt=keep" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L+ doc.txt=local edit", "R+ doc.txt=server edit" });
        QVERIFY(fx->syncUntilStable());

        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("doc.txt")), QByteArray("server edit"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("doc.txt")), QByteArray("server edit"));
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().startsWith(QStringLiteral("doc (conflicted copy ")), qPrintable(copies.first()));
        QCOMPARE(local.value(copies.first()), QByteArray("local edit"));

        const auto records = fx->journal->conflictRecordPaths();
        QCOMPARE(records.size(), 1);
        QCOMPARE(QString::fromUtf8(records.first()), copies.first());
        QCOMPARE(fx->journal->conflictRecord(records.first()).initialBasePath, QByteArray("doc.txt"));

        // The copy goes away and its record with it on the next run.
        QVERIFY(QFile::remove(fx->local(copies.first())));
        QVERIFY(fx->syncUntilStable());
        QVERIFY(fx->journal->conflictRecordPaths().isEmpty());
    }

    // Both sides hold a version of one name, of the same size and with the
    // same modification second. No version may be lost, and a conflict copy
    // is made only where the contents differ. Where both sides changed since
    // a synced state, equal size and time prove nothing without a server
    // checksum; where the two trees were filled apart (no record), equal
    // size and time are taken as equal content.
    void bothSidesAtEqualSizeAndTime_data()
    {
        QTest::addColumn<bool>("serverChecksum");
        QTest::addColumn<bool>("record");
        QTest::addColumn<bool>("sameContent");
        QTest::addColumn<bool>("conflictCopy");

        for (const bool checksum : { false, true }) {
            for (const bool record : { false, true }) {
                for (const bool same : { false, true }) {
                    const QString name = QStringLiteral("%1 checksum, %2 record, %3 contents")
                                             .arg(checksum ? QStringLiteral("with") : QStringLiteral("no"),
                                                 record ? QStringLiteral("with") : QStringLiteral("no"),
                                                 same ? QStringLiteral("equal") : QStringLiteral("different"));
                    // Unrecorded and unchecked: taken as equal, the local
                    // content stays where it is.
                    const bool copy = !same && (checksum || record);
                    QTest::newRow(qPrintable(name)) << checksum << record << same << copy;
                }
            }
        }
    }

    void bothSidesAtEqualSizeAndTime()
    {
        QFETCH(bool, serverChecksum);
        QFETCH(bool, record);
        QFETCH(bool, sameContent);
        QFETCH(bool, conflictCopy);

        const QByteArray serverEdit("server edit of doc1");
        const QByteArray localEdit = sameContent ? serverEdit : QByteArray("local edit of doc1!");
        QCOMPARE(localEdit.size(), serverEdit.size());

        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=keep" });
        if (record) {
            APPLY(script, { "R+ doc1.txt=base of doc1" });
            QVERIFY(fx->syncUntilStable());
            SyncJournalFileRecord rec;
            QVERIFY(fx->journal->getFileRecord(QStringLiteral("doc1.txt"), &rec));
            QVERIFY(rec.isValid());
        }
        APPLY(script, { QStringLiteral("L+ doc1.txt=%1@1700000500").arg(QString::fromUtf8(localEdit)),
                          QStringLiteral("R+ doc1.txt=%1@1700000500").arg(QString::fromUtf8(serverEdit)) });
        if (serverChecksum) {
            DavNode *node = fx->remote().find(QStringLiteral("doc1.txt"));
            QVERIFY(node);
            node->checksums = "SHA1:" + QCryptographicHash::hash(serverEdit, QCryptographicHash::Sha1).toHex();
        }

        QVERIFY(fx->syncUntilStable());

        QCOMPARE(fx->remote().readFile(QStringLiteral("doc1.txt")), serverEdit);
        const TreeContents local = localTree(fx->localPath);
        const QStringList copies = conflictCopiesIn(local);
        if (conflictCopy) {
            QCOMPARE(local.value(QStringLiteral("doc1.txt")), serverEdit);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(local.value(copies.first()), localEdit);
        } else {
            QCOMPARE(copies, QStringList());
            QCOMPARE(local.value(QStringLiteral("doc1.txt")), localEdit);
        }
    }

    // A conflict of two edits of the same size and modification second is
    // settled by hand between runs, as a user of the console program does:
    // the copy put back onto the file (keep the local version), removed
    // (keep the server's), or given a name of its own (keep both). The
    // version kept is what the server holds afterwards, and the run after
    // that moves nothing. A copy of the server's file put in its place
    // changes nothing where a checksum can tell; without one it goes up
    // rather than be taken for the server's version on size and time.
    // A copy older than the server's edit, moved onto the file, has an old
    // time and a new change time, as a copy put back from a backup has: it
    // is the user's choice all the same, and goes up.
    void conflictSettledByHandReachesTheServer_data()
    {
        QTest::addColumn<QString>("solution");
        QTest::addColumn<bool>("recordChecksum"); // the journal knows the file's checksum
        QTest::addColumn<int>("uploads");
        QTest::addColumn<qint64>("localEditTime");

        const qint64 editTime = 1700000500;
        for (const bool checksums : { true, false }) {
            const QString tail = checksums ? QStringLiteral(", with checksum") : QStringLiteral(", no checksum");
            QTest::newRow(qPrintable(QStringLiteral("keep local") + tail)) << QStringLiteral("local") << checksums << 1 << editTime;
            QTest::newRow(qPrintable(QStringLiteral("keep server") + tail)) << QStringLiteral("server") << checksums << 0 << editTime;
            QTest::newRow(qPrintable(QStringLiteral("keep both") + tail)) << QStringLiteral("both") << checksums << 1 << editTime;
            QTest::newRow(qPrintable(QStringLiteral("same content put in place") + tail))
                << QStringLiteral("same") << checksums << (checksums ? 0 : 1) << editTime;
            QTest::newRow(qPrintable(QStringLiteral("keep local, the copy older than the server's edit") + tail))
                << QStringLiteral("local") << checksums << 1 << editTime - 100;
        }
        // The copy written over the file in place with its time kept (as
        // cp -p does), then removed: size, time and inode read as recorded.
        // A journal without checksums cannot tell this from keeping the
        // server's version.
        QTest::newRow("keep local, copied over in place, with checksum") << QStringLiteral("local in place") << true << 1 << editTime;
    }

    void conflictSettledByHandReachesTheServer()
    {
        QFETCH(QString, solution);
        QFETCH(bool, recordChecksum);
        QFETCH(int, uploads);
        QFETCH(qint64, localEditTime);

        const QByteArray localEdit("local edit of doc1!");
        const QByteArray serverEdit("server edit of doc1");
        QCOMPARE(localEdit.size(), serverEdit.size());

        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=keep", "R+ doc1.txt=base of doc1" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { QStringLiteral("L+ doc1.txt=%1@%2").arg(QString::fromUtf8(localEdit)).arg(localEditTime),
                          QStringLiteral("R+ doc1.txt=%1@1700000500").arg(QString::fromUtf8(serverEdit)) });
        QVERIFY(fx->syncUntilStable());
        const QStringList copies = conflictCopiesIn(localTree(fx->localPath));
        QCOMPARE(copies.size(), 1);
        const QString copy = fx->local(copies.first());
        const QString file = fx->local(QStringLiteral("doc1.txt"));
        if (!recordChecksum) {
            // As a journal without content checksums has it.
            QVERIFY(fx->journal->updateFileRecordChecksum(QStringLiteral("doc1.txt"), QByteArray(), QByteArray()));
        }
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("doc1.txt"), &record));
        QCOMPARE(record._checksumHeader.isEmpty(), !recordChecksum);

        // Renames as the shell's mv makes them: onto an existing file too.
        const auto move = [](const QString &from, const QString &to) {
            return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
        };
        QByteArray expected = serverEdit;
        if (solution == QLatin1String("local")) {
            QVERIFY(move(copy, file));
            expected = localEdit;
        } else if (solution == QLatin1String("server")) {
            QVERIFY(QFile::remove(copy));
        } else if (solution == QLatin1String("local in place")) {
            const QByteArray kept = readFile(copy);
            struct stat before {};
            QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(out.write(kept), qint64(kept.size()));
            QVERIFY(out.flush());
            QVERIFY(out.setFileTime(QDateTime::fromSecsSinceEpoch(1700000500), QFileDevice::FileModificationTime));
            out.close();
            QVERIFY(QFile::remove(copy));
            struct stat after {};
            QCOMPARE(::stat(QFile::encodeName(file).constData(), &after), 0);
            QCOMPARE(after.st_ino, before.st_ino);
            expected = localEdit;
        } else if (solution == QLatin1String("both")) {
            QVERIFY(move(copy, fx->local(QStringLiteral("doc1_1.txt"))));
        } else {
            QVERIFY(QFile::remove(copy));
            writeFile(fx->local(QStringLiteral("doc1.tmp")), serverEdit, 1700000500);
            QVERIFY(move(fx->local(QStringLiteral("doc1.tmp")), file));
        }
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), solution == QLatin1String("local") ? localEditTime : qint64(1700000500));
        QCOMPARE(QFileInfo(file).size(), qint64(serverEdit.size()));

        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT") + countMethod(fx->server->requestLog(), "POST"), uploads);
        QCOMPARE(fx->remote().readFile(QStringLiteral("doc1.txt")), expected);
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("doc1.txt")), expected);
        QCOMPARE(conflictCopiesIn(local), QStringList());
        if (solution == QLatin1String("both"))
            QCOMPARE(fx->remote().readFile(QStringLiteral("doc1_1.txt")), localEdit);
        QCOMPARE(fx->remote().find(QStringLiteral("doc1_1.txt")) != nullptr, solution == QLatin1String("both"));

        // Settled: the next run transfers nothing.
        fx->server->clearRequestLog();
        QVERIFY(fx->sync());
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT") + countMethod(fx->server->requestLog(), "POST"), 0);
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
    }

    // A conflict copy moved onto its file while a run goes on (the run saw
    // the copy still there): the conflict is settled all the same, and the
    // next run uploads the copy rather than keeping it beside the server's
    // version once more.
    void conflictSettledDuringARunReachesTheServer()
    {
        const QByteArray localEdit("local edit of doc1!");
        Scripter script(*fx);
        APPLY(script, { "R+ doc1.txt=base of doc1" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { QStringLiteral("L+ doc1.txt=%1@1700000400").arg(QString::fromUtf8(localEdit)),
                          QStringLiteral("R+ doc1.txt=server edit of doc1@1700000500") });
        QVERIFY(fx->syncUntilStable());
        const QStringList copies = conflictCopiesIn(localTree(fx->localPath));
        QCOMPARE(copies.size(), 1);
        const QString copy = fx->local(copies.first());
        const QString file = fx->local(QStringLiteral("doc1.txt"));

        bool moved = false;
        QObject context;
        QObject::connect(fx->engine.get(), &SyncEngine::aboutToPropagate, &context, [&](SyncFileItemVector &) {
            if (!moved)
                moved = ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) == 0;
        });
        QVERIFY(fx->sync());
        QVERIFY(moved);
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("doc1.txt")), localEdit);
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("doc1.txt")), localEdit);
        QCOMPARE(conflictCopiesIn(local), QStringList());
    }

    // Size, time and inode cannot tell a file from a version written again
    // in the second its recorded content was seen in: a counter saved,
    // synced and saved again within one second. Such a record is unsure:
    // the file's content is compared before it counts as unchanged, and
    // once compared the record is sure, so later runs read nothing of it.
    void changeInTheSecondOfTheLastSyncIsSeen_data()
    {
        QTest::addColumn<bool>("cameDown"); // the first version was downloaded, not uploaded
        QTest::addColumn<QByteArray>("edit"); // written here in that second; empty: none
        QTest::addColumn<QString>("meanwhile"); // before the next run
        QTest::addColumn<QStringList>("expect"); // "path=content" on both sides, "!path" on neither; "copy=content": a conflict copy here
        QTest::addColumn<int>("uploads"); // in the runs after the edit; -1: not counted

        const QByteArray edit("00002");
        const QByteArray none;
        QTest::newRow("edited in the second of its upload") << false << edit << QString() << list({ "counter.txt=00002" }) << 1;
        QTest::newRow("edited in the second of its download") << true << edit << QString() << list({ "counter.txt=00002" }) << 1;
        QTest::newRow("unchanged since its upload") << false << none << QString() << list({ "counter.txt=00001" }) << 0;
        QTest::newRow("unchanged since its download") << true << none << QString() << list({ "counter.txt=00001" }) << 0;
        QTest::newRow("edited, and on the server too") << false << edit << QStringLiteral("server edit")
                                                        << list({ "counter.txt=99999", "copy=00002" }) << -1;
        // The server's rename is not followed with the file here, which may
        // hold the edit: the edit goes up under its name, the rename comes
        // down as a file of its own.
        QTest::newRow("edited, and renamed on the server") << false << edit << QStringLiteral("server rename")
                                                            << list({ "counter.txt=00002", "moved.txt=00001" }) << 1;
        // Nothing to compare with: the file goes up rather than be lost.
        QTest::newRow("edited, no checksum recorded") << false << edit << QStringLiteral("no checksum")
                                                      << list({ "counter.txt=00002" }) << 1;
        QTest::newRow("unchanged, no checksum recorded") << false << none << QStringLiteral("no checksum")
                                                         << list({ "counter.txt=00001" }) << 1;
        QTest::newRow("edited, no checksum recorded, moved here") << false << edit << QStringLiteral("no checksum, moved here")
                                                                  << list({ "moved.txt=00002", "!counter.txt" }) << 1;
    }

    void changeInTheSecondOfTheLastSyncIsSeen()
    {
        QFETCH(bool, cameDown);
        QFETCH(QByteArray, edit);
        QFETCH(QString, meanwhile);
        QFETCH(QStringList, expect);
        QFETCH(int, uploads);

        const qint64 second = baseMtime + 2000;
        qint64 now = second;
        fx->engine->setSecondsClock([&now] { return now; });
        const QString file = fx->local(QStringLiteral("counter.txt"));

        Scripter script(*fx);
        APPLY(script, { QStringLiteral("%1 counter.txt=00001@%2").arg(cameDown ? QStringLiteral("R+") : QStringLiteral("L+")).arg(second),
                          QStringLiteral("R+ keep.txt=keep") });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(file), QByteArray("00001"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("counter.txt")), QByteArray("00001"));
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("counter.txt"), &record));
        QCOMPARE(record._modtime, second);
        QVERIFY(record.isContentUnsure(second));

        if (meanwhile.startsWith(QLatin1String("no checksum")))
            QVERIFY(fx->journal->updateFileRecordChecksum(QStringLiteral("counter.txt"), QByteArray(), QByteArray()));
        if (!edit.isEmpty()) {
            // Written over in place, in the same second.
            struct stat before {};
            QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);
            writeFile(file, edit, second);
            struct stat after {};
            QCOMPARE(::stat(QFile::encodeName(file).constData(), &after), 0);
            QCOMPARE(after.st_ino, before.st_ino);
        }
        if (meanwhile == QLatin1String("server edit"))
            APPLY(script, { QStringLiteral("R+ counter.txt=99999@%1").arg(second + 5) });
        else if (meanwhile == QLatin1String("server rename"))
            APPLY(script, { "R> counter.txt>moved.txt" });
        else if (meanwhile.endsWith(QLatin1String("moved here")))
            APPLY(script, { "L> counter.txt>moved.txt" });

        now = second + 1;
        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        if (uploads >= 0)
            QCOMPARE(countMethod(fx->server->requestLog(), "PUT") + countMethod(fx->server->requestLog(), "POST"), uploads);
        const TreeContents local = localTree(fx->localPath);
        QByteArray copied;
        for (const QString &e : qAsConst(expect)) {
            const QString path = e.section(QLatin1Char('='), 0, 0);
            const QByteArray content = e.section(QLatin1Char('='), 1).toUtf8();
            if (path == QLatin1String("copy")) {
                copied = content;
                continue;
            }
            if (path.startsWith(QLatin1Char('!'))) {
                QVERIFY2(!local.contains(path.mid(1)), qPrintable(path));
                QVERIFY2(!fx->remote().find(path.mid(1)), qPrintable(path));
                continue;
            }
            QCOMPARE(local.value(path, "<missing>"), content);
            QCOMPARE(fx->remote().readFile(path), content);
        }
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), copied.isEmpty() ? 0 : 1);
        if (!copied.isEmpty())
            QCOMPARE(local.value(copies.first()), copied);

        // Settled and sure: the next run neither reads the file nor moves
        // anything.
        FileReadWatch reads(fx->local(expect.first().section(QLatin1Char('='), 0, 0)));
        QVERIFY(reads.isValid());
        fx->server->clearRequestLog();
        QVERIFY(fx->sync());
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT") + countMethod(fx->server->requestLog(), "POST"), 0);
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        QVERIFY(!reads.touched());
    }

    // Another file put in place of a synced one with its size and time (a
    // kept version renamed onto it) is not the file the server renamed
    // meanwhile: the rename comes down as a file of its own, and the file
    // here goes up under its name.
    void serverRenameLeavesAFilePutInPlaceHere()
    {
        const QByteArray synced("server version");
        const QByteArray kept("kept version!!");
        QCOMPARE(kept.size(), synced.size());
        const qint64 mtime = baseMtime + 700;
        Scripter script(*fx);
        APPLY(script, { QStringLiteral("R+ doc.txt=%1@%2").arg(QString::fromUtf8(synced)).arg(mtime), QStringLiteral("R+ keep.txt=keep") });
        QVERIFY(fx->syncUntilStable());

        const QString file = fx->local(QStringLiteral("doc.txt"));
        const QString tmp = fx->local(QStringLiteral("doc.tmp"));
        writeFile(tmp, kept, mtime);
        QCOMPARE(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(file).constData()), 0);
        APPLY(script, { "R> doc.txt>moved.txt" });

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("doc.txt")), kept);
        QCOMPARE(fx->remote().readFile(QStringLiteral("moved.txt")), synced);
        expectTreesEqual();
    }

    // A backup copied back over the synced folder with cp -p: every file in
    // its place with its size and time, but a new inode. Files that came
    // down from the server are compared by content like those that went up,
    // whatever checksum the server gave with them: nothing identical goes
    // up again, and the records then name the files in place.
    void restoredCopyOfDownloadedFilesStaysHere_data()
    {
        QTest::addColumn<QByteArray>("serverChecksum"); // the type the server sends along, if any
        QTest::addColumn<int>("size");
        // Put back where another file's inode number was free: the number
        // the journal knows for b.txt now holds a.txt's content at a.txt.
        QTest::addColumn<bool>("inodeOfAnother");
        QTest::newRow("small, no checksum from the server") << QByteArray() << 300 << false;
        QTest::newRow("small, MD5 from the server") << QByteArray("MD5") << 300 << false;
        QTest::newRow("small, SHA1 from the server") << QByteArray("SHA1") << 300 << false;
        QTest::newRow("large, no checksum from the server") << QByteArray() << 300 * 1024 << false;
        QTest::newRow("large, MD5 from the server") << QByteArray("MD5") << 300 * 1024 << false;
        QTest::newRow("small, in another file's inode") << QByteArray() << 300 << true;
        QTest::newRow("large, in another file's inode") << QByteArray("MD5") << 300 * 1024 << true;
    }

    void restoredCopyOfDownloadedFilesStaysHere()
    {
        QFETCH(QByteArray, serverChecksum);
        QFETCH(int, size);
        QFETCH(bool, inodeOfAnother);

        const QStringList files { QStringLiteral("docs/a.txt"), QStringLiteral("docs/b.txt"), QStringLiteral("docs/deep/c.txt") };
        for (const QString &file : files) {
            QByteArray content = file.toUtf8();
            content = content.repeated(size / content.size() + 1).left(size);
            QVERIFY(fx->remote().putFile(file, content, baseMtime + 100));
            if (serverChecksum == "MD5")
                fx->remote().find(file)->checksums = "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
            else if (serverChecksum == "SHA1")
                fx->remote().find(file)->checksums = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        }
        QVERIFY(fx->syncUntilStable());
        for (const QString &file : files)
            QCOMPARE(readFile(fx->local(file)), fx->remote().readFile(file));

        QTemporaryDir backup;
        QVERIFY(backup.isValid());
        const QString docs = fx->local(QStringLiteral("docs"));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-rp"), docs, backup.path() }), 0);
        if (inodeOfAnother) {
            const QString a = fx->local(QStringLiteral("docs/a.txt"));
            const QString b = fx->local(QStringLiteral("docs/b.txt"));
            const QString saved = backup.path() + QStringLiteral("/docs/");
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-p"), saved + QStringLiteral("a.txt"), b }), 0);
            QCOMPARE(::rename(QFile::encodeName(b).constData(), QFile::encodeName(a).constData()), 0);
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-p"), saved + QStringLiteral("b.txt"), b }), 0);
        } else {
            QVERIFY(QDir(docs).removeRecursively());
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-rp"), backup.path() + QStringLiteral("/docs"), docs }), 0);
        }

        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(changingRequests(fx->server->requestLog()), QStringList());
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        // The records name the files in place now.
        for (const QString &file : files) {
            SyncJournalFileRecord record;
            QVERIFY(fx->journal->getFileRecord(file, &record));
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(fx->local(file)).constData(), &st), 0);
            QCOMPARE(record._inode, quint64(st.st_ino));
        }
        expectTreesEqual();
    }

    // Comparing a file's content with its record reads the whole file: it
    // is read on a worker thread, never on the engine's, which in the
    // program is the GUI's and would stop answering for as long as a big
    // file takes. A big file put back in place with its size and time
    // (cp -p, then mv), one put back with an older time (cp -a, then mv),
    // one written anew with a new time (touch), or one whose record is
    // unsure.
    void contentCompareReadsOffTheEngineThread_data()
    {
        QTest::addColumn<bool>("putBack"); // else written in place, unchanged, in the second of its upload
        QTest::addColumn<qint64>("putBackAge"); // seconds the copy put back is older than its record
        QTest::addColumn<bool>("touched"); // given a new time, nothing else
        QTest::newRow("put back in place with its size and time") << true << qint64(0) << false;
        QTest::newRow("put back with an older time") << true << qint64(600) << false;
        QTest::newRow("touched") << false << qint64(0) << true;
        QTest::newRow("record unsure") << false << qint64(0) << false;
    }

    void contentCompareReadsOffTheEngineThread()
    {
        QFETCH(bool, putBack);
        QFETCH(qint64, putBackAge);
        QFETCH(bool, touched);

        const qint64 second = baseMtime + 3000;
        // Dated later, the record is sure: only the other inode, the time
        // or the new time asks for the compare.
        qint64 now = putBack || touched ? second + 100 : second;
        fx->engine->setSecondsClock([&now] { return now; });
        const QByteArray big = bigFileContent();
        const QString file = fx->local(QStringLiteral("big.bin"));
        writeFile(file, big, second);
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=keep" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("big.bin")), big);

        if (putBack) {
            const QString copy = fx->local(QStringLiteral("big.tmp"));
            writeFile(copy, big, second - putBackAge);
            QCOMPARE(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()), 0);
        }
        if (touched) {
            QFile touchedFile(file);
            QVERIFY(touchedFile.open(QIODevice::ReadOnly));
            QVERIFY(touchedFile.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
        }
        now = second + 1;
        fx->server->clearRequestLog();
        bool settled = false;
        expectComparedOffTheEngineThread(file, [&] { settled = fx->syncUntilStable(); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(settled);
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT") + countMethod(fx->server->requestLog(), "GET"), 0);
    }

    // A big file that came down, then had an older version written over it
    // in place with its size and time set back: before the server's next
    // version replaces it, it is compared with its record on a worker
    // thread, and kept as a conflict copy.
    void fileChangedBehindTheProgramIsComparedOffTheEngineThread()
    {
        const QByteArray big = bigFileContent();
        QByteArray older = big;
        older.replace(0, 5, "older");
        const QString file = fx->local(QStringLiteral("big.bin"));
        QVERIFY(fx->remote().putFile(QStringLiteral("big.bin"), big, baseMtime + 100));
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(file), big);

        writeFile(file, older, baseMtime + 100);
        const QByteArray fromServer = "the server's next version";
        QVERIFY(fx->remote().putFile(QStringLiteral("big.bin"), fromServer, baseMtime + 200));
        // A conflict copy kept is a problem, not a failure.
        expectComparedOffTheEngineThread(file, [&] { fx->sync(); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!fx->hungRun);

        QVERIFY(fx->syncUntilStable());
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("big.bin")), fromServer);
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(local.value(copies.first()) == older, qPrintable(copies.first()));
    }

    // A save of the same size, which only its new time tells from the same
    // bytes written anew, is compared with its record: that reads it. The
    // checksum read serves its upload, in a bulk upload as in one of its
    // own: the file is read once for the compare and once as it is sent.
    void sameSizeSaveIsReadOnceBeforeItIsSent_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::newRow("in a bulk upload") << true;
        QTest::newRow("in an upload of its own") << false;
    }

    void sameSizeSaveIsReadOnceBeforeItIsSent()
    {
        QFETCH(bool, bulk);
        sendSmallFilesInBulk(bulk);
        const QString name = QStringLiteral("doc.bin");
        const QString file = fx->local(name);
        const QByteArray first = TestFiles::pseudoRandom(200 * 1024, 1);
        writeFile(file, first, baseMtime + 100);
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().find(name)->checksums, checksumHeaderOf(first, bulk));

        QByteArray saved = first;
        saved.replace(0, 5, "saved");
        writeFile(file, saved);
        QVERIFY(FileReadThreads::watch(file));
        const bool synced = fx->sync();
        const FileReadThreads::Counts reads = FileReadThreads::stop();
        QVERIFY(synced);
        QCOMPARE(fx->remote().readFile(name), saved);
        QCOMPARE(fx->remote().find(name)->checksums, checksumHeaderOf(saved, bulk));
        QCOMPARE(reads.bytes, 2 * qint64(saved.size()));
    }

    // When the server takes conflict copies, an unchanged copy is reported
    // as an unresolved conflict and not propagated.
    void unresolvedConflictCopyIsReportedOnly()
    {
        QVariantMap caps = capabilitiesOf(*fx->server);
        caps.insert(QStringLiteral("uploadConflictFiles"), true);
        fx->account->setCapabilities(caps);
        const QString copy = QStringLiteral("doc (conflicted copy 2024-01-02 030405).txt");
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k" });
        APPLY(script, { QStringLiteral("L+ ") + copy + QStringLiteral("=mine") });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(copy), QByteArray("mine"));
        // The server's permissions of the uploaded copy are taken in first.
        QVERIFY(fx->sync());

        QSignalSpy discovered(fx->engine.get(), &SyncEngine::itemDiscovered);
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        QVERIFY(fx->sync());
        SyncFileItemPtr reported;
        for (const auto &args : qAsConst(discovered)) {
            const auto item = args.first().value<SyncFileItemPtr>();
            if (item->_file == copy)
                reported = item;
        }
        QVERIFY(reported);
        QCOMPARE(reported->_status, SyncFileItem::Conflict);
        QCOMPARE(reported->_instruction, QUARN_INSTRUCTION_IGNORE);
        QCOMPARE(reported->_errorString, QStringLiteral("Unresolved conflict."));
        for (const auto &args : qAsConst(completed))
            QVERIFY(args.first().value<SyncFileItemPtr>()->_file != copy);
    }

    // Uploads the server was still processing when the last run ended are
    // asked about first; a record that cannot be finished does not hold the
    // run up.
    void storedPollRecordsAreFinishedBeforeTheRun_data()
    {
        QTest::addColumn<int>("pollStatus");
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("gone on the server") << 404 << false;
        QTest::newRow("server busy") << 503 << true;
    }

    void storedPollRecordsAreFinishedBeforeTheRun()
    {
        QFETCH(int, pollStatus);
        QFETCH(bool, recordKept);
        QVERIFY(fx->journal->open());
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("uploaded.txt");
        info._url = QStringLiteral("/remote.php/dav/uploads/alice/poll/77");
        info._modtime = baseMtime;
        info._fileSize = 3;
        fx->journal->setPollInfo(info);
        FaultRule rule;
        rule.method = "GET";
        rule.path = QRegularExpression(QStringLiteral("/poll/77$"));
        rule.status = pollStatus;
        fx->server->addFault(rule);
        Scripter script(*fx);
        APPLY(script, { "R+ new.txt=n" });

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(readFile(fx->local(QStringLiteral("new.txt"))), QByteArray("n"));
        const auto log = fx->server->requestLog();
        QVERIFY(std::any_of(log.cbegin(), log.cend(), [](const LoggedRequest &r) { return r.path.endsWith(QStringLiteral("/poll/77")); }));
        QCOMPARE(fx->journal->getPollInfos().size(), recordKept ? 1 : 0);
    }

    // An upload the server finished after the run that sent it is written
    // to the journal by a later run, which cannot know when the content was
    // read: another save of the same size in the second of the version sent
    // is not taken for that version, and goes up.
    void pollRecordFinishedByALaterRunLeavesItsContentUnsure()
    {
        QVERIFY(fx->journal->open());
        Scripter script(*fx);
        // The version sent is on the server; the file here was saved again
        // in the same second.
        APPLY(script, { "R+ uploaded.txt=abc@1700000500", "L+ uploaded.txt=xyz@1700000500" });
        const DavNode *node = fx->remote().find(QStringLiteral("uploaded.txt"));
        QVERIFY(node);
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("uploaded.txt");
        info._url = QStringLiteral("/remote.php/dav/uploads/alice/poll/78");
        info._modtime = 1700000500;
        info._fileSize = 3;
        fx->journal->setPollInfo(info);
        FaultRule rule;
        rule.method = "GET";
        rule.path = QRegularExpression(QStringLiteral("/poll/78$"));
        rule.status = 200;
        rule.body = QJsonDocument(QJsonObject { { QStringLiteral("status"), QStringLiteral("finished") },
                                      { QStringLiteral("ETag"), QString::fromUtf8(node->etag) },
                                      { QStringLiteral("fileId"), fx->remote().fileIdOf(node) } })
                        .toJson();
        fx->server->addFault(rule);

        QVERIFY(fx->sync());
        QVERIFY(fx->journal->getPollInfos().isEmpty());
        QCOMPARE(fx->remote().find(QStringLiteral("uploaded.txt"))->content, QByteArray("xyz"));
        QCOMPARE(readFile(fx->local(QStringLiteral("uploaded.txt"))), QByteArray("xyz"));
    }

    void syncedFolderUnreadableOnTheServer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("category");
        QTest::newRow("gone") << 404 << QStringLiteral("The folder \"/Docs\" was not found on the server")
                              << int(ErrorCategory::GenericError);
        QTest::newRow("server error") << 500 << QStringLiteral("Server replied with an error while reading directory \"\" : ")
                                      << int(ErrorCategory::NetworkError);
    }

    // A synchronized folder the server no longer has is not passing
    // network trouble: the run's error says the folder is not there.
    void syncedFolderUnreadableOnTheServer()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(int, category);
        fx.reset(new SyncFixture(QStringLiteral("/Docs")));
        answerer.reset(new RemoveAllAnswerer(*fx->engine, fx->engine.get()));
        QVERIFY(fx->remote().putFile(QStringLiteral("Docs/a.txt"), "a"));
        QVERIFY(fx->syncUntilStable());
        if (status == 404) {
            QString error;
            QVERIFY(fx->remote().move(fx->remote().find(QStringLiteral("Docs")), fx->remote().root(), QStringLiteral("Renamed"), &error));
        } else {
            FaultRule rule;
            rule.method = "PROPFIND";
            rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/alice/Docs/?$"));
            rule.status = status;
            fx->server->addFault(rule);
        }

        QSignalSpy errors(fx->engine.get(), &SyncEngine::syncError);
        QVERIFY(!fx->sync());
        QCOMPARE(errors.count(), 1);
        QVERIFY2(errors.first().at(0).toString().startsWith(text), qPrintable(errors.first().at(0).toString()));
        QCOMPARE(int(errors.first().at(1).value<ErrorCategory>()), category);
        // Nothing local is touched.
        QCOMPARE(readFile(fx->local(QStringLiteral("a.txt"))), QByteArray("a"));
    }

    void onlyOneRunPerProcess()
    {
        QTemporaryDir otherLocal;
        QTemporaryDir otherJournalDir;
        SyncJournalDb otherJournal(otherJournalDir.path() + QStringLiteral("/j.db"));
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        SyncEngine other(fx->account, otherLocal.path() + QLatin1Char('/'), options, QStringLiteral("/"), &otherJournal);
        QSignalSpy otherFinished(&other, &SyncEngine::finished);
        QSignalSpy otherStarted(&other, &SyncEngine::transmissionProgress);

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QVERIFY(fx->engine->isSyncRunning());
        other.startSync();
        fx->engine->startSync();
        QVERIFY(!other.isSyncRunning());
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(otherFinished.count(), 0);
        QCOMPARE(otherStarted.count(), 0);

        // Once the first run is over, the other engine may run.
        other.startSync();
        QVERIFY(otherFinished.count() == 1 || otherFinished.wait(30000));
    }

    void missingLocalFolderEndsTheRunAndAsksForALaterRetry()
    {
        QSignalSpy errors(fx->engine.get(), &SyncEngine::syncError);
        QVERIFY(QDir(fx->localPath).removeRecursively());
        QVERIFY(!fx->sync());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Unable to find local sync folder."));
        QCOMPARE(fx->engine->isAnotherSyncNeeded(), SyncEngine::FollowUpLater);
        QVERIFY(fx->journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0) > 0);
        QVERIFY(!fx->engine->isSyncRunning());
    }

    // A journal the disk cannot read just now is not a broken one: the run
    // fails and says why, and the next run finds every row again (nothing
    // is transferred anew).
    void unreadableJournalFailsTheRunAndIsKept_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read error") << int(SQLITE_IOERR_READ) << QStringLiteral("disk I/O error");
        QTest::newRow("disk full") << int(SQLITE_FULL) << QStringLiteral("database or disk is full");
        QTest::newRow("out of memory") << int(SQLITE_NOMEM) << QStringLiteral("out of memory");
    }

    void unreadableJournalFailsTheRunAndIsKept()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a", "R+ D/b.txt=b" });
        QVERIFY(fx->syncUntilStable());
        fx->journal->close();

        QSignalSpy errors(fx->engine.get(), &SyncEngine::syncError);
        {
            FaultySqliteVfs vfs;
            vfs.failReads(code);
            QVERIFY(!fx->sync());
        }
        QCOMPARE(errors.count(), 1);
        const QString message = errors.first().first().toString();
        QVERIFY2(message.startsWith(QStringLiteral("Unable to open or create the local sync database.")), qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));

        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        SyncJournalFileRecord rec;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("D/b.txt"), &rec));
        QVERIFY(rec.isValid());
        expectTreesEqual();
    }

    // The commit of what discovery recorded can wait long for the disk
    // (after a restore, behind every restored file): the engine's thread
    // takes its events meanwhile, and propagation starts once the commit
    // is done. Without the write-ahead log every such commit syncs.
    void discoveryCommitWaitsForTheDiskOffTheEngineThread()
    {
        qputenv("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        FaultySqliteVfs vfs;
        freshFixture();
        qunsetenv("FERNWOLD_SQLITE_JOURNAL_MODE");
        // The journal is closed while the file layer is there.
        const auto closeFirst = qScopeGuard([&] {
            vfs.letGo();
            freshFixture();
        });
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R+ b.txt=b" });
        // Something discovery records, committed at its end.
        connect(fx->engine.get(), &SyncEngine::itemDiscovered, this,
            [this] { fx->journal->keyValueStoreSet(QStringLiteral("seen"), 1); }, Qt::UniqueConnection);
        fx->server->clearRequestLog();
        vfs.holdSyncsOffThread(std::this_thread::get_id());
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QTRY_VERIFY(vfs.held() > 0);
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        QVERIFY(finished.isEmpty());

        vfs.letGo();
        QVERIFY(finished.wait(SyncFixture::runBoundMs));
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(fx->journal->keyValueStoreGetInt(QStringLiteral("seen"), 0), 1);
        expectTreesEqual();
    }

    // The folders' etags are reset on the journal's thread before a careful
    // run, and the disk may hold that write long: the run started right
    // after it waits without holding the engine's thread, then lists every
    // server folder again.
    void runRightAfterTheEtagResetListsEveryFolder()
    {
        qputenv("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        FaultySqliteVfs vfs;
        freshFixture();
        qunsetenv("FERNWOLD_SQLITE_JOURNAL_MODE");
        // Should the engine wait on its thread, the disk lets go in the end
        // and the checks below fail instead of hanging.
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread safetyNet([&] {
            std::unique_lock<std::mutex> lock(doneMutex);
            if (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
                vfs.letGo();
        });
        const auto cleanUp = qScopeGuard([&] {
            {
                std::lock_guard<std::mutex> lock(doneMutex);
                done = true;
            }
            doneChanged.notify_all();
            safetyNet.join();
            vfs.letGo();
            freshFixture();
        });
        Scripter script(*fx);
        APPLY(script, { "R+ A/a.txt=a", "R+ A/B/b.txt=b", "R+ C/c.txt=c", "R+ C/D/E/e.txt=e" });
        QVERIFY(fx->syncUntilStable());
        fx->server->clearRequestLog();

        vfs.holdSyncsOffThread(std::this_thread::get_id());
        const auto reset = fx->journal->forceRemoteDiscoveryNextSync();
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QVERIFY(!reset.isFinished());
        QTRY_VERIFY(vfs.held() > 0);
        QVERIFY(fx->server->requestLog().isEmpty());

        vfs.letGo();
        QVERIFY(finished.wait(SyncFixture::runBoundMs));
        QVERIFY(finished.first().first().toBool());
        QStringList listed;
        for (const auto &r : fx->server->requestLog()) {
            if (r.method == "PROPFIND")
                listed.append(r.path.mid(r.path.indexOf(QLatin1String("/alice/")) + 7));
        }
        listed.sort();
        QCOMPARE(listed, QStringList({ QString(), QStringLiteral("A"), QStringLiteral("A/B"), QStringLiteral("C"),
                             QStringLiteral("C/D"), QStringLiteral("C/D/E") }));
        expectTreesEqual();
    }

    // A run's last commit can wait long for the disk: the engine's thread
    // takes its events meanwhile, and the run ends once the commit is done,
    // once, also when it was aborted meanwhile; every record is kept.
    void lastCommitWaitsForTheDiskOffTheEngineThread_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("run ends") << false;
        QTest::newRow("aborted while committing") << true;
    }

    void lastCommitWaitsForTheDiskOffTheEngineThread()
    {
        QFETCH(bool, abort);
        qputenv("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        FaultySqliteVfs vfs;
        freshFixture();
        qunsetenv("FERNWOLD_SQLITE_JOURNAL_MODE");
        const auto closeFirst = qScopeGuard([&] {
            vfs.letGo();
            freshFixture();
        });
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R+ b.txt=b", "R+ D/c.txt=c" });
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        // Discovery's commit is done once propagation starts: from then on
        // only the run's last commit is made off this thread.
        auto holding = connect(fx->engine.get(), &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            if (progress._status == ProgressInfo::Propagation)
                vfs.holdSyncsOffThread(std::this_thread::get_id());
        });
        const auto disconnectFirst = qScopeGuard([&] { disconnect(holding); });
        fx->engine->startSync();
        QTRY_VERIFY(vfs.held() > 0);
        QVERIFY(finished.isEmpty());
        QVERIFY(fx->engine->isSyncRunning());
        if (abort)
            fx->engine->abort();

        vfs.letGo();
        QVERIFY(finished.wait(SyncFixture::runBoundMs));
        QVERIFY(finished.first().first().toBool());
        QVERIFY(!fx->engine->isSyncRunning());
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        fx->journal->close();
        for (const auto path : { "b.txt", "D", "D/c.txt" }) {
            SyncJournalFileRecord rec;
            QVERIFY(fx->journal->getFileRecord(QByteArray(path), &rec));
            QVERIFY2(rec.isValid(), path);
        }
        expectTreesEqual();
    }

    // Run in a process of its own with both free-space limits set far above
    // any real disk (the limits are read once per process).
    void tooLittleFreeSpaceStopsTheRun()
    {
        if (!qEnvironmentVariableIsSet("FERNWOLD_CRITICAL_FREE_SPACE_BYTES"))
            QSKIP("needs FERNWOLD_CRITICAL_FREE_SPACE_BYTES and FERNWOLD_FREE_SPACE_BYTES above the free space");
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a" });
        QSignalSpy errors(fx->engine.get(), &SyncEngine::syncError);
        QVERIFY(!fx->sync());
        QCOMPARE(errors.count(), 1);
        const QString message = errors.first().first().toString();
        QVERIFY2(message.startsWith(QStringLiteral("Only ")) && message.endsWith(QStringLiteral(" to start")), qPrintable(message));
        QCOMPARE(fx->engine->isAnotherSyncNeeded(), SyncEngine::FollowUpLater);
        QVERIFY(fx->server->requestLog().isEmpty());
        QVERIFY(!QFile::exists(fx->local(QStringLiteral("a.txt"))));
    }

    // Removing every file asks first; the answer decides.
    void removingEverythingAsksFirst_data()
    {
        QTest::addColumn<QString>("side");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("local files gone, go on") << "L" << false;
        QTest::newRow("local files gone, cancel") << "L" << true;
        QTest::newRow("server files gone, go on") << "R" << false;
        QTest::newRow("server files gone, cancel") << "R" << true;
    }

    void removingEverythingAsksFirst()
    {
        QFETCH(QString, side);
        QFETCH(bool, cancel);
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a", "R+ d/b.txt=b" });
        QVERIFY(fx->syncUntilStable());
        QVERIFY(answerer->asked.isEmpty());

        APPLY(script, { side + QStringLiteral("- a.txt"), side + QStringLiteral("- d") });
        answerer->cancel = cancel;
        const bool ok = fx->sync();
        QCOMPARE(answerer->asked.size(), 1);
        // Removed locally: the removal would go up to the server.
        QCOMPARE(answerer->asked.first(), side == QStringLiteral("L") ? SyncFileItem::Up : SyncFileItem::Down);
        QCOMPARE(ok, !cancel);

        const bool serverHasFiles = fx->remote().find(QStringLiteral("a.txt"));
        const bool localHasFiles = QFile::exists(fx->local(QStringLiteral("a.txt")));
        if (cancel) {
            // Nothing was removed on the side that still has the files.
            QCOMPARE(serverHasFiles, side == QStringLiteral("L"));
            QCOMPARE(localHasFiles, side == QStringLiteral("R"));
        } else {
            QVERIFY(!serverHasFiles);
            QVERIFY(!localHasFiles);
        }
    }

    void oneUnchangedFileSuppressesTheQuestion()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a", "R+ b.txt=b", "R+ stays.txt=s" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L- a.txt", "L- b.txt" });
        QVERIFY(fx->syncUntilStable());
        QVERIFY(answerer->asked.isEmpty());
        QVERIFY(!fx->remote().find(QStringLiteral("a.txt")));
    }

    void lateAnswerAfterAbortIsIgnored()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L- a.txt" });

        answerer->holdAnswer = true;
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QTRY_COMPARE(answerer->asked.size(), 1);
        fx->engine->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);

        fx->server->clearRequestLog();
        answerer->pending(false);
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!fx->engine->isSyncRunning());
        QVERIFY(!fx->engine->getPropagator());
        QCOMPARE(countMethod(fx->server->requestLog(), "DELETE"), 0);
        QVERIFY(fx->remote().find(QStringLiteral("a.txt")));
    }

    // After the server was restored from a backup, local files the server
    // would delete or replace are kept.
    void changedDataFingerprintKeepsLocalFiles()
    {
        Scripter script(*fx);
        fx->server->setDataFingerprint("before");
        APPLY(script, { "R+ gone.txt=keep me", "R+ older.txt=mine", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->journal->dataFingerprint(), QByteArray("before"));

        // The restored server lacks one file and has another one's older version.
        APPLY(script, { "R- gone.txt", "R+ older.txt=backup" });
        fx->server->setDataFingerprint("restored");
        QVERIFY(fx->syncUntilStable());

        QCOMPARE(fx->remote().readFile(QStringLiteral("gone.txt")), QByteArray("keep me"));
        QCOMPARE(readFile(fx->local(QStringLiteral("gone.txt"))), QByteArray("keep me"));
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("older.txt")), QByteArray("backup"));
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(local.value(copies.first()), QByteArray("mine"));
        QCOMPARE(fx->journal->dataFingerprint(), QByteArray("restored"));
    }

    // Stopping a run (pause, or a changed selective-sync list) cancels the
    // requests under way: a cancelled reply has no answer and no time of
    // one, and the jobs waiting for it end without reading either.
    void stopDuringARequestReadsNoAnswer_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("held");
        // A held upload has sent its whole body: the request is left to end.
        QTest::newRow("upload, body sent") << QStringList() << QStringList{ QStringLiteral("L+ a.txt=local") } << QStringLiteral("PUT");
        // Under an upload limit the body is still going out when the run
        // stops, and the request is cancelled (empty "held": the run is
        // stopped once the file's upload has begun).
        QTest::newRow("upload, body under way")
            << QStringList() << QStringList{ QStringLiteral("L+ big.bin=") + QString(256 * 1024, QLatin1Char('x')) } << QString();
        QTest::newRow("remote delete") << QStringList{ QStringLiteral("R+ a.txt=a") } << QStringList{ QStringLiteral("L- a.txt") }
                                       << QStringLiteral("DELETE");
        QTest::newRow("remote move") << QStringList{ QStringLiteral("R+ a.txt=a") } << QStringList{ QStringLiteral("L> a.txt>b.txt") }
                                     << QStringLiteral("MOVE");
        QTest::newRow("folder creation") << QStringList() << QStringList{ QStringLiteral("Ld dir") } << QStringLiteral("MKCOL");
    }

    void stopDuringARequestReadsNoAnswer()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, held);
        // Small files go up in a request of their own, not in a bulk one.
        SyncOptions options = fx->engine->syncOptions();
        options._minChunkSize = 1;
        options.verifyChunkSizes();
        fx->engine->setSyncOptions(options);
        Scripter script(*fx);
        script.apply(before);
        QVERIFY(fx->syncUntilStable());
        script.apply(change);
        if (!held.isEmpty()) {
            FaultRule hold;
            QString error;
            QVERIFY2(FaultRule::parse(held + QStringLiteral(" .* hold"), &hold, &error), qPrintable(error));
            fx->server->addFault(hold);
        } else {
            fx->engine->setNetworkLimits(1, 0);
        }

        MessageCapture capture(MessageCapture::Echo::On);
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        bool uploading = false;
        const auto watch = connect(fx->engine.get(), &SyncEngine::transmissionProgress, this,
            [&uploading](const ProgressInfo &progress) { uploading = uploading || !progress._currentItems.isEmpty(); });
        auto unwatch = qScopeGuard([watch] { disconnect(watch); });
        fx->engine->startSync();
        if (!held.isEmpty())
            QTRY_COMPARE(fx->server->heldCount(), 1);
        else
            QTRY_VERIFY(uploading);
        fx->engine->abort();
        fx->engine->setNetworkLimits(0, 0);
        // A request left to end is waited for until the abort's time-out.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QVERIFY(!finished.first().first().toBool());
        fx->server->clearFaults();
        fx->server->releaseHeld();
        const QStringList asserts = capture.lines().filter(QStringLiteral("ASSERT"));
        QVERIFY2(asserts.isEmpty(), qPrintable(asserts.join(QLatin1Char('\n'))));

        // The next run does what the stopped one did not.
        QVERIFY(fx->syncUntilStable());
    }

    void abortDuringPropagationThenResume()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        for (int i = 0; i < 6; ++i)
            APPLY(script, { QStringLiteral("R+ down/f%1.txt=server %1").arg(i), QStringLiteral("L+ up/g%1.txt=local %1").arg(i) });

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->engine->startSync();
        QTRY_VERIFY(completed.count() >= 2 || !finished.isEmpty());
        fx->engine->abort();
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!fx->engine->isSyncRunning());

        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
    }

    // The once-a-second estimate updates run while files move and stop with
    // the run, however it ends, so an idle program is not woken each second.
    void estimateUpdatesStopWithTheRun_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("finished") << false;
        QTest::newRow("aborted") << true;
    }

    void estimateUpdatesStopWithTheRun()
    {
        QFETCH(bool, abort);
        Scripter script(*fx);
        for (int i = 0; i < 6; ++i)
            APPLY(script, { QStringLiteral("R+ down/f%1.txt=server %1").arg(i) });

        const ProgressInfo *progress = nullptr;
        bool updatingDuringPropagation = false;
        connect(fx->engine.get(), &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &info) {
            progress = &info;
            if (info.status() == ProgressInfo::Propagation && info.isUpdatingEstimates())
                updatingDuringPropagation = true;
        });
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->engine->startSync();
        if (abort) {
            QTRY_VERIFY(!completed.isEmpty() || !finished.isEmpty());
            fx->engine->abort();
        }
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(progress);
        QVERIFY(updatingDuringPropagation);
        QVERIFY(!progress->isUpdatingEstimates());
    }

    void engineDeletedDuringARunLetsOthersRun()
    {
        Scripter script(*fx);
        for (int i = 0; i < 4; ++i)
            APPLY(script, { QStringLiteral("R+ f%1.txt=server %1").arg(i) });
        QSignalSpy started(fx->engine.get(), &SyncEngine::started);
        fx->engine->startSync();
        QVERIFY(started.count() == 1 || started.wait(30000));
        fx->engine.reset();

        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        fx->engine.reset(new SyncEngine(fx->account, fx->localPath, options, QStringLiteral("/"), fx->journal.get()));
        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
    }

    void abortDuringDiscoveryEndsAtOnce()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ a/b.txt=b" });
        FaultRule slow;
        slow.method = "PROPFIND";
        slow.path = QRegularExpression(QStringLiteral("."));
        slow.transport.delayMs = 200;
        fx->server->addFault(slow);

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        fx->engine->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        // Nothing arrives from the aborted run later.
        QTest::qWait(400);
        QCOMPARE(finished.count(), 1);
        fx->server->clearFaults();
        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
    }

    void failingUploadIsBlacklistedUntilTheFileChanges()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L+ bad.txt=content" });
        FaultRule failing;
        failing.method = "PUT";
        failing.path = QRegularExpression(QStringLiteral("bad\\.txt$"));
        failing.status = 500;
        fx->server->addFault(failing);
        failing.method = "BULKFILE";
        fx->server->addFault(failing);

        // The folder layer builds its result from the completed items.
        SyncResult result;
        connect(fx->engine.get(), &SyncEngine::itemCompleted, this,
            [&result](const SyncFileItemPtr &item, ErrorCategory) { result.processCompletedItem(item); });
        // The small new file fails within the bulk request first; the next
        // run sends it in a request of its own, whose failure blacklists it.
        QVERIFY(!fx->sync());
        QCOMPARE(result.numErrorItems(), 1);
        QCOMPARE(result.firstItemError()->_file, QStringLiteral("bad.txt"));
        fx->server->clearRequestLog();
        result.reset();
        QVERIFY(!fx->sync());
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT"), 1);
        QVERIFY(fx->journal->errorBlacklistEntry(QStringLiteral("bad.txt")).isValid());
        QCOMPARE(result.numErrorItems(), 1);
        QCOMPARE(result.firstItemError()->_file, QStringLiteral("bad.txt"));

        // The next run skips it without a request.
        fx->server->clearRequestLog();
        result.reset();
        QSignalSpy discovered(fx->engine.get(), &SyncEngine::itemDiscovered);
        fx->sync();
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT"), 0);
        QVERIFY(result.foundFilesNotSynced());
        SyncFileItemPtr skipped;
        for (const auto &args : qAsConst(discovered)) {
            auto item = args.first().value<SyncFileItemPtr>();
            if (item->_file == QStringLiteral("bad.txt"))
                skipped = item;
        }
        QVERIFY(skipped);
        QCOMPARE(skipped->_status, SyncFileItem::BlacklistedError);
        QVERIFY2(skipped->_errorString.contains(QStringLiteral("skipped due to earlier error")), qPrintable(skipped->_errorString));
        const auto entry = fx->journal->errorBlacklistEntry(QStringLiteral("bad.txt"));
        QVERIFY(entry.isValid());
        // The text stays on show until the retry: it names the time of it,
        // never a count-down that is stale a minute later.
        const QDateTime retry = QDateTime::fromSecsSinceEpoch(entry._lastTryTime + entry._ignoreDuration);
        const QString when = retry.date() == QDate::currentDate() ? QLocale().toString(retry.time(), QLocale::ShortFormat)
                                                                   : QLocale().toString(retry, QLocale::ShortFormat);
        QVERIFY2(skipped->_errorString.endsWith(QStringLiteral("trying again at %1)").arg(when)), qPrintable(skipped->_errorString));

        // A new modification time ends the blacklisting at once (saved in
        // the same second, it might keep its time: it is given one).
        fx->server->clearFaults();
        APPLY(script, { "L+ bad.txt=changed@1700009999" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("bad.txt")), QByteArray("changed"));
        QVERIFY(!fx->journal->errorBlacklistEntry(QStringLiteral("bad.txt")).isValid());
    }

    // A file saved into a folder after discovery listed it, while the run
    // removes that folder because the server removed it: the file stays
    // with its folder, the run asks for another one, and that one brings
    // the file to the server.
    void fileSavedIntoAFolderTheServerRemovedSurvives()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ D/x.txt=x", "R+ D/E/y.txt=y", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "R- D" });

        const QByteArray saved = "saved while the run was going";
        auto saving = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
            [this, saved](SyncFileItemVector &) { writeFile(fx->local(QStringLiteral("D/E/new.txt")), saved, baseMtime + 500); });
        SyncFileItemPtr removal;
        auto watching = connect(fx->engine.get(), &SyncEngine::itemCompleted, this, [&removal](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QStringLiteral("D"))
                removal = item;
        });
        fx->sync();
        disconnect(saving);
        disconnect(watching);

        QVERIFY(removal);
        QCOMPARE(removal->_status, SyncFileItem::SoftError);
        QCOMPARE(readFile(fx->local(QStringLiteral("D/E/new.txt"))), saved);
        QVERIFY(fx->engine->isAnotherSyncNeeded() != SyncEngine::NoFollowUp);

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/E/new.txt")), saved);
        expectTreesEqual();
    }

    // The server keeps files in a folder that this client ignores. Removing
    // the folder here removes what was synced of it, never the files that
    // were never seen here.
    void removedFolderKeepsTheServersIgnoredFiles()
    {
        fx->engine->excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        fx->engine->excludedFiles().reloadExcludeFiles();
        Scripter script(*fx);
        APPLY(script, { "R+ D/x.txt=x", "R+ D/work.tmp=only on the server", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        QVERIFY(!QFile::exists(fx->local(QStringLiteral("D/work.tmp"))));

        APPLY(script, { "L- D" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/work.tmp")), QByteArray("only on the server"));
        QVERIFY(!fx->remote().find(QStringLiteral("D/x.txt")));
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("D"))));
    }

    // A journal that refuses to store a file's record fails the run with
    // the database's reason; the file is not taken as synced.
    void refusedJournalRecordFailsTheRun()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        fx->journal->close();
        {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(fx->journal->databaseFilePath().toUtf8().constData(), &db), SQLITE_OK);
            char *error = nullptr;
            const int rc = sqlite3_exec(db,
                "CREATE TRIGGER refuse_new BEFORE INSERT ON metadata WHEN NEW.path = 'new.txt' "
                "BEGIN SELECT RAISE(ABORT, 'record refused by the test'); END;",
                nullptr, nullptr, &error);
            const QString message = QString::fromUtf8(error ? error : "");
            sqlite3_free(error);
            sqlite3_close(db);
            QVERIFY2(rc == SQLITE_OK, qPrintable(message));
        }
        APPLY(script, { "R+ new.txt=n" });

        QStringList itemErrors;
        auto watching = connect(fx->engine.get(), &SyncEngine::itemCompleted, this, [&itemErrors](const SyncFileItemPtr &item, ErrorCategory) {
            if (!item->_errorString.isEmpty())
                itemErrors.append(item->_file + QStringLiteral(": ") + item->_errorString);
        });
        QVERIFY2(!fx->sync(), "the run succeeded although the journal refused a record");
        disconnect(watching);
        QVERIFY2(itemErrors.join(QLatin1Char('\n')).contains(QStringLiteral("record refused by the test")),
            qPrintable(itemErrors.join(QLatin1Char('\n'))));
        SyncJournalFileRecord rec;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("new.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    // The server renames a file inside a folder that is moved here, and a
    // file saved during the run takes the rename's target first, so the
    // local rename fails. The next run uploads the file under its new local
    // place; the record of its old place, which neither side holds any
    // more, must not stay behind naming the server's file.
    void failedLocalRenameLeavesNoRecordBehind()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ B/e.md=moved content", "R+ B/a.txt=a", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "R> B/e.md>B/c.bin", "L> B>D" });

        const QByteArray saved = "saved while the run was going";
        auto saving = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
            [this, saved](SyncFileItemVector &) { writeFile(fx->local(QStringLiteral("D/c.bin")), saved, baseMtime + 500); });
        fx->sync();
        disconnect(saving);

        QVERIFY(fx->syncUntilStable());
        SyncJournalFileRecord stale;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("B/e.md"), &stale));
        QVERIFY2(!stale.isValid(), "the record of a path neither side has stayed");
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/e.md")), QByteArray("moved content"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/c.bin")), QByteArray("moved content"));
        // The file saved during the run is kept as the conflict copy.
        const QStringList copies = QDir(fx->local(QStringLiteral("D"))).entryList({ QStringLiteral("c (conflicted copy *).bin") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx->local(QStringLiteral("D/") + copies.first())), saved);
    }

    // The server moves a file out of a folder, renames the folder and puts
    // a new file under the moved file's old name in it. Here the folder
    // follows the rename and the file its move; the new file must come
    // down too, in this run or the next, and not be taken for the moved one.
    void newServerFileUnderAMovedFilesOldNameComesDown_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("movedTo");
        QTest::addColumn<QString>("newFile");

        QTest::newRow("folder renamed too") << list({ "R> A/e.md>e.md", "R> A>B", "R+ B/e.md=new" })
                                            << QStringLiteral("e.md") << QStringLiteral("B/e.md");
        QTest::newRow("same folder") << list({ "R> A/e.md>e.md", "R+ A/e.md=new" })
                                     << QStringLiteral("e.md") << QStringLiteral("A/e.md");
        QTest::newRow("top level") << list({ "R> keep.txt>A/keep.txt", "R+ keep.txt=new" })
                                   << QStringLiteral("A/keep.txt") << QStringLiteral("keep.txt");
    }

    void newServerFileUnderAMovedFilesOldNameComesDown()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, movedTo);
        QFETCH(QString, newFile);

        Scripter script(*fx);
        APPLY(script, { "R+ A/e.md=moved", "R+ keep.txt=moved", "R+ other.txt=o" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, change);
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(fx->local(movedTo)), QByteArray("moved"));
        QCOMPARE(readFile(fx->local(newFile)), QByteArray("new"));
        expectTreesEqual();
    }

    // The server moves a file into another folder, and a file saved during
    // the run takes the move's target first, so the local move fails. The
    // next runs must bring both sides together again: the server's file
    // stays at its new place only, the saved file is kept as the conflict
    // copy, and the moved file's old place here does not stay behind, also
    // when the server renamed the folder it left and that rename is carried
    // out here after the failed move.
    void failedLocalMoveOutOfAFolderIsRepeated_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("oldPlaceHere");

        QTest::newRow("folder kept") << list({ "R> A/a.txt>D/b.txt" }) << QStringLiteral("A/a.txt");
        QTest::newRow("folder renamed") << list({ "R> A>E", "R> E/a.txt>D/b.txt" }) << QStringLiteral("E/a.txt");
    }

    void failedLocalMoveOutOfAFolderIsRepeated()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, oldPlaceHere);

        Scripter script(*fx);
        APPLY(script, { "R+ A/a.txt=moved content", "R+ A/other.txt=o", "R+ D/x.txt=x", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, change);

        const QByteArray saved = "saved while the run was going";
        auto saving = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
            [this, saved](SyncFileItemVector &) { writeFile(fx->local(QStringLiteral("D/b.txt")), saved, baseMtime + 500); });
        fx->sync();
        disconnect(saving);

        QVERIFY(fx->syncUntilStable());
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("A/a.txt"))));
        QVERIFY(!QFileInfo::exists(fx->local(oldPlaceHere)));
        QCOMPARE(readFile(fx->local(QStringLiteral("D/b.txt"))), QByteArray("moved content"));
        const QStringList copies = QDir(fx->local(QStringLiteral("D"))).entryList({ QStringLiteral("b (conflicted copy *).txt") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx->local(QStringLiteral("D/") + copies.first())), saved);
        QVERIFY(!fx->remote().find(QStringLiteral("A/a.txt")));
        QVERIFY(!fx->remote().find(oldPlaceHere));
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/b.txt")), QByteArray("moved content"));
    }

    // A file is moved here into a folder that the server turns into a file,
    // while the server renames the folder above. The move cannot go up, so
    // the file stays on the server at its old place; under the folder's new
    // name it must come down again.
    void moveIntoAFolderTheServerReplacedComesBack()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ B/a.txt=moved here", "R+ B/A/x.txt=x", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "L> B/a.txt>B/A/d", "R- B/A", "R+ B/A=the server's file", "R> B>C" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("C/a.txt")), QByteArray("moved here"));
        QCOMPARE(readFile(fx->local(QStringLiteral("C/a.txt"))), QByteArray("moved here"));
        QCOMPARE(readFile(fx->local(QStringLiteral("C/A"))), QByteArray("the server's file"));
    }

    // A file is moved here out of a folder that the server renames or
    // moves in the meantime; the server's answer about the file's old place
    // (gone) comes before the folder's move is known, which may be found
    // only in a folder listed later. The server's copy under the moved
    // folder must not drop out of view: the move is carried out from there,
    // and the file stays the same file on the server.
    void moveOutOfAFolderTheServerRenamedLeavesNoCopyBehind_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("serverCopy");
        QTest::addColumn<QString>("sibling");

        QTest::newRow("renamed") << list({ "R+ a.txt/A/B/e.md=moved here", "R+ a.txt/A/B/inner.txt=i", "R+ a.txt/a.txt=x" })
                                 << list({ "L> a.txt/A/B/e.md>d", "R> a.txt>A" }) << QStringLiteral("A/A/B/e.md")
                                 << QStringLiteral("A/A/B/inner.txt");
        QTest::newRow("moved into a later folder") << list({ "R+ B/C/A/e.md=moved here", "R+ B/C/A/x.txt=i", "R+ c.bin/y.txt=y" })
                                                   << list({ "L> B/C/A/e.md>d", "R> B/C>c.bin/A" }) << QStringLiteral("c.bin/A/A/e.md")
                                                   << QStringLiteral("c.bin/A/A/x.txt");
    }

    void moveOutOfAFolderTheServerRenamedLeavesNoCopyBehind()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, serverCopy);
        QFETCH(QString, sibling);

        Scripter script(*fx);
        APPLY(script, before);
        APPLY(script, { "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        const QString source = change.first().mid(3).section(QLatin1Char('>'), 0, 0);
        const QString fileId = fx->remote().fileIdOf(fx->remote().find(source));

        APPLY(script, change);
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("d")), QByteArray("moved here"));
        QCOMPARE(fx->remote().fileIdOf(fx->remote().find(QStringLiteral("d"))), fileId);
        QVERIFY(!fx->remote().find(serverCopy));
        QCOMPARE(readFile(fx->local(sibling)), QByteArray("i"));
        expectTreesEqual();
    }

    // A file is moved here out of a folder that the server moves in the
    // same round; the server's answer about the file's old place (nothing
    // there) comes before the listing that finds the folder's move, or the
    // listing finds the file before that answer comes. Either way the move
    // is carried out on the server from where the folder's move put the
    // file: one run leaves both sides equal, the file once on each side and
    // still the same file on the server, and the journal names it at its
    // new place only.
    // "into a folder removed here": the folder goes into one removed here,
    // which comes back with it, and is listed only after the file's new
    // place, among the removed folders.
    void moveOutOfAFolderTheServerMovedGoesFromTheFoldersNewPlace_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("serverCopy");
        QTest::addColumn<bool>("answerAfterListing");

        QTest::newRow("into a folder removed here")
            << list({ "R+ A/A/D/b.txt=moved here", "R+ A/A/d=d", "R+ b.txt/inner.txt=i", "R+ B/C/C/b.txt=c", "R+ keep.txt=k" })
            << list({ "L- b.txt", "R> A/A>b.txt/B", "L> A/A/D/b.txt>B/C/C/a.txt" }) << QStringLiteral("b.txt/B/D/b.txt")
            << false;
        QTest::newRow("answer after the listing")
            << list({ "R+ X/Y/f=moved here", "R+ X/Y/g=g", "R+ T/t=t", "R+ keep.txt=k" })
            << list({ "R> X/Y>Z/Y", "L> X/Y/f>T/f" }) << QStringLiteral("Z/Y/f") << true;
    }

    void moveOutOfAFolderTheServerMovedGoesFromTheFoldersNewPlace()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, serverCopy);
        QFETCH(bool, answerAfterListing);

        Scripter script(*fx);
        APPLY(script, before);
        QVERIFY(fx->syncUntilStable());
        const QString localMove = change.last().mid(3);
        const QString source = localMove.section(QLatin1Char('>'), 0, 0);
        const QString target = localMove.section(QLatin1Char('>'), 1, 1);
        const QString fileId = fx->remote().fileIdOf(fx->remote().find(source));

        if (answerAfterListing) {
            // The question about the old place waits until the listing of
            // the moved folder has found the file there.
            const QRegularExpression question(QStringLiteral("/") + QRegularExpression::escape(source) + QStringLiteral("$"));
            FaultRule held;
            held.method = "PROPFIND";
            held.path = question;
            held.transport.hold = true;
            held.times = 1;
            fx->server->addFault(held);
            // And the question is asked before the folder's move is known:
            // the listing of the folder the server moved it into waits for
            // it. (Listed first, the move would be known, and the removal
            // found there would be taken for the move's source without a
            // question.)
            const QString movedTo = change.first().mid(3).section(QLatin1Char('>'), 1, 1);
            const QRegularExpression listing(
                QStringLiteral("/") + QRegularExpression::escape(movedTo.section(QLatin1Char('/'), 0, -2)) + QStringLiteral("$"));
            held.path = listing;
            fx->server->addFault(held);
            // Let go of each once so, and once it is at the server (a
            // release before it arrives would leave it waiting for ever):
            // the listing once the question is asked, the question once
            // the file is found at its new place.
            auto found = std::make_shared<bool>(false);
            QObject::connect(fx->engine.get(), &SyncEngine::itemDiscovered, fx->engine.get(),
                [found, source](const SyncFileItemPtr &item) {
                    if (item->_originalFile == source)
                        *found = true;
                });
            auto *release = new QTimer(fx->engine.get());
            auto listed = std::make_shared<bool>(false);
            QObject::connect(release, &QTimer::timeout, release, [this, found, listed, release, question, listing] {
                if (!*listed && fx->server->heldCount(question) > 0 && fx->server->heldCount(listing) > 0) {
                    fx->server->releaseHeld(listing);
                    *listed = true;
                }
                if (*listed && *found && fx->server->heldCount(question) > 0) {
                    fx->server->releaseHeld(question);
                    release->stop();
                }
            });
            release->start(10);
        }

        APPLY(script, change);
        fx->server->clearRequestLog();
        QVERIFY(fx->sync());
        if (answerAfterListing) {
            const auto log = fx->server->requestLog();
            QVERIFY(std::any_of(log.cbegin(), log.cend(), [&source](const LoggedRequest &r) {
                return r.method == "PROPFIND" && r.path.endsWith(QLatin1Char('/') + source);
            }));
        }
        expectTreesEqual();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx->local(target)), QByteArray("moved here"));
        QCOMPARE(fx->remote().fileIdOf(fx->remote().find(target)), fileId);
        QVERIFY(!fx->remote().find(serverCopy));
        for (const QString &gone : { source, serverCopy }) {
            SyncJournalFileRecord record;
            QVERIFY(fx->journal->getFileRecord(gone, &record));
            QVERIFY2(!record.isValid(), qPrintable(gone));
        }

        // Nothing is left for a later run.
        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
    }

    // Local moves, removals and type changes meet a folder move on the
    // server in the same round. The runs settle with equal trees and every
    // content kept, the journal names only what the two sides hold, and a
    // following run finds nothing to do.
    void movesMeetingAServerFolderMoveSettle_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("gone"); // names neither side may hold afterwards

        // The server's listing of the moved folder shows the file gone: its
        // record must not outlive the run under the folder's new name.
        const QStringList inner = list({ "R+ d/inner.txt=i", "R+ d/keep.txt=k", "R+ keep.txt=k" });
        QTest::newRow("moved out here, removed in the moved folder there")
            << inner << list({ "R- d/inner.txt", "L> d/inner.txt>c.bin", "R> d>C" }) << QStringList();
        QTest::newRow("moved out here, renamed in the moved folder there")
            << inner << list({ "R> d/inner.txt>d/e.md", "L> d/inner.txt>c.bin", "R> d>C" }) << QStringList();
        QTest::newRow("moved out here, moved out of the moved folder there")
            << inner << list({ "R> d/inner.txt>A/d", "L> d/inner.txt>c.bin", "R> d>B" }) << QStringList();
        // A file moved here into a file made a folder here (or below it) is
        // a new file there, and its old name goes: it must not come back
        // at its old name beside its new one.
        QTest::newRow("moved out of a renamed folder into a file made a folder")
            << list({ "R+ A/c.bin=c", "R+ D/a.txt=a", "R+ keep.txt=k" })
            << list({ "L> A>C", "L- D/a.txt", "L+ D/a.txt/inner.txt=i", "L> C/c.bin>D/a.txt/e.md" })
            << list({ "A/c.bin", "C/c.bin" });
        QTest::newRow("moved out of a renamed folder, two folders below a file made a folder")
            << list({ "R+ A/c.bin=c", "R+ D/a.txt=a", "R+ keep.txt=k" })
            << list({ "L> A>C", "L- D/a.txt", "L+ D/a.txt/B/inner.txt=i", "L> C/c.bin>D/a.txt/B/E/e.md" })
            << list({ "A/c.bin", "C/c.bin" });
        QTest::newRow("moved two folders below a file made a folder")
            << list({ "R+ c.bin=c", "R+ D/a.txt=a", "R+ keep.txt=k" })
            << list({ "L- D/a.txt", "L+ D/a.txt/B/inner.txt=i", "L> c.bin>D/a.txt/B/E/e.md" }) << list({ "c.bin" });
        // A file moved here out of a folder renamed here, into a folder that
        // the server made a file.
        QTest::newRow("moved out of a renamed folder into a folder made a file there")
            << list({ "R+ C/e.md=e", "R+ B/A/f=f", "R+ keep.txt=k" })
            << list({ "L> C>A", "R- B/A", "R+ B/A=now a file", "L> A/e.md>B/A/e.md" }) << QStringList();
        // Crossing folder moves on the two sides, and a folder moved here
        // into one of them while the server adds a file to it: the server
        // refuses that move, the folder goes back to its old place here,
        // and the file added there must still come down.
        QTest::newRow("moved here into crossing folder moves, a file added to it there")
            << list({ "Rd A/D", "Rd A/c", "Rd B", "Rd C/A", "R+ keep.txt=k" })
            << list({ "L> B>A/c/A", "R> A>B/C", "L> C/A>A/D/A", "R+ C/A/b.txt=new" }) << QStringList();
        // A folder moved here into one the server removed, out of a folder
        // the server moved, while the server changed a file in it. The
        // removed folder is made again there and the move goes up; the
        // folder must not also come down at the place the server moved it.
        QTest::newRow("moved here into a folder removed there, out of a folder moved there")
            << list({ "R+ b.txt/D/inner.txt=i", "Rd e.md", "R+ keep.txt=k" })
            << list({ "L> b.txt/D>e.md/D", "R- e.md", "R> b.txt>C", "R+ C/D/inner.txt=changed there" })
            << list({ "C/D", "b.txt" });
        QTest::newRow("moved here into a folder removed there, out of a folder moved deeper there")
            << list({ "R+ b.txt/D/inner.txt=i", "Rd e.md", "Rd a.txt", "R+ keep.txt=k" })
            << list({ "L> b.txt/D>e.md/D", "R- e.md", "R> b.txt>a.txt/C", "R+ a.txt/C/D/inner.txt=changed there" })
            << list({ "a.txt/C/D", "b.txt" });
    }

    void movesMeetingAServerFolderMoveSettle()
    {
        settlesLeavingNoneOf();
    }

    // Inside a folder the server moved, a file moved away there and another
    // entry took its name in the same round. Whether the file's move is one
    // (or a copy) is asked of the server where the file is there now, below
    // the folder's new name: its old place is empty either way. Taken for a
    // move, the folder made here at the file's name went off in its stead
    // and the trees never met.
    void serverMovesOntoANameFreedInTheSameRoundSettle_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("gone"); // names neither side may hold afterwards

        QTest::newRow("folder onto the name")
            << list({ "R+ C/C=c", "R+ C/c.bin/inner.txt=i", "R+ keep.txt=k" })
            << list({ "R> C>D", "R> D/C>D/e.md", "R> D/c.bin>D/C" }) << list({ "C", "D/c.bin" });
        QTest::newRow("folder onto the name, a file moved into it")
            << list({ "R+ C/C=c", "R+ C/c.bin/inner.txt=i", "R+ C/b.txt=b", "R+ keep.txt=k" })
            << list({ "R> C>D", "R> D/C>D/e.md", "R> D/b.txt>D/c.bin/a.txt", "R> D/c.bin>D/C" })
            << list({ "C", "D/c.bin", "D/b.txt" });
        QTest::newRow("file onto the name")
            << list({ "R+ C/C=c", "R+ C/c.bin=i", "R+ keep.txt=k" })
            << list({ "R> C>D", "R> D/C>D/e.md", "R> D/c.bin>D/C" }) << list({ "C", "D/c.bin" });
        QTest::newRow("folder onto the name, no folder move above")
            << list({ "R+ C/C=c", "R+ C/c.bin/inner.txt=i", "R+ keep.txt=k" })
            << list({ "R> C/C>C/e.md", "R> C/c.bin>C/C" }) << list({ "C/c.bin" });
    }

    void serverMovesOntoANameFreedInTheSameRoundSettle()
    {
        settlesLeavingNoneOf();
    }

    // The server moves a folder into one that is renamed here in the same
    // run, and something inside it is moved here elsewhere: that move goes
    // from where the server has it, which is under the folder's new name
    // only once this run has renamed it there. Asked for under the new name
    // first, the server answers 404 every run and the runs never settle.
    void movesOutOfAFolderTheServerMovedIntoARenamedFolderSettle_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("gone"); // names neither side may hold afterwards

        const QStringList tree = list({ "R+ c/x=x", "R+ A/D/B/d=d", "R+ A/D/c.bin=c", "R+ A/A/k=k", "R+ keep.txt=k" });
        const QStringList moves = list({ "R> A/D>c/B", "L> c>B" });
        QTest::newRow("folder moved out here") << tree << moves + list({ "L> A/D/B>A/A/C" }) << list({ "c", "A/D", "B/B/B" });
        QTest::newRow("file moved out here") << tree << moves + list({ "L> A/D/c.bin>A/A/e.bin" }) << list({ "c", "A/D", "B/B/c.bin" });
    }

    void movesOutOfAFolderTheServerMovedIntoARenamedFolderSettle()
    {
        settlesLeavingNoneOf();
    }

    // The server moves a folder into one that is read later in the run (one
    // removed here and made again): the folder's old place is read first,
    // with nothing on the server there. A file moved or removed here out of
    // it must still act on the server's copy at its new place, else that
    // copy stays on the server only, and no later run sees it again.
    void changesInAFolderTheServerMovedIntoAFolderRemovedHereSettle_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("gone"); // names neither side may hold afterwards

        const QStringList tree = list({ "R+ A/B/A/d=d", "Rd e.md/A", "R+ B/a.txt=a", "R+ keep.txt=k" });
        const QStringList moved = list({ "L- e.md/A", "R> A/B>e.md/A/D" });
        QTest::newRow("file moved here into a folder removed there")
            << tree << moved + list({ "R- B", "L> A/B/A/d>B/c.bin" }) << list({ "e.md/A/D/A/d", "A/B" });
        QTest::newRow("file moved here into a folder made a file there")
            << tree << moved + list({ "R- B", "R+ B=now a file", "L> A/B/A/d>B/c.bin" }) << list({ "e.md/A/D/A/d", "A/B" });
        QTest::newRow("file moved here into a kept folder")
            << tree << moved + list({ "L> A/B/A/d>B/c.bin" }) << list({ "e.md/A/D/A/d", "A/B" });
        QTest::newRow("file moved here, two folders deeper there")
            << tree << list({ "L- e.md/A", "R> A/B>e.md/A/D/E", "R- B", "L> A/B/A/d>B/c.bin" })
            << list({ "e.md/A/D/E/A/d", "A/B" });
        QTest::newRow("file directly in the moved folder moved here")
            << list({ "R+ A/B/d=d", "Rd e.md/A", "R+ B/a.txt=a", "R+ keep.txt=k" })
            << moved + list({ "R- B", "L> A/B/d>B/c.bin" }) << list({ "e.md/A/D/d", "A/B" });
        QTest::newRow("file removed here") << tree << moved + list({ "L- A/B/A/d" }) << list({ "e.md/A/D/A/d", "A/B" });
        QTest::newRow("folder moved here into a folder removed there")
            << tree << moved + list({ "R- B", "L> A/B/A>B/X" }) << list({ "e.md/A/D/A", "A/B" });
    }

    void changesInAFolderTheServerMovedIntoAFolderRemovedHereSettle()
    {
        settlesLeavingNoneOf();
    }

    // A removal sent to the server for a name inside a folder that moved in
    // the same run (on either side): the move carried the name's record to
    // the folder's new place, and the removal must take it from there. A
    // record left there makes each later run send the removal again, or
    // drops out of view only by chance.
    void removalInsideAFolderMovedInTheSameRunLeavesNoRecord_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("kept"); // a second step: a folder kept here for a conflict copy
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("gone"); // no record may stay at or below it after the first run

        const QStringList tree = list({ "R+ A/b/a/c.bin=c", "R+ A/b/x=x", "R+ A/k=k", "R+ keep.txt=k" });
        QTest::newRow("file removed here, folder moved on the server")
            << tree << QStringList() << list({ "L- A/b/x", "R> A>C" }) << QStringLiteral("C/b/x");
        QTest::newRow("folder removed here, folder above moved on the server")
            << tree << QStringList() << list({ "L- A/b/a", "R> A>C" }) << QStringLiteral("C/b/a");
        QTest::newRow("file removed here, folder renamed here")
            << tree << QStringList() << list({ "L- A/b/x", "L> A>C" }) << QStringLiteral("C/b/x");
        // The folder kept here has a record but no server copy: unless its
        // record goes, every later run removes it on the server again.
        const QStringList keptFolder = list({ "L+ A/b/a/c (conflicted copy 2023-11-14 221840).bin=mine", "R- A/b/a" });
        QTest::newRow("folder kept for a conflict copy moved out here, folder above moved on the server")
            << tree << keptFolder << list({ "L> A/b/a>B", "R> A>C" }) << QStringLiteral("C/b/a");
        QTest::newRow("folder kept for a conflict copy moved out here, into the folder moved on the server")
            << tree << keptFolder << list({ "L> A/b/a>A/B", "R> A>C" }) << QStringLiteral("C/b/a");
    }

    void removalInsideAFolderMovedInTheSameRunLeavesNoRecord()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, change);
        QFETCH(QString, gone);

        Scripter script(*fx);
        APPLY(script, before);
        TreeContents quiet = syncAndCheck(*fx, TreeContents());
        if (QTest::currentTestFailed())
            return;
        if (!kept.isEmpty()) {
            APPLY(script, kept);
            quiet = syncAndCheck(*fx, quiet);
            if (QTest::currentTestFailed())
                return;
        }

        APPLY(script, change);
        QVERIFY(fx->sync());
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(gone, &record));
        QVERIFY2(!record.isValid(), qPrintable(gone));
        expectNoRecordsBelow(qPrintable(gone));
        if (QTest::currentTestFailed())
            return;
        syncAndCheck(*fx, quiet);
    }

    // A move here that the server refuses (a folder moved into one the
    // server no longer has, in a soak): the folder goes back under its old
    // name here, and its old place is listed again. The refusal holds back
    // that move only: the next run is quiet, not a failure for as long as
    // the move would wait.
    void refusedMoveHoldsBackOnlyThatMove()
    {
        Scripter script(*fx);
        APPLY(script, list({ "R+ B/b.txt=b", "R+ D/x.txt=x", "R+ keep.txt=k" }));
        const TreeContents quiet = syncAndCheck(*fx, TreeContents());
        if (QTest::currentTestFailed())
            return;

        FaultRule refuse;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("MOVE /B$ status=409 times=1"), &refuse, &error), qPrintable(error));
        fx->server->addFault(refuse);
        APPLY(script, list({ "L> B>D/C" }));
        QVERIFY(!fx->sync());
        QVERIFY(QFileInfo(fx->local(QStringLiteral("B/b.txt"))).isFile());
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("D/C"))));

        QVERIFY(fx->syncUntilStable(2));
        syncAndCheck(*fx, quiet);
    }

    // The server removes a folder inside one it moves, in one round, while
    // a download elsewhere fails: the run stops before the folder removals,
    // which come last. The next runs must still remove the folder here
    // (also one kept for a conflict copy inside, as far as the copy needs
    // it), not keep it for good under the moved folder while every run is
    // quiet.
    void removalInsideAFolderMovedOnTheServerOutlivesAFailedRun_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("conflictCopy");

        const QStringList tree = list({ "R+ B/B/D/A/a.txt=a", "R+ B/B/D/A/c.bin=c", "R+ B/B/D/b.txt=b", "R+ B/B/e.md=e",
            "R+ keep.txt=k" });
        QTest::newRow("the removed folder") << tree << QString();
        QTest::newRow("the removed folder holds a conflict copy")
            << tree << QStringLiteral("B/B/D/A (conflicted copy 2023-11-14 222000)");
    }

    void removalInsideAFolderMovedOnTheServerOutlivesAFailedRun()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, conflictCopy);

        Scripter script(*fx);
        APPLY(script, before);
        if (!conflictCopy.isEmpty())
            APPLY(script, { QStringLiteral("L+ ") + conflictCopy + QStringLiteral("=mine") });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R- B/B/D", "R> B>C", "R+ C/new.txt=new" });
        FaultRule failing;
        failing.method = "GET";
        failing.path = QRegularExpression(QStringLiteral("/new\\.txt$"));
        failing.status = 503;
        fx->server->addFault(failing);
        QVERIFY(!fx->sync());

        fx->server->clearFaults();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(fx->local(QStringLiteral("C/new.txt"))), QByteArray("new"));
        QCOMPARE(readFile(fx->local(QStringLiteral("C/B/e.md"))), QByteArray("e"));
        TreeContents local = localTree(fx->localPath);
        if (!conflictCopy.isEmpty()) {
            // The copy was never uploaded: it stays here, in its folder.
            const QString copy = QStringLiteral("C") + conflictCopy.mid(1);
            QCOMPARE(local.take(copy), QByteArray("mine"));
            QVERIFY(local.remove(QStringLiteral("C/B/D/")));
        }
        QCOMPARE(local, serverTree(fx->remote()));
        expectNoRecordsBelow("B");
        expectNoRecordsBelow("C/B/D/A");
    }

    // A folder or file is removed, or a folder turned into a file, inside a
    // folder moved here in the same round, and the run fails: the change is
    // refused, or a failure elsewhere stops the run before the folder
    // removals, which come last and with which a file replacing a folder
    // goes up. The next runs must still carry the change out at the moved
    // folder's new place, not keep what was removed on the other side for
    // good while every run is quiet, or refuse the file for good.
    void removalInsideAFolderMovedHereOutlivesAFailedRun_data()
    {
        QTest::addColumn<QStringList>("change"); // below B, which is moved here to E/B
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("gone"); // on both sides afterwards
        QTest::addColumn<QString>("file"); // "path=content" on both sides afterwards, or empty

        const QString downloadFails = QStringLiteral("GET /keep\\.txt$ status=503");
        const QString folderRefused = QStringLiteral("DELETE /E/B/D$ status=503 times=1");
        QTest::newRow("folder removed here, a download elsewhere fails")
            << list({ "L- B/D" }) << downloadFails << QStringLiteral("E/B/D") << QString();
        QTest::newRow("folder removed here, its removal refused once")
            << list({ "L- B/D" }) << folderRefused << QStringLiteral("E/B/D") << QString();
        QTest::newRow("folder deeper removed here, a download elsewhere fails")
            << list({ "L- B/D/A" }) << downloadFails << QStringLiteral("E/B/D/A") << QString();
        QTest::newRow("file removed here, its removal refused once")
            << list({ "L- B/e.md" }) << QStringLiteral("DELETE /E/B/e\\.md$ status=503 times=1") << QStringLiteral("E/B/e.md")
            << QString();
        QTest::newRow("folder removed on the server, a download elsewhere fails")
            << list({ "R- B/D" }) << downloadFails << QStringLiteral("E/B/D") << QString();
        QTest::newRow("folder turned into a file here, a download elsewhere fails")
            << list({ "L- B/D", "L+ B/D=now a file" }) << downloadFails << QStringLiteral("E/B/D/b.txt")
            << QStringLiteral("E/B/D=now a file");
        QTest::newRow("folder turned into a file here, its removal refused once")
            << list({ "L- B/D", "L+ B/D=now a file" }) << folderRefused << QStringLiteral("E/B/D/b.txt")
            << QStringLiteral("E/B/D=now a file");
        // The folder, with a file new in it here, is kept here as a
        // conflict copy: the removals inside have nothing left to do.
        QTest::newRow("folder turned into a file on the server, a file new in it here")
            << list({ "L+ B/D/new.txt=new here", "R- B/D", "R+ B/D=the server's file" }) << downloadFails
            << QStringLiteral("E/B/D/b.txt") << QStringLiteral("E/B/D=the server's file");
    }

    void removalInsideAFolderMovedHereOutlivesAFailedRun()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, fault);
        QFETCH(QString, gone);
        QFETCH(QString, file);

        Scripter script(*fx);
        APPLY(script, list({ "R+ B/D/A/a.txt=a", "R+ B/D/b.txt=b", "R+ B/e.md=e", "R+ B/f.txt=f", "R+ E/y.txt=y", "R+ keep.txt=k" }));
        const TreeContents quiet = syncAndCheck(*fx, TreeContents());
        if (QTest::currentTestFailed())
            return;

        APPLY(script, change);
        APPLY(script, { "L> B>E/B", "R+ keep.txt=changed" });
        FaultRule failing;
        QString error;
        QVERIFY2(FaultRule::parse(fault, &failing, &error), qPrintable(error));
        fx->server->addFault(failing);
        QVERIFY(!fx->sync());

        // The refused item's retry falls due.
        fx->server->clearFaults();
        fx->journal->wipeErrorBlacklist();
        QVERIFY(fx->syncUntilStable());
        QVERIFY2(!fx->remote().find(gone), qPrintable(gone));
        QVERIFY(!QFileInfo::exists(fx->local(gone)));
        if (!file.isEmpty()) {
            const int eq = file.indexOf(QLatin1Char('='));
            QCOMPARE(fx->remote().readFile(file.left(eq)), file.mid(eq + 1).toUtf8());
        }
        QCOMPARE(fx->remote().readFile(QStringLiteral("E/B/f.txt")), QByteArray("f"));
        expectNoRecordsBelow("B");
        // Both sides alike, and no journal row for what neither side has.
        syncAndCheck(*fx, quiet);
    }

    // The server turns a folder into a file inside a folder it moves, in
    // one round, while a download elsewhere fails: the run stops before the
    // file comes down, which runs last, with the folder removals. The next
    // runs must still bring the file down (the folder here, with what it
    // holds, kept as a conflict copy), not keep the folder here for good
    // under the moved folder while every run is quiet.
    void serverFileReplacingAFolderInsideAMovedFolderSurvivesAFailedRun_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("file"); // the server's file, at its place after the move

        QTest::newRow("in the moved folder")
            << list({ "R- B/A", "R+ B/A=the server's file", "R> B>C" }) << QStringLiteral("C/A");
        QTest::newRow("a folder below the moved one")
            << list({ "R- B/D/A", "R+ B/D/A=the server's file", "R> B>C" }) << QStringLiteral("C/D/A");
        QTest::newRow("in a folder moved into another")
            << list({ "R- B/D/A", "R+ B/D/A=the server's file", "R> B/D>E/D" }) << QStringLiteral("E/D/A");
    }

    void serverFileReplacingAFolderInsideAMovedFolderSurvivesAFailedRun()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, file);

        Scripter script(*fx);
        APPLY(script, { "R+ B/A/b.txt=b", "R+ B/D/A/b.txt=b", "R+ B/e.md=e", "Rd E", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, change);
        APPLY(script, { "R+ new.txt=new" });
        FaultRule failing;
        failing.method = "GET";
        failing.path = QRegularExpression(QStringLiteral("/new\\.txt$"));
        failing.status = 503;
        fx->server->addFault(failing);
        QVERIFY(!fx->sync());

        fx->server->clearFaults();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(fx->local(file)), QByteArray("the server's file"));
        QCOMPARE(fx->remote().readFile(file), QByteArray("the server's file"));
        QCOMPARE(readFile(fx->local(QStringLiteral("new.txt"))), QByteArray("new"));
        // The folder's file is kept here, in the folder's conflict copy.
        const QFileInfo where(fx->local(file));
        const QStringList copies = where.dir().entryList({ where.fileName() + QStringLiteral(" (conflicted copy *)") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(where.dir().filePath(copies.first() + QStringLiteral("/b.txt"))), QByteArray("b"));
        const TreeContents server = serverTree(fx->remote());
        QCOMPARE(withoutConflictCopies(localTree(fx->localPath), server), server);
    }

    // A folder renamed here goes up as a move while the server changes a
    // file in it and adds another whose download fails. The folder is at
    // its new name on both sides; no record may stay below the old name,
    // which no listing visits again.
    void failureInsideAFolderMovedHereLeavesNoRecordBehind()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ A/c.bin=c", "R+ A/d=old d", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R+ A/d=new d", "R+ A/a.txt=new a", "L> A>C" });
        FaultRule failing;
        failing.method = "GET";
        failing.path = QRegularExpression(QStringLiteral("/a\\.txt$"));
        failing.status = 503;
        fx->server->addFault(failing);
        QVERIFY(!fx->sync());

        fx->server->clearFaults();
        QVERIFY(fx->syncUntilStable());
        expectNoRecordsBelow("A");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx->local(QStringLiteral("C/d"))), QByteArray("new d"));
        QCOMPARE(readFile(fx->local(QStringLiteral("C/a.txt"))), QByteArray("new a"));
        expectTreesEqual();
    }

    // Crossing folder moves: the server moves D into d while d is moved
    // into D here, and the server turns a file of d into a folder. Both
    // sides end with the same tree, and no record stays below d's old name.
    void crossingFolderMovesLeaveNoRecordBehind()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ d/inner.txt=i", "R+ d/e.md=e", "R+ D/c.bin=c", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R> D>d/D", "R- d/e.md", "R+ d/e.md/inner.txt=new", "L> d>D/B" });
        QVERIFY(fx->syncUntilStable());
        expectNoRecordsBelow("d");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx->local(QStringLiteral("D/B/e.md/inner.txt"))), QByteArray("new"));
        QCOMPARE(readFile(fx->local(QStringLiteral("D/B/inner.txt"))), QByteArray("i"));
        expectTreesEqual();
    }

    // Folder moves that cross into each other: one side moves a into D/B,
    // the other moves D into a. Both cannot be carried out as they stand
    // (a folder would go into itself): the move seen first wins and the
    // other folder is made anew inside it. The first run meets no refusal,
    // every file is kept once on each side, nothing is deleted on the
    // server, and a conflict copy kept only here in D survives.
    void foldersMovedIntoEachOtherOnTheTwoSides_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<bool>("conflictCopyInD");

        QTest::newRow("a moved here, D on the server") << list({ "L> a>D/B/C", "R> D>a/C" }) << false;
        QTest::newRow("a moved here, D on the server, a conflict copy in D") << list({ "L> a>D/B/C", "R> D>a/C" }) << true;
        QTest::newRow("a moved on the server, D here") << list({ "R> a>D/B/C", "L> D>a/C" }) << false;
        QTest::newRow("a moved on the server, D here, a conflict copy in D") << list({ "R> a>D/B/C", "L> D>a/C" }) << true;
    }

    void foldersMovedIntoEachOtherOnTheTwoSides()
    {
        QFETCH(QStringList, change);
        QFETCH(bool, conflictCopyInD);

        Scripter script(*fx);
        APPLY(script, { "R+ a/inner.txt=i", "R+ D/B/c.bin=c", "R+ D/a.txt=x", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());
        if (conflictCopyInD) {
            APPLY(script, { "L+ D/a.txt=edited here", "R+ D/a.txt=edited on the server" });
            QVERIFY(fx->syncUntilStable());
            QCOMPARE(conflictCopiesIn(localTree(fx->localPath)).size(), 1);
        }
        const QByteArray inD = conflictCopyInD ? QByteArray("edited on the server") : QByteArray("x");

        APPLY(script, change);
        fx->server->clearRequestLog();
        // The first run already meets no refusal from the server.
        QVERIFY(fx->sync());
        QVERIFY(fx->syncUntilStable());

        QCOMPARE(countMethod(fx->server->requestLog(), "DELETE"), 0);
        TreeContents local = localTree(fx->localPath);
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), conflictCopyInD ? 1 : 0);
        for (const QString &copy : copies) {
            QCOMPARE(local.take(copy), QByteArray("edited here"));
            // The folder holding the copy stays, here alone if need be.
            const QString folder = copy.left(copy.lastIndexOf(QLatin1Char('/')) + 1);
            if (!fx->remote().find(folder.chopped(1)))
                local.remove(folder);
        }
        const TreeContents server = serverTree(fx->remote());
        QCOMPARE(local, server);
        QList<QByteArray> contents;
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')))
                contents.append(it.value());
        }
        QList<QByteArray> expected({ "c", "i", "k", inD });
        std::sort(contents.begin(), contents.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(contents, expected);
        expectNoRecordsBelow("a");
    }

    // The server changes a folder that is moved here into a folder the
    // server removed: it moves folder X into it, or turns a file in it into
    // a folder. Both the moved folder's old place (gone here) and the
    // removed folder are listed after the rest of the tree, the old place
    // first, where the server's change is found before the move here is
    // known. The change must follow the folder to its new place: the first
    // run settles it, and nothing is left at the old place on either side.
    void serverChangeInAFolderMovedHereIntoARemovedFolder_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("expect"); // path=content, on both sides

        QTest::newRow("folder moved in, into a folder the server removed")
            << list({ "R- Z", "R> P/X>P/C/E/D", "L> P/C>Z/D" }) << list({ "Z/D/E/D/d=d", "Z/D/f.txt=f" });
        QTest::newRow("folder moved in, into a folder both sides keep")
            << list({ "R> P/X>P/C/E/D", "L> P/C>A/D" }) << list({ "A/D/E/D/d=d", "A/D/f.txt=f" });
        QTest::newRow("file turned into a folder, into a folder the server removed")
            << list({ "R- Z", "R- P/C/f.txt", "R+ P/C/f.txt/inner.txt=new", "L> P/C>Z/D" })
            << list({ "Z/D/f.txt/inner.txt=new", "Z/D/E/inner.txt=i" });
    }

    void serverChangeInAFolderMovedHereIntoARemovedFolder()
    {
        QFETCH(QStringList, change);
        QFETCH(QStringList, expect);

        Scripter script(*fx);
        APPLY(script, { "R+ P/X/d=d", "R+ P/C/E/inner.txt=i", "R+ P/C/f.txt=f", "R+ Z/z.txt=z", "R+ A/a.txt=a", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, change);
        QVERIFY(fx->sync());
        QVERIFY(fx->syncUntilStable());

        for (const QString &e : qAsConst(expect)) {
            const QString path = e.section(QLatin1Char('='), 0, 0);
            const QByteArray content = e.section(QLatin1Char('='), 1).toUtf8();
            QCOMPARE(readFile(fx->local(path)), content);
            QCOMPARE(fx->remote().readFile(path), content);
        }
        QVERIFY(!fx->remote().find(QStringLiteral("P/C")));
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("P/C"))));
        expectNoRecordsBelow("P/C");
        if (!fx->remote().find(QStringLiteral("P/X")))
            expectNoRecordsBelow("P/X");
        expectTreesEqual();
    }

    // The server renames a folder and changes a file two levels inside it
    // while the folder between them is moved out here. The changed file
    // comes down at the place it was moved to, and no record stays at the
    // place the server's rename alone would have given it.
    void serverEditInAFolderMovedOutOfAFolderTheServerRenamedLeavesNoRecordBehind()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ A/a.txt=a", "R+ A/C/e.md=e", "R+ A/C/C/b.txt=old b", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R+ A/C/C/b.txt=new b", "R> A>C", "R+ C/C/B/a.txt=new a", "L> A/C>B" });
        QVERIFY(fx->syncUntilStable());
        expectNoRecordsBelow("C/C/C");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx->local(QStringLiteral("B/C/b.txt"))), QByteArray("new b"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("B/C/b.txt")), QByteArray("new b"));
        expectTreesEqual();
    }

    // A folder is moved here into a folder that the server replaces by a
    // file, so the local folder is kept as a conflict copy; the server
    // meanwhile moves a file into the moved folder. That move is not
    // carried out here, and the folder the file left must be listed again:
    // the file then comes down at its new place and its old place goes.
    void serverMoveIntoAFolderKeptAsConflictCopyComesDown()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ d/a.txt=a", "R+ d/b.txt/inner.txt=i", "R+ A/B/x=x", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "L> d/b.txt>A/B/B", "R- A", "R+ A=the server's file", "R> d/a.txt>d/b.txt/e.md" });
        QVERIFY(fx->syncUntilStable());
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("d/a.txt"))));
        QCOMPARE(readFile(fx->local(QStringLiteral("d/b.txt/e.md"))), QByteArray("a"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("d/b.txt/e.md")), QByteArray("a"));
        QCOMPARE(readFile(fx->local(QStringLiteral("A"))), QByteArray("the server's file"));
        const QStringList copies = QDir(fx->localPath).entryList({ QStringLiteral("A (conflicted copy *)") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx->local(copies.first() + QStringLiteral("/B/B/inner.txt"))), QByteArray("i"));
    }

    // The mirror case: a file is moved here into a folder that the server
    // replaces by a file, so the local folder is kept as a conflict copy.
    // The move is not carried out on the server either: the file stays
    // there at its old place (or where a folder renamed here takes it) and
    // comes back here, and the copy keeps what was moved into it.
    void moveHereIntoAFolderKeptAsConflictCopyComesBack_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("place");

        QTest::newRow("folder stays") << list({ "L> X/e.md>F/C/b.txt" }) << QStringLiteral("X/e.md");
        QTest::newRow("folder renamed here") << list({ "L> X/e.md>F/C/b.txt", "L> X>A/Y" }) << QStringLiteral("A/Y/e.md");
    }

    void moveHereIntoAFolderKeptAsConflictCopyComesBack()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, place);

        Scripter script(*fx);
        APPLY(script, { "R+ X/e.md=e", "R+ X/x.txt=x", "R+ F/C/inner.txt=i", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, change);
        APPLY(script, { "R- F", "R+ F=the server's file" });
        QVERIFY(fx->syncUntilStable());

        QCOMPARE(fx->remote().readFile(place), QByteArray("e"));
        QCOMPARE(readFile(fx->local(place)), QByteArray("e"));
        QCOMPARE(readFile(fx->local(QStringLiteral("F"))), QByteArray("the server's file"));
        const QStringList copies = QDir(fx->localPath).entryList({ QStringLiteral("F (conflicted copy *)") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx->local(copies.first() + QStringLiteral("/C/b.txt"))), QByteArray("e"));
        QVERIFY(QDir(fx->local(copies.first())).removeRecursively());
        expectTreesEqual();
    }

    // A file saved here during a run, after discovery listed its folder,
    // while local moves meet server changes: it reaches the server, nothing
    // is lost, and the runs settle.
    void fileSavedDuringARunMeetingMovesSurvives_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("saved");

        // The server makes a file a folder; here the file is removed and its
        // folder moved, and a file is saved under the name at the new place.
        QTest::newRow("under a name the server made a folder, in a folder moved here")
            << list({ "R+ D/b.txt=b", "R+ D/x=x", "Rd a.txt", "R+ keep.txt=k" })
            << list({ "R- D/b.txt", "R+ D/b.txt/inner.txt=i", "L- D/b.txt", "L> D>a.txt/C" })
            << QStringLiteral("a.txt/C/b.txt");
    }

    void fileSavedDuringARunMeetingMovesSurvives()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, saved);

        const QByteArray content = "saved while the run was going";
        const QSet<QByteArray> written { content };
        settlesAfterChange(
            before, change,
            [&] {
                auto saving = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
                    [this, saved, content](SyncFileItemVector &) { writeFile(fx->local(saved), content, baseMtime + 500); });
                fx->sync();
                disconnect(saving);
            },
            &written);
    }

    // A folder renamed here goes up as a move while the server adds a file
    // to a folder inside it, and a file saved here during the run takes
    // that file's name first, so its download fails. The inner folder must
    // be listed again: the server's file is not overwritten by the saved
    // one, which is kept as the conflict copy.
    void fileSavedWhereADownloadIntoAMovedFolderGoesKeepsBoth()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ B/e.md/inner.txt=i", "R+ B/b.txt=b", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "L> B>D", "R+ B/e.md/a.txt=from the server" });
        const QByteArray saved = "saved while the run was going";
        auto saving = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
            [this, saved](SyncFileItemVector &) { writeFile(fx->local(QStringLiteral("D/e.md/a.txt")), saved, baseMtime + 500); });
        fx->sync();
        disconnect(saving);

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("D/e.md/a.txt")), QByteArray("from the server"));
        QCOMPARE(readFile(fx->local(QStringLiteral("D/e.md/a.txt"))), QByteArray("from the server"));
        const QStringList copies = QDir(fx->local(QStringLiteral("D/e.md"))).entryList({ QStringLiteral("a (conflicted copy *).txt") });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx->local(QStringLiteral("D/e.md/") + copies.first())), saved);
    }

    // The server turns a folder into a file while the folder is moved away
    // here, and a failure elsewhere stops the run before the file comes
    // down (that step runs last, with the removals). The next run must
    // still see the server's file: it comes down and is never deleted on
    // the server.
    void serverFileReplacingAMovedFolderSurvivesAFailedRun()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ A/D/x.txt=x", "R+ A/other.txt=o", "R+ Z/f.txt=old", "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        APPLY(script, { "R- A/D", "R+ A/D=the server's file", "L> A/D>B", "R+ Z/f.txt=newer" });
        FaultRule failing;
        failing.method = "GET";
        failing.path = QRegularExpression(QStringLiteral("Z/f\\.txt$"));
        failing.status = 503;
        fx->server->addFault(failing);
        QVERIFY(!fx->sync());
        QCOMPARE(fx->remote().readFile(QStringLiteral("A/D")), QByteArray("the server's file"));

        fx->server->clearFaults();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("A/D")), QByteArray("the server's file"));
        QCOMPARE(readFile(fx->local(QStringLiteral("A/D"))), QByteArray("the server's file"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("B/x.txt")), QByteArray("x"));
        expectTreesEqual();
    }

    // A new file in an end-to-end encrypted server folder cannot go up
    // while the account has no encryption keys. The folder is skipped with
    // that reason as its own error: nothing in it crosses in either
    // direction, and the rest of every run goes on.
    void fileInAnEncryptedFolderWithoutKeysStaysHere()
    {
        QJsonObject e2ee;
        e2ee.insert(QStringLiteral("enabled"), true);
        e2ee.insert(QStringLiteral("api-version"), QStringLiteral("1.2"));
        QVariantMap caps = capabilitiesOf(*fx->server);
        caps.insert(QStringLiteral("end-to-end-encryption"), e2ee.toVariantMap());
        fx->account->setCapabilities(caps);
        Scripter script(*fx);
        APPLY(script, { "Rd Secret", "R+ Secret/0123456789abcdef0123456789abcdef=cipher", "R+ keep.txt=k" });
        fx->remote().find(QStringLiteral("Secret"))->encrypted = true;
        QVERIFY(!fx->sync());
        QCOMPARE(readFile(fx->local(QStringLiteral("keep.txt"))), QByteArray("k"));
        QVERIFY(!QFileInfo::exists(fx->local(QStringLiteral("Secret/0123456789abcdef0123456789abcdef"))));

        APPLY(script, { "L+ Secret/new.txt=plain", "L+ A/after.txt=a", "L+ Z/last.txt=z", "L+ top.txt=t" });
        QMap<QString, SyncFileItemPtr> completed;
        connect(fx->engine.get(), &SyncEngine::itemCompleted, this,
            [&completed](const SyncFileItemPtr &item, ErrorCategory) { completed.insert(item->_file, item); });
        QVERIFY(!fx->sync());
        QVERIFY(completed.contains(QStringLiteral("Secret")));
        QCOMPARE(completed.value(QStringLiteral("Secret"))->_status, SyncFileItem::NormalError);
        QVERIFY2(completed.value(QStringLiteral("Secret"))->_errorString.contains(QLatin1String("keys")),
            qPrintable(completed.value(QStringLiteral("Secret"))->_errorString));
        QVERIFY(!fx->remote().find(QStringLiteral("Secret/new.txt")));
        QCOMPARE(fx->remote().readFile(QStringLiteral("A/after.txt")), QByteArray("a"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("Z/last.txt")), QByteArray("z"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("top.txt")), QByteArray("t"));

        // Later runs leave it alone and carry everything else over.
        APPLY(script, { "L+ more.txt=m" });
        fx->sync();
        QCOMPARE(fx->remote().readFile(QStringLiteral("more.txt")), QByteArray("m"));
        QVERIFY(!fx->remote().find(QStringLiteral("Secret/new.txt")));
        QCOMPARE(readFile(fx->local(QStringLiteral("Secret/new.txt"))), QByteArray("plain"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("Secret/0123456789abcdef0123456789abcdef")), QByteArray("cipher"));
    }

    // Changes of metadata only are completed by the engine itself, without
    // a transfer.
    void metadataOnlyChangesNeedNoTransfer_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<qint64>("mtime");
        QTest::newRow("write permission lost") << "Rp f.txt=RGDNV" << false << qint64(1700000500);
        QTest::newRow("modification time changed") << "Rt f.txt=1700000900" << true << qint64(1700000900);
    }

    void metadataOnlyChangesNeedNoTransfer()
    {
        QFETCH(QString, change);
        QFETCH(bool, writable);
        QFETCH(qint64, mtime);

        // The same file on both sides is recorded without a transfer.
        Scripter script(*fx);
        APPLY(script, { "L+ f.txt=same@1700000500", "R+ f.txt=same@1700000500" });
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        QVERIFY(fx->syncUntilStable());
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("f.txt"), &record) && record.isValid());
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT"), 0);

        APPLY(script, { change });
        fx->server->clearRequestLog();
        completed.clear();
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(countMethod(fx->server->requestLog(), "GET"), 0);
        QCOMPARE(countMethod(fx->server->requestLog(), "PUT"), 0);

        const QFileInfo fi(fx->local(QStringLiteral("f.txt")));
        QCOMPARE(bool(fi.permissions() & QFileDevice::WriteOwner), writable);
        QCOMPARE(fi.lastModified().toSecsSinceEpoch(), mtime);
        QCOMPARE(readFile(fi.filePath()), QByteArray("same"));
        QCOMPARE(completed.count(), 1);
        const auto item = completed.first().first().value<SyncFileItemPtr>();
        QCOMPARE(item->_file, QStringLiteral("f.txt"));
        QCOMPARE(completed.first().at(1).value<ErrorCategory>(), ErrorCategory::NoError);
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("f.txt"), &record) && record.isValid());
        QCOMPARE(record._modtime, mtime);
    }

    void wipingVirtualFilesKeepsHydratedFiles()
    {
        QVERIFY(fx->journal->open());
        auto addRecord = [&](const char *path, ItemType type) {
            SyncJournalFileRecord rec;
            rec._path = path;
            rec._type = type;
            rec._etag = "e";
            rec._fileId = path;
            rec._modtime = baseMtime;
            QVERIFY(fx->journal->setFileRecord(rec));
        };
        addRecord("dir", ItemTypeDirectory);
        addRecord("dir/dehydrated.txt", ItemTypeVirtualFile);
        addRecord("dir/hydrated.txt", ItemTypeVirtualFile);
        addRecord("dir/plain.txt", ItemTypeFile);
        writeFile(fx->local(QStringLiteral("dir/dehydrated.txt")), QByteArray());
        writeFile(fx->local(QStringLiteral("dir/hydrated.txt")), "content");
        writeFile(fx->local(QStringLiteral("dir/plain.txt")), QByteArray());

        EmptyFilePlaceholders vfs;
        SyncEngine::wipeVirtualFiles(fx->localPath, *fx->journal, vfs);

        auto recordOf = [&](const char *path) {
            SyncJournalFileRecord rec;
            fx->journal->getFileRecord(QString::fromUtf8(path), &rec);
            return rec;
        };
        QVERIFY(!recordOf("dir/dehydrated.txt").isValid());
        QVERIFY(!recordOf("dir/hydrated.txt").isValid());
        QVERIFY(recordOf("dir/plain.txt").isValid());
        QVERIFY(!QFile::exists(fx->local(QStringLiteral("dir/dehydrated.txt"))));
        QCOMPARE(readFile(fx->local(QStringLiteral("dir/hydrated.txt"))), QByteArray("content"));
        QVERIFY(QFile::exists(fx->local(QStringLiteral("dir/plain.txt"))));
        // The next run lists the server again.
        QVERIFY(recordOf("dir")._etag != QByteArray("e"));
    }

    // Temporary files of downloads the run no longer needs are removed, but
    // only inside the folder, whatever the journal says.
    void staleTemporaryFilesAreRemovedOnlyInsideTheFolder_data()
    {
        QTest::addColumn<QString>("where"); // "inside", "climbing out", "absolute"
        QTest::addColumn<bool>("removed");
        QTest::newRow("inside") << "inside" << true;
        QTest::newRow("climbing out") << "climbing out" << false;
        QTest::newRow("absolute") << "absolute" << false;
    }

    void staleTemporaryFilesAreRemovedOnlyInsideTheFolder()
    {
        QFETCH(QString, where);
        QFETCH(bool, removed);
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k" });
        QVERIFY(fx->syncUntilStable());

        QString target;
        QString recorded;
        if (where == QStringLiteral("inside")) {
            target = fx->local(QStringLiteral(".gone.txt.~1234"));
            recorded = QStringLiteral(".gone.txt.~1234");
        } else {
            target = fx->journalDir.path() + QStringLiteral("/victim.txt");
            recorded = where == QStringLiteral("absolute") ? target
                                                            : QStringLiteral("../") + QFileInfo(fx->journalDir.path()).fileName() + QStringLiteral("/victim.txt");
        }
        writeFile(target, "precious");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = recorded;
        info._etag = "etag";
        info._valid = true;
        fx->journal->setDownloadInfo(QStringLiteral("gone.txt"), info);

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(!QFile::exists(target), removed);
        QVERIFY(!fx->journal->getDownloadInfo(QStringLiteral("gone.txt"))._valid);
    }

    // A file locked on the server gets a follow-up run of its own once the
    // lock has expired, without the folder layer asking.
    void expiringServerLockSchedulesAFollowUpRun()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ locked.txt=l", "R+ other.txt=o" });
        for (const char *name : { "locked.txt", "other.txt" }) {
            DavNode *node = fx->remote().find(QString::fromUtf8(name));
            node->lock.locked = true;
            node->lock.owner = QStringLiteral("bob");
            node->lock.ownerDisplayName = QStringLiteral("Bob");
            node->lock.time = QDateTime::currentSecsSinceEpoch();
            node->lock.timeout = 1;
        }

        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QVERIFY(finished.wait(30000));
        // Not an immediate follow-up: the run is scheduled for the lock's end.
        QCOMPARE(fx->engine->isAnotherSyncNeeded(), SyncEngine::NoFollowUp);
        QCOMPARE(finished.count(), 1);
        // Both files share one timer: one more run, started by the engine.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 15000);
    }

    // A file another program holds locked (util-linux flock in a child
    // process) is left as it is by the run: not read for an upload, not
    // replaced by the server's version, not removed or renamed. The item
    // fails with a text that says why; where the run waits for the release
    // (uploads and downloads) it reports the file for lock watching. The
    // run after the release carries the change over.
    void fileLockedByAnotherProgramWaitsForItsRelease_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("route"); // how an upload goes: "bulk", "single" or "chunked"
        QTest::addColumn<bool>("reported");
        // "L path=content" / "R path=content": the file on that side;
        // "L !path" / "R !path": no such file there.
        QTest::addColumn<QStringList>("whileLocked");
        QTest::addColumn<QStringList>("afterRelease");

        const char *keep = "R+ keep.txt=k";
        for (const char *route : { "bulk", "single", "chunked" }) {
            QTest::addRow("new file, %s upload", route) << list({ keep }) << list({ "L+ doc.txt=mine" })
                << QString::fromLatin1(route) << true << list({ "R !doc.txt" }) << list({ "R doc.txt=mine" });
        }
        QTest::newRow("local edit") << list({ "R+ doc.txt=old", keep }) << list({ "L+ doc.txt=mine" })
            << QStringLiteral("single") << true << list({ "R doc.txt=old" }) << list({ "R doc.txt=mine" });
        QTest::newRow("server edit") << list({ "R+ doc.txt=old", keep }) << list({ "R+ doc.txt=newer" })
            << QString() << true << list({ "L doc.txt=old" }) << list({ "L doc.txt=newer" });
        QTest::newRow("server delete") << list({ "R+ doc.txt=old", keep }) << list({ "R- doc.txt" })
            << QString() << false << list({ "L doc.txt=old" }) << list({ "L !doc.txt", "R !doc.txt" });
        QTest::newRow("server rename") << list({ "R+ doc.txt=old", keep }) << list({ "R> doc.txt>moved.txt" })
            << QString() << false << list({ "L doc.txt=old", "L !moved.txt" })
            << list({ "L !doc.txt", "L moved.txt=old", "R !doc.txt" });
    }

    void fileLockedByAnotherProgramWaitsForItsRelease()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, route);
        QFETCH(bool, reported);
        QFETCH(QStringList, whileLocked);
        QFETCH(QStringList, afterRelease);

        // Files below the minimum chunk size wait for the bulk request;
        // above the initial chunk size they go up in chunks.
        SyncOptions options = fx->engine->syncOptions();
        if (route != QStringLiteral("bulk"))
            options._minChunkSize = 1;
        if (route == QStringLiteral("chunked"))
            options._initialChunkSize = 2;
        options.verifyChunkSizes();
        fx->engine->setSyncOptions(options);

        const auto check = [this](const QStringList &expectations) {
            const TreeContents local = localTree(fx->localPath);
            const TreeContents server = serverTree(fx->remote());
            for (const QString &e : expectations) {
                const TreeContents &side = e.startsWith(QLatin1Char('L')) ? local : server;
                const QString what = e.mid(2);
                if (what.startsWith(QLatin1Char('!'))) {
                    QVERIFY2(!side.contains(what.mid(1)), qPrintable(e));
                } else {
                    const int eq = what.indexOf(QLatin1Char('='));
                    QVERIFY2(side.value(what.left(eq), "<missing>") == what.mid(eq + 1).toUtf8(), qPrintable(e));
                }
            }
        };

        Scripter script(*fx);
        APPLY(script, before);
        QVERIFY(fx->syncUntilStable());
        APPLY(script, change);

        const QString path = fx->local(QStringLiteral("doc.txt"));
        QProcess holder;
        holder.start(QStringLiteral("flock"), { path, QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo locked; read line") });
        QVERIFY(holder.waitForReadyRead());
        QCOMPARE(holder.readAll(), QByteArray("locked\n"));

        QSignalSpy seen(fx->engine.get(), &SyncEngine::seenLockedFile);
        SyncFileItemPtr failed;
        auto watching = connect(fx->engine.get(), &SyncEngine::itemCompleted, this, [&failed](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QStringLiteral("doc.txt"))
                failed = item;
        });
        fx->sync();
        disconnect(watching);
        QVERIFY(failed);
        QVERIFY2(failed->_status == SyncFileItem::SoftError || failed->_status == SyncFileItem::NormalError,
            qPrintable(QString::number(failed->_status)));
        QVERIFY2(failed->_errorString.contains(QStringLiteral("is locked by another program")), qPrintable(failed->_errorString));
        QCOMPARE(seen.count(), reported ? 1 : 0);
        if (reported)
            QCOMPARE(seen.first().first().toString(), path);
        check(whileLocked);
        if (QTest::currentTestFailed())
            return;

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished());
        QVERIFY(fx->syncUntilStable());
        check(afterRelease);
    }

    void networkLimitsReachThePropagator()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ a.txt=a" });
        fx->engine->setNetworkLimits(7000, 9000);
        int upload = 0;
        int download = 0;
        connect(fx->engine.get(), &SyncEngine::started, this, [&] {
            upload = fx->engine->getPropagator()->_uploadLimit;
            download = fx->engine->getPropagator()->_downloadLimit;
        });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(upload, 7000);
        QCOMPARE(download, 9000);
    }

    void singleItemRunTouchesOnlyThatFile()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ wanted.txt=w", "R+ other.txt=o" });
        SyncEngine::SingleItemDiscoveryOptions options;
        options.discoveryPath = QStringLiteral("/");
        options.filePath = QStringLiteral("wanted.txt");
        QVERIFY(options.isValid());
        fx->engine->setSingleItemDiscoveryOptions(options);
        QVERIFY(fx->sync());
        QCOMPARE(readFile(fx->local(QStringLiteral("wanted.txt"))), QByteArray("w"));
        QVERIFY(!QFile::exists(fx->local(QStringLiteral("other.txt"))));

        // The restriction holds for one run only.
        QVERIFY(!fx->engine->singleItemDiscoveryOptions().isValid());
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(readFile(fx->local(QStringLiteral("other.txt"))), QByteArray("o"));
    }

    void rootEtagIsReportedOncePerEngine()
    {
        Scripter script(*fx);
        QSignalSpy rootEtags(fx->engine.get(), &SyncEngine::rootEtag);
        APPLY(script, { "R+ a.txt=a" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "R+ b.txt=b" });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(rootEtags.count(), 1);
    }

    void downloadedFilesCountAsTouched()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ sub/new.txt=n" });
        QVERIFY(fx->syncUntilStable());
        QVERIFY(fx->engine->wasFileTouched(fx->local(QStringLiteral("sub/new.txt"))));
        // The question is asked with a clean path; another spelling is not matched.
        QVERIFY(!fx->engine->wasFileTouched(fx->local(QStringLiteral("sub//new.txt"))));
        QVERIFY(!fx->engine->wasFileTouched(fx->local(QStringLiteral("other.txt"))));
    }

    void localDiscoveryPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("listed");
        QTest::newRow("root") << "" << true;
        QTest::newRow("kept path") << "a" << true;
        QTest::newRow("below kept path") << "a/x" << true;
        QTest::newRow("kept folder") << "b" << true;
        QTest::newRow("below kept folder") << "b/c" << true;
        QTest::newRow("unlisted") << "c" << false;
        QTest::newRow("shares a prefix") << "ab" << false;
    }

    void localDiscoveryPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, listed);
        fx->engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem,
            { QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a.b"), QStringLiteral("b/") });
        QCOMPARE(fx->engine->shouldDiscoverLocally(path), listed);
        // Without the restriction every path is read.
        fx->engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::FilesystemOnly);
        QVERIFY(fx->engine->shouldDiscoverLocally(path));
    }

    // The file status the shell shows during and after a real run.
    void statusTrackerFollowsARealRun()
    {
        Scripter script(*fx);
        APPLY(script, { "R+ d/ok.txt=ok", "L+ d/up.txt=up" });
        FaultRule failing;
        failing.method = "PUT";
        failing.path = QRegularExpression(QStringLiteral("up\\.txt$"));
        failing.status = 500;
        fx->server->addFault(failing);
        failing.method = "BULKFILE";
        fx->server->addFault(failing);

        SyncFileStatusTracker &tracker = fx->engine->syncFileStatusTracker();
        QMap<QString, SyncFileStatus::SyncFileStatusTag> duringRun;
        connect(fx->engine.get(), &SyncEngine::started, this, [&] {
            duringRun.insert(QStringLiteral("d/ok.txt"), tracker.fileStatus(QStringLiteral("d/ok.txt")).tag());
            duringRun.insert(QStringLiteral("d"), tracker.fileStatus(QStringLiteral("d")).tag());
            duringRun.insert(QString(), tracker.fileStatus(QString()).tag());
        });
        fx->sync();
        QCOMPARE(duringRun.value(QStringLiteral("d/ok.txt")), SyncFileStatus::TagSyncing);
        QCOMPARE(duringRun.value(QStringLiteral("d")), SyncFileStatus::TagSyncing);
        QCOMPARE(duringRun.value(QString()), SyncFileStatus::TagSyncing);

        QCOMPARE(tracker.fileStatus(QStringLiteral("d/ok.txt")).toSocketAPIString(), QStringLiteral("OK"));
        QCOMPARE(tracker.fileStatus(QStringLiteral("d/up.txt")).toSocketAPIString(), QStringLiteral("ERROR"));
        QCOMPARE(tracker.fileStatus(QStringLiteral("d")).tag(), SyncFileStatus::TagWarning);
        QCOMPARE(tracker.fileStatus(QString()).tag(), SyncFileStatus::TagWarning);
        QCOMPARE(tracker.fileStatus(QStringLiteral("d/unknown.txt")).toSocketAPIString(), QStringLiteral("NOP"));
    }

    // A run of more items than the status tracker takes at once propagates
    // only once each of them counts as syncing.
    void propagationWaitsUntilEveryItemCountsAsSyncing()
    {
        const int n = SyncFileStatusTracker::itemsPerSlice + 10;
        QStringList paths;
        for (int i = 0; i < n; ++i) {
            paths << QStringLiteral("many/f%1.txt").arg(i);
            TestFiles::makeFile(fx->local(paths.last()), QByteArray::number(i));
        }
        SyncFileStatusTracker &tracker = fx->engine->syncFileStatusTracker();
        QStringList notYetSyncing;
        int starts = 0;
        connect(fx->engine.get(), &SyncEngine::started, this, [&] {
            ++starts;
            for (const QString &path : qAsConst(paths)) {
                if (tracker.fileStatus(path).tag() != SyncFileStatus::TagSyncing)
                    notYetSyncing << path;
            }
        });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(starts, 1);
        QCOMPARE(notYetSyncing, QStringList());
        expectTreesEqual();
    }

    // Aborted while the tracker counts the items: nothing goes to the server
    // and nothing comes of that run later; the next run carries it all over.
    void abortWhileItemsAreCountedPropagatesNothing()
    {
        const int n = 2 * SyncFileStatusTracker::itemsPerSlice + 10;
        for (int i = 0; i < n; ++i)
            TestFiles::makeFile(fx->local(QStringLiteral("many/f%1.txt").arg(i)), QByteArray::number(i));
        // After the tracker's first slice, before its last.
        auto abortSoon = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this, [this] {
            QVERIFY(fx->engine->syncFileStatusTracker().isPreparingPropagation());
            QMetaObject::invokeMethod(this, [this] { fx->engine->abort(); }, Qt::QueuedConnection);
        });
        QSignalSpy started(fx->engine.get(), &SyncEngine::started);
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        QVERIFY(finished.wait(SyncFixture::runBoundMs));
        disconnect(abortSoon);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!fx->engine->syncFileStatusTracker().isPreparingPropagation());
        // The tracker's remaining slices find the run ended.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(started.isEmpty());
        QCOMPARE(finished.count(), 1);
        for (const auto &request : fx->server->requestLog())
            QVERIFY2(request.method == "PROPFIND" || request.method == "GET", qPrintable(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path));

        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
    }

    // A run killed at any point, then run again, loses nothing and converges.
    void killedRunResumesWithoutLoss_data()
    {
        QTest::addColumn<int>("killAfterRequests");
        for (int k : { 1, 2, 3, 5, 8, 12, 17 })
            QTest::newRow(qPrintable(QStringLiteral("after %1 requests").arg(k))) << k;
    }

    void killedRunResumesWithoutLoss()
    {
        QFETCH(int, killAfterRequests);
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k", "R+ edit.txt=v1", "L+ local-edit.txt=v1" });
        QVERIFY(fx->syncUntilStable());

        TreeContents expected;
        for (int i = 0; i < 4; ++i) {
            APPLY(script, { QStringLiteral("R+ down/f%1.txt=server file %1").arg(i), QStringLiteral("L+ up/g%1.txt=local file %1").arg(i) });
            expected.insert(QStringLiteral("down/f%1.txt").arg(i), QStringLiteral("server file %1").arg(i).toUtf8());
            expected.insert(QStringLiteral("up/g%1.txt").arg(i), QStringLiteral("local file %1").arg(i).toUtf8());
        }
        APPLY(script, { "R+ edit.txt=v2 from server", "L+ local-edit.txt=v2 from here", "R> keep.txt>kept.txt" });
        expected.insert(QStringLiteral("edit.txt"), "v2 from server");
        expected.insert(QStringLiteral("local-edit.txt"), "v2 from here");
        expected.insert(QStringLiteral("kept.txt"), "k");

        // The child syncs over HTTP while this process serves; the journal
        // is handed over closed.
        fx->journal->close();
        HttpFrontEnd frontEnd(fx->server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));

        QProcess child;
        QProcessEnvironment env = childEnvironment(frontEnd, *fx);
        int handled = 0;
        connect(fx->server.get(), &TestServer::requestHandled, &child, [&](const LoggedRequest &) {
            // A request read before the child ended may be handled after:
            // the process id is then 0, which would name our own group.
            if (++handled == killAfterRequests && child.processId() > 0)
                ::kill(pid_t(child.processId()), SIGKILL);
        });
        runChildToEnd(child, env);
        if (QTest::currentTestFailed())
            return;
        fx->server->disconnect(&child);

        QVERIFY(fx->syncUntilStable());
        const TreeContents local = localTree(fx->localPath);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(local.value(it.key(), "<missing>"), it.value());
        QVERIFY(!local.contains(QStringLiteral("keep.txt")));
        QVERIFY(conflictCopiesIn(local).isEmpty());
        expectTreesEqual();
    }

    // A large upload over HTTP, killed after some of its chunks: the next
    // run sends only the chunks the server lacks, and the file arrives whole.
    void largeUploadKilledMidwayResumes()
    {
        const int chunkSize = 5 * 1000 * 1000; // sent on connections of their own
        const QByteArray content = TestFiles::pseudoRandom(5 * chunkSize - 12345, 99);
        TestFiles::makeFile(fx->local(QStringLiteral("big.bin")), content);
        if (QTest::currentTestFailed())
            return;

        fx->journal->close();
        HttpFrontEnd frontEnd(fx->server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));
        QProcess child;
        QProcessEnvironment env = childEnvironment(frontEnd, *fx);
        for (const char *name : { "FERNWOLD_CHUNK_SIZE", "FERNWOLD_MIN_CHUNK_SIZE", "FERNWOLD_MAX_CHUNK_SIZE" })
            env.insert(QString::fromLatin1(name), QString::number(chunkSize));
        int chunksStored = 0;
        connect(fx->server.get(), &TestServer::requestHandled, &child, [&](const LoggedRequest &request) {
            if (request.method == "PUT" && request.path.contains(QLatin1String("/uploads/")) && request.status == 201
                && ++chunksStored == 3 && child.processId() > 0)
                ::kill(pid_t(child.processId()), SIGKILL);
        });
        runChildToEnd(child, env);
        if (QTest::currentTestFailed())
            return;
        fx->server->disconnect(&child);
        QVERIFY(!fx->remote().find(QStringLiteral("big.bin")));
        // The child may have got a further chunk through before it died.
        int stored = 0;
        for (const LoggedRequest &request : fx->server->requestLog()) {
            if (request.method == "PUT" && request.path.contains(QLatin1String("/uploads/")) && request.status == 201)
                ++stored;
        }
        QVERIFY2(stored >= 3 && stored < 5, qPrintable(QString::number(stored)));

        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        QVERIFY(fx->remote().readFile(QStringLiteral("big.bin")) == content);
        // Nothing the server held was sent again.
        QList<qint64> offsets;
        for (const LoggedRequest &request : fx->server->requestLog()) {
            if (request.method == "PUT" && request.path.contains(QLatin1String("/uploads/")))
                offsets.append(request.header("VY-Chunk-Offset").toLongLong());
        }
        QVERIFY(!offsets.isEmpty());
        QCOMPARE(offsets.first(), qint64(stored) * chunkSize);
        expectTreesEqual();
    }

    // A run killed at each step the journal records: the next run picks up
    // what the killed one left (partial downloads, renames done but not
    // recorded) and leaves no stray temporary file behind.
    void runKilledAtJournalStepResumesCleanly_data()
    {
        QTest::addColumn<QString>("step");
        for (const char *step : { "post treewalk", "download file start", "download file start2", "localRename", "upload file start" })
            QTest::newRow(step) << QString::fromUtf8(step);
    }

    void runKilledAtJournalStepResumesCleanly()
    {
        QFETCH(QString, step);
        Scripter script(*fx);
        APPLY(script, { "R+ keep.txt=k", "R+ edit.txt=v1", "L+ local-edit.txt=v1" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "R+ down/f.txt=from the server", "L+ up/g.txt=from here", "R+ edit.txt=v2 from server",
                          "L+ local-edit.txt=v2 from here", "R> keep.txt>kept.txt" });
        const TreeContents expected { { QStringLiteral("down/"), "" }, { QStringLiteral("down/f.txt"), "from the server" },
            { QStringLiteral("up/"), "" }, { QStringLiteral("up/g.txt"), "from here" }, { QStringLiteral("edit.txt"), "v2 from server" },
            { QStringLiteral("local-edit.txt"), "v2 from here" }, { QStringLiteral("kept.txt"), "k" } };

        runChildKilledAtCommit(step);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(localTree(fx->localPath), expected);
        expectTreesEqual();
    }

    // Many small downloads share their journal commits. A run killed at one
    // of them leaves files in place whose records were never committed; the
    // next run must take them for synced: no conflict copy, nothing sent
    // back, no temporary file left.
    void manySmallDownloadsKilledAtASharedCommit_data()
    {
        QTest::addColumn<QString>("step");
        // A start commit also names the temporary files of the next few
        // dozen downloads: the second comes well into the run.
        QTest::newRow("second start commit") << QStringLiteral("download file start#2");
        QTest::newRow("closing commit") << QStringLiteral("download file start2#1");
    }

    void manySmallDownloadsKilledAtASharedCommit()
    {
        QFETCH(QString, step);
        TreeContents expected { { QStringLiteral("many/"), "" } };
        for (int i = 0; i < 60; ++i) {
            const QString name = QStringLiteral("many/f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            const QByteArray content = "file " + QByteArray::number(i) + QByteArray(4000, char('a' + i % 26));
            QVERIFY(fx->remote().putFile(name, content, 1700000000));
            expected.insert(name, content);
        }

        runChildKilledAtCommit(step);
        if (QTest::currentTestFailed())
            return;

        // The kill came after files were put in place; those finished since
        // the last commit have no record yet. On a loaded machine the
        // commit timer may have caught up just before the kill, so there
        // may be none such, but never a record without its file.
        int inPlace = 0;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')) && QFileInfo::exists(fx->local(it.key())))
                ++inPlace;
        }
        int recorded = 0;
        fx->journal->getFilesBelowPath(QByteArray("many"), [&recorded](const SyncJournalFileRecord &rec) {
            if (!rec.isDirectory())
                ++recorded;
        });
        QVERIFY2(inPlace >= recorded && inPlace > 0, qPrintable(QStringLiteral("%1 files in place, %2 recorded").arg(inPlace).arg(recorded)));

        int changes = 0;
        connect(fx->server.get(), &TestServer::requestHandled, this, [&changes](const LoggedRequest &r) {
            if (r.method != "GET" && r.method != "PROPFIND")
                ++changes;
        });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(changes, 0);
        QCOMPARE(localTree(fx->localPath), expected);
        expectTreesEqual();
    }

    // Power cut during many downloads, at the moment the journal makes its
    // records durable: a checkpoint of the write-ahead log, or any commit
    // without that log (as on FAT drives). Every file the durable records
    // name must already have its directory entry on disk. The child drops
    // the entries of files whose folder was not synced yet, as a disk may;
    // a record naming such a file would make the next run take the file
    // for deleted here and delete it on the server.
    void powerCutWhenTheJournalIsMadeDurableKeepsEveryFile_data()
    {
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QString>("cutAt");
        QTest::addColumn<int>("files");
        // The log is checkpointed once it holds 1000 pages.
        QTest::newRow("write-ahead log") << QStringLiteral("WAL") << QStringLiteral("Checkpointing the write-ahead log") << 1500;
        // A commit holds the records of the files put in place before it;
        // the first one after a download may hold none yet.
        QTest::newRow("rollback journal") << QStringLiteral("DELETE")
                                          << QStringLiteral("Transaction commit \"download file start#2") << 60;
    }

    void powerCutWhenTheJournalIsMadeDurableKeepsEveryFile()
    {
        QFETCH(QString, journalMode);
        QFETCH(QString, cutAt);
        QFETCH(int, files);
        TreeContents expected { { QStringLiteral("many/"), "" } };
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("many/f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
            const QByteArray content = "file " + QByteArray::number(i) + QByteArray(2000, char('a' + i % 26));
            QVERIFY(fx->remote().putFile(name, content, 1700000000));
            expected.insert(name, content);
        }

        fx->journal->close();
        HttpFrontEnd frontEnd(fx->server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));
        QProcess child;
        QProcessEnvironment env = childEnvironment(frontEnd, *fx);
        env.insert(QStringLiteral("BRENNOVA_ENGINE_CHILD_POWER_CUT"), cutAt);
        env.insert(QStringLiteral("FERNWOLD_SQLITE_JOURNAL_MODE"), journalMode);
        runChildToEnd(child, env);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, "the run ended before the journal was made durable after a download");

        // No record without its file.
        QStringList recordedButMissing;
        fx->journal->getFilesBelowPath(QByteArray("many"), [&](const SyncJournalFileRecord &rec) {
            if (!rec.isDirectory() && !QFileInfo::exists(fx->local(rec.path())))
                recordedButMissing.append(rec.path());
        });
        QVERIFY2(recordedButMissing.isEmpty(), qPrintable(recordedButMissing.join(QStringLiteral(", "))));

        int removals = 0;
        connect(fx->server.get(), &TestServer::requestHandled, this, [&removals](const LoggedRequest &r) {
            if (r.method == "DELETE")
                ++removals;
        });
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(removals, 0);
        QCOMPARE(localTree(fx->localPath), expected);
        expectTreesEqual();
    }

    // Another program moves the whole sync folder away after discovery and
    // puts a copy of it, the same names inside, at its path. The run goes
    // on in the folder it listed, now at its new place: what the server
    // changed lands there, or the item says the folder changed; the folder
    // at the path, which the run never looked at, is left byte for byte.
    void rootSwappedAfterDiscoveryIsNotChangedAtItsPath_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("at"); // where the item ends up; empty: at the item's path
        QTest::addColumn<QString>("held"); // what is there in the folder held afterwards

        QTest::newRow("download of a new file")
            << list({ "R+ d/x.txt=x" }) << list({ "R+ d/new.txt=from the server" }) << QStringLiteral("d/new.txt")
            << QString() << QStringLiteral("from the server");
        QTest::newRow("download over an existing file")
            << list({ "R+ d/x.txt=x" }) << list({ "R+ d/x.txt=edited on the server" }) << QStringLiteral("d/x.txt")
            << QString() << QStringLiteral("edited on the server");
        QTest::newRow("download at the top") << list({ "R+ d/x.txt=x" }) << list({ "R+ top.txt=t" }) << QStringLiteral("top.txt")
                                             << QString() << QStringLiteral("t");
        QTest::newRow("local delete") << list({ "R+ d/x.txt=x", "R+ d/y.txt=y" }) << list({ "R- d/x.txt" })
                                      << QStringLiteral("d/x.txt") << QString() << QStringLiteral("<gone>");
        QTest::newRow("local delete of a folder") << list({ "R+ d/sub/x.txt=x", "R+ d/y.txt=y" }) << list({ "R- d/sub" })
                                                  << QStringLiteral("d/sub") << QString() << QStringLiteral("<gone>");
        QTest::newRow("local move") << list({ "R+ d/x.txt=x" }) << list({ "R> d/x.txt>d/moved.txt" })
                                    << QStringLiteral("d/x.txt") << QStringLiteral("d/moved.txt") << QStringLiteral("x");
        QTest::newRow("local folder creation") << list({ "R+ d/x.txt=x" }) << list({ "Rd d/new" }) << QStringLiteral("d/new")
                                               << QString() << QStringLiteral("<folder>");
    }

    void rootSwappedAfterDiscoveryIsNotChangedAtItsPath()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, item);
        QFETCH(QString, at);
        QFETCH(QString, held);

        Scripter script(*fx);
        APPLY(script, before);
        QVERIFY(fx->syncUntilStable());
        APPLY(script, change);

        QTemporaryDir elsewhere;
        const QString root = fx->localDir.path();
        const QString movedTo = elsewhere.path() + QStringLiteral("/moved");
        const QString copy = elsewhere.path() + QStringLiteral("/copy");
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-a"), root, copy }), 0);
        bool swapped = false;
        QMap<QString, QString> atPathBefore;
        auto atPropagation = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, fx->engine.get(), [&](SyncFileItemVector &) {
            QVERIFY(QDir().rename(root, movedTo));
            QVERIFY(QDir().rename(copy, root));
            atPathBefore = TestFiles::entriesBelow(root);
            swapped = true;
        });
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        disconnect(atPropagation);
        QVERIFY(swapped);
        QCOMPARE(TestFiles::entriesBelow(root), atPathBefore);

        const auto done = std::find_if(completed.cbegin(), completed.cend(),
            [&item](const QList<QVariant> &args) { return args.first().value<SyncFileItemPtr>()->_file == item; });
        QVERIFY2(done != completed.cend(), qPrintable(item));
        const auto completedItem = done->first().value<SyncFileItemPtr>();
        const QString there = movedTo + QLatin1Char('/') + (at.isEmpty() ? item : at);
        const QFileInfo info(there);
        const QString found = !info.exists() ? QStringLiteral("<gone>")
            : info.isDir()                   ? QStringLiteral("<folder>")
                                             : QString::fromUtf8(readFile(there));
        // A file written by its name (a download's temporary file) is
        // refused instead; the error names it, in the folder at the path.
        if (completedItem->_status == SyncFileItem::Success)
            QCOMPARE(found, held);
        else
            QVERIFY2(completedItem->_errorString.startsWith(LocalTree::folderChangedError(root).section(root, 0, 0) + root + QLatin1Char('/')),
                qPrintable(completedItem->_errorString));
    }

    // Another program moves the synced folder d away and links it back
    // where it was, to outside the sync folder or to where it went inside
    // it (a relative link to e): between discovery and propagation, or
    // while the item's download is under way. No change of the run reaches
    // the folder the link leads to, the item (when the job has one) says
    // why, and the next run takes the tree as it now is, deleting nothing
    // on the server.
    void folderSwappedForALinkAfterDiscoveryIsNotFollowed_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("duringDownload");
        QTest::addColumn<int>("job");
        QTest::addColumn<QString>("error"); // the item's; empty: the folder changed
        QTest::addColumn<QString>("at"); // swapped as the run touches this; empty: before propagation
        QTest::addColumn<bool>("inside");

        const struct
        {
            const char *name;
            QStringList before;
            QStringList change;
            const char *item;
            bool duringDownload;
            SwapJob job = SwapJob::None;
            const char *error = nullptr;
            const char *at = nullptr;
        } rows[] = {
            { "download of a new file", list({ "R+ d/x.txt=x" }), list({ "R+ d/new.txt=from the server" }), "d/new.txt", false },
            { "download over an existing file", list({ "R+ d/x.txt=x" }), list({ "R+ d/x.txt=edited on the server" }), "d/x.txt",
                false },
            { "temporary file of a download", list({ "R+ d/x.txt=x" }), list({ "R+ d/new.txt=from the server" }), "d/new.txt",
                true },
            { "temporary file of a download over a file", list({ "R+ d/x.txt=x" }), list({ "R+ d/x.txt=edited on the server" }),
                "d/x.txt", true },
            { "temporary file of a download in a conflict", list({ "R+ d/x.txt=x" }),
                list({ "L+ d/x.txt=edited here", "R+ d/x.txt=edited on the server" }), "d/x.txt", true },
            { "local delete", list({ "R+ d/x.txt=x", "R+ d/y.txt=y" }), list({ "R- d/x.txt" }), "d/x.txt", false },
            { "local delete of a folder", list({ "R+ d/sub/x.txt=x", "R+ d/y.txt=y" }), list({ "R- d/sub" }), "d/sub", false },
            { "local folder creation", list({ "R+ d/x.txt=x" }), list({ "Rd d/new" }), "d/new", false },
            { "local move", list({ "R+ d/x.txt=x" }), list({ "R> d/x.txt>d/moved.txt" }), "d/x.txt", false },
            { "conflict copy", list({ "R+ d/x.txt=x" }), list({ "L+ d/thing=made here", "Rd d/thing", "R+ d/thing/a.txt=a" }),
                "d/thing", false },
            { "move to the trash", list({ "R+ d/x.txt=x", "R+ d/y.txt=y" }), list({ "R- d/x.txt" }), "d/x.txt", false, SwapJob::Trash,
                nullptr, "d/x.txt" },
            { "removal of a stale temporary file", list({ "R+ d/x.txt=x" }), list({ "R+ top.txt=t" }), "", false,
                SwapJob::StaleTemporary },
            // A recall file at the top asks for a copy of d/x.txt beside it.
            { "recall copy", list({ "R+ d/x.txt=x" }), list({ "R+ .sys.admin#recall#=d/x.txt" }), "", false },
            { "rename before a bulk upload", list({ "R+ d/x.txt=x" }), list({ "L+ d/up.txt=new here" }), "d/up.txt", false,
                SwapJob::RenameBeforeBulkUpload, "File contains trailing spaces and couldn't be renamed", "d/up.txt" },
            { "rename before an upload", list({ "R+ d/x.txt=x" }), list({ "L+ d/up.txt=new here" }), "d/up.txt", false,
                SwapJob::RenameBeforeUpload, nullptr, "d/up.txt" },
        };
        for (const auto &row : rows) {
            for (const bool inside : { false, true }) {
                QTest::addRow("%s, %s", row.name, inside ? "link to e" : "link outside")
                    << row.before << row.change << QString::fromLatin1(row.item) << row.duringDownload << int(row.job)
                    << QString::fromLatin1(row.error ? row.error : "") << QString::fromLatin1(row.at ? row.at : "") << inside;
            }
        }
    }

    void folderSwappedForALinkAfterDiscoveryIsNotFollowed()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, item);
        QFETCH(bool, duringDownload);
        QFETCH(int, job);
        QFETCH(QString, error);
        QFETCH(QString, at);
        QFETCH(bool, inside);

        QTemporaryDir trash;
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const auto restoreDataHome = qScopeGuard([&dataHome] { qputenv("XDG_DATA_HOME", dataHome); });
        SyncOptions options = fx->engine->syncOptions();
        if (SwapJob(job) == SwapJob::Trash) {
            options._moveFilesToTrash = true;
            qputenv("XDG_DATA_HOME", QFile::encodeName(trash.path()));
        } else if (SwapJob(job) == SwapJob::RenameBeforeUpload) {
            // Small files go up in a request of their own, not in a bulk one.
            options._minChunkSize = 1;
            options.verifyChunkSizes();
        }
        fx->engine->setSyncOptions(options);

        Scripter script(*fx);
        APPLY(script, before);
        QVERIFY(fx->syncUntilStable());
        APPLY(script, change);
        const QString d = fx->local(QStringLiteral("d"));
        if (SwapJob(job) == SwapJob::StaleTemporary) {
            writeFile(d + QStringLiteral("/.gone.txt.~5ab1e"), "half a download", baseMtime);
            SyncJournalDb::DownloadInfo stale;
            stale._tmpfile = QStringLiteral("d/.gone.txt.~5ab1e");
            stale._etag = "gone";
            stale._valid = true;
            fx->journal->setDownloadInfo(QStringLiteral("d/gone.txt"), stale);
        }

        QTemporaryDir outside;
        const QString movedTo = inside ? fx->local(QStringLiteral("e")) : outside.path() + QStringLiteral("/d");
        // What d holds before the run; a download's own temporary file
        // comes and goes, and with it the folder's time.
        auto dBefore = TestFiles::entriesBelow(d);
        if (duringDownload)
            dBefore.remove(QStringLiteral("."));
        bool swapped = false;
        const auto swap = [&]() {
            QVERIFY(QDir().rename(d, movedTo));
            QVERIFY(QFile::link(inside ? QStringLiteral("e") : movedTo, d));
            swapped = true;
        };
        QMetaObject::Connection atPropagation;
        QTimer whileHeld;
        const QRegularExpression download(QStringLiteral("/") + QRegularExpression::escape(item) + QStringLiteral("$"));
        if (duringDownload) {
            // The download's request waits at the server, its temporary file
            // made, until the folder is swapped.
            FaultRule held;
            held.method = "GET";
            held.path = download;
            held.transport.hold = true;
            held.times = 1;
            fx->server->addFault(held);
            connect(&whileHeld, &QTimer::timeout, this, [&]() {
                if (!swapped && fx->server->heldCount(download) > 0) {
                    swap();
                    fx->server->releaseHeld(download);
                }
            });
            whileHeld.start(5);
        } else {
            atPropagation = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, fx->engine.get(), [&](SyncFileItemVector &items) {
                if (SwapJob(job) == SwapJob::RenameBeforeBulkUpload || SwapJob(job) == SwapJob::RenameBeforeUpload) {
                    for (const auto &it : items) {
                        if (it->_file == item)
                            it->_renameTarget = QStringLiteral("d/up-renamed.txt");
                    }
                }
                if (at.isEmpty())
                    swap();
            });
        }
        // The job's own checks before the change pass; the change itself
        // meets the swapped folder.
        QMetaObject::Connection atTouch;
        QMetaObject::Connection atStart = connect(fx->engine.get(), &SyncEngine::started, this, [&]() {
            if (at.isEmpty())
                return;
            atTouch = connect(fx->engine->getPropagator().data(), &FernwoldPropagator::touchedFile, this, [&](const QString &path) {
                if (!swapped && path == fx->local(at))
                    swap();
            });
        });
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        disconnect(atPropagation);
        disconnect(atStart);
        disconnect(atTouch);
        whileHeld.stop();
        QVERIFY(swapped);
        auto movedAfter = TestFiles::entriesBelow(movedTo);
        if (duringDownload)
            movedAfter.remove(QStringLiteral("."));
        QCOMPARE(movedAfter, dBefore);

        if (!item.isEmpty()) {
            const auto done = std::find_if(completed.cbegin(), completed.cend(),
                [&item](const QList<QVariant> &args) { return args.first().value<SyncFileItemPtr>()->_file == item; });
            QVERIFY2(done != completed.cend(), qPrintable(item));
            const auto completedItem = done->first().value<SyncFileItemPtr>();
            QVERIFY2(completedItem->_status != SyncFileItem::Success && completedItem->_status != SyncFileItem::Conflict,
                qPrintable(completedItem->_errorString));
            QVERIFY2(completedItem->_errorString.contains(error.isEmpty() ? LocalTree::folderChangedError(d) : error, Qt::CaseSensitive),
                qPrintable(completedItem->_errorString));
        }

        // The next run finds a link where the folder was, and leaves both
        // it and the folder it leads to alone; nothing on the server goes.
        const TreeContents serverBefore = serverTree(fx->remote());
        fx->sync();
        movedAfter = TestFiles::entriesBelow(movedTo);
        if (duringDownload)
            movedAfter.remove(QStringLiteral("."));
        QCOMPARE(movedAfter, dBefore);
        QVERIFY(QFileInfo(d).isSymLink());
        const TreeContents serverAfter = serverTree(fx->remote());
        for (auto it = serverBefore.cbegin(); it != serverBefore.cend(); ++it)
            QVERIFY2(serverAfter.value(it.key()) == it.value(), qPrintable(it.key()));
        if (!inside)
            QCOMPARE(serverAfter, serverBefore);
    }

    // The server removed folder d. As the run empties it, after its
    // removal looked at every entry, another program saves a file into
    // d/p, or moves d/p away and renames a folder of its own to d/p. What
    // it put there stays, with the folders above it; the run says so and
    // asks for another, which uploads it.
    void savedIntoAFolderAsTheServersRemovalEmptiesItGoesUp_data()
    {
        QTest::addColumn<QString>("listed"); // met as the removal lists it
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("said");
        QTest::newRow("file saved into a removed folder")
            << QStringLiteral("d/p") << QStringLiteral("d/p/new.txt") << QStringLiteral("was added locally after its folder was removed");
        QTest::newRow("folder put in place of a removed one")
            << QStringLiteral("d") << QStringLiteral("d/p/keep.txt") << QStringLiteral("was changed locally after it was removed");
    }

    void savedIntoAFolderAsTheServersRemovalEmptiesItGoesUp()
    {
        QFETCH(QString, listed);
        QFETCH(QString, kept);
        QFETCH(QString, said);
        Scripter script(*fx);
        APPLY(script, list({ "R+ d/a.txt=a", "R+ d/p/f.txt=f", "R+ d/q/h.txt=h" }));
        QVERIFY(fx->syncUntilStable());
        APPLY(script, list({ "R- d" }));

        QTemporaryDir elsewhere;
        const QString p = fx->local(QStringLiteral("d/p"));
        const auto meddle = [&]() {
            if (listed == QLatin1String("d/p")) {
                writeFile(fx->local(kept), "saved meanwhile", baseMtime);
                return;
            }
            QVERIFY(QDir().rename(p, elsewhere.path() + QStringLiteral("/p")));
            writeFile(elsewhere.path() + QStringLiteral("/own/keep.txt"), "saved meanwhile", baseMtime);
            QVERIFY(QDir().rename(elsewhere.path() + QStringLiteral("/own"), p));
        };
        // The removal lists each folder twice from then on: once to look at
        // its entries, once to remove them.
        const QByteArray listedPath = QFile::encodeName(fx->local(listed));
        auto arm = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, this,
            [&](SyncFileItemVector &) { ReaddirFault::atListing(listedPath, 2, meddle); });
        const auto disarm = qScopeGuard([] { ReaddirFault::atListing(QByteArray(), 0, nullptr); });
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        disconnect(arm);

        QCOMPARE(readFile(fx->local(kept)), QByteArray("saved meanwhile"));
        const auto done = std::find_if(completed.cbegin(), completed.cend(),
            [](const QList<QVariant> &args) { return args.first().value<SyncFileItemPtr>()->_file == QLatin1String("d"); });
        QVERIFY(done != completed.cend());
        const auto item = done->first().value<SyncFileItemPtr>();
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY2(item->_errorString.contains(said), qPrintable(item->_errorString));
        QVERIFY(fx->engine->isAnotherSyncNeeded() != SyncEngine::NoFollowUp);

        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(kept), QByteArray("saved meanwhile"));
        QVERIFY(!fx->remote().find(QStringLiteral("d/a.txt")));
        QVERIFY(!fx->remote().find(QStringLiteral("d/q")));
        expectTreesEqual();
    }

    // What a run sends to the server that changes it; a run that went
    // wrong shows here.
    static QStringList changingRequests(const QVector<LoggedRequest> &log)
    {
        QStringList out;
        for (const auto &r : log) {
            if (r.method != "PROPFIND" && r.method != "GET" && r.method != "HEAD" && r.method != "REPORT")
                out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
        }
        return out;
    }

    // A folder is read for discovery only when it is still the folder its
    // parent's listing saw: another program swapping it between the two
    // listings (for a link out of the tree, a link to another folder of the
    // tree, or another folder) fails the run, and nothing below it is taken
    // as deleted, new or moved.
    void folderSwappedBeforeItsListingIsNotRead_data()
    {
        QTest::addColumn<QString>("swap");
        QTest::newRow("link to an outside folder") << QStringLiteral("outside");
        QTest::newRow("relative link to a folder of the tree") << QStringLiteral("inside");
        QTest::newRow("another folder") << QStringLiteral("folder");
        QTest::newRow("file") << QStringLiteral("file");
    }

    void folderSwappedBeforeItsListingIsNotRead()
    {
        QFETCH(QString, swap);

        Scripter script(*fx);
        APPLY(script, { "L+ d/a.txt=a", "L+ d/b.txt=b", "L+ e/e.txt=e", "L+ top.txt=t" });
        QVERIFY(fx->syncUntilStable());
        // A change on each side, so that the run has something to do.
        APPLY(script, { "L+ top.txt=changed here", "R+ e/new.txt=from the server" });
        const TreeContents serverBefore = serverTree(fx->remote());

        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        writeFile(outside.path() + QStringLiteral("/other/secret.txt"), "not to be sent anywhere", baseMtime);
        const QString movedOut = outside.path() + QStringLiteral("/d");
        const auto outsideBefore = [&] {
            auto entries = TestFiles::entriesBelow(outside.path());
            return entries;
        };
        QMap<QString, QString> outsideAtSwap;

        // The root's answer waits: its local listing is done by then, and
        // the listing of d follows the answer.
        fx->server->clearRequestLog();
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        QSignalSpy errors(fx->engine.get(), &SyncEngine::syncError);
        const QString d = fx->local(QStringLiteral("d"));
        syncSwappingDuringListing(QString(), [&] {
            QVERIFY(QDir().rename(d, movedOut));
            if (swap == QLatin1String("outside")) {
                QVERIFY(QFile::link(outside.path() + QStringLiteral("/other"), d));
            } else if (swap == QLatin1String("inside")) {
                QCOMPARE(::symlink("e", QFile::encodeName(d).constData()), 0);
            } else if (swap == QLatin1String("folder")) {
                writeFile(d + QStringLiteral("/secret.txt"), "made by another program", baseMtime);
            } else {
                writeFile(d, "a file now", baseMtime);
            }
            outsideAtSwap = outsideBefore();
        });
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!errors.isEmpty());
        const QString error = errors.last().first().toString();
        QVERIFY2(error.contains(LocalTree::folderChangedError(d)), qPrintable(error));
        QCOMPARE(changingRequests(fx->server->requestLog()), QStringList());
        QCOMPARE(serverTree(fx->remote()), serverBefore);
        QCOMPARE(TestFiles::entriesBelow(outside.path()), outsideAtSwap);

        // Put back, the folder syncs as before: nothing of it was lost.
        if (QFileInfo(d).isDir() && !QFileInfo(d).isSymLink())
            QVERIFY(QDir(d).removeRecursively());
        else
            QVERIFY(QFile::remove(d));
        QVERIFY(QDir().rename(movedOut, d));
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("d/a.txt")), QByteArray("a"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("d/b.txt")), QByteArray("b"));
        QVERIFY(!fx->remote().find(QStringLiteral("d/secret.txt")));
        QVERIFY(!fx->remote().find(QStringLiteral("d/e.txt")));
        expectTreesEqual();
    }

    // A folder removed here leaves the server in the same run unless a
    // failure concerns it: a file elsewhere written again while it went up
    // (a log) is retried and holds nothing back; a file moved out of the
    // folder that did not reach its new place on the server keeps the
    // folder there, or its removal would take the file along.
    void removalWaitsOnlyForFailuresThatConcernIt_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("fault"); // refused on the server in the first run
        QTest::addColumn<bool>("removedAtOnce");
        QTest::addColumn<QString>("movedTo"); // where gone/a.txt ends up; empty: removed with the folder
        QTest::newRow("log written during the run")
            << list({ "L- gone" }) << QString() << true << QString();
        QTest::newRow("file moved out next to the log")
            << list({ "L> gone/a.txt>logs/a.txt", "L- gone" }) << QString() << true << QStringLiteral("logs/a.txt");
        QTest::newRow("move out refused")
            << list({ "L> gone/a.txt>kept/a.txt", "L- gone" }) << QStringLiteral("MOVE .*/gone/a\\.txt$ status=500")
            << false << QStringLiteral("kept/a.txt");
        QTest::newRow("folder moved into not made")
            << list({ "L> gone/a.txt>new/a.txt", "L- gone" }) << QStringLiteral("MKCOL .*/new$ status=500")
            << false << QStringLiteral("new/a.txt");
        QTest::newRow("folder made next to the log refused")
            << list({ "L> gone/a.txt>logs/deep/a.txt", "L- gone" }) << QStringLiteral("MKCOL .*/logs/deep$ status=500")
            << false << QStringLiteral("logs/deep/a.txt");
    }

    void removalWaitsOnlyForFailuresThatConcernIt()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, fault);
        QFETCH(bool, removedAtOnce);
        QFETCH(QString, movedTo);

        Scripter script(*fx);
        APPLY(script, { "L+ logs/app.log=started", "L+ gone/a.txt=a", "L+ gone/b.txt=b", "L+ gone/sub/c.txt=c" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L+ logs/app.log=started, line 1" });
        script.apply(change);
        if (QTest::currentTestFailed())
            return;
        if (!fault.isEmpty()) {
            FaultRule rule;
            QString error;
            QVERIFY2(FaultRule::parse(fault, &rule, &error), qPrintable(error));
            fx->server->addFault(rule);
        }
        // The log is written again after discovery read it.
        const QString log = fx->local(QStringLiteral("logs/app.log"));
        const auto writer = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, fx->engine.get(),
            [&](SyncFileItemVector &) { writeFile(log, "started, line 1, line 2"); });
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        QVERIFY(!fx->sync());
        disconnect(writer);

        const auto logItem = std::find_if(completed.cbegin(), completed.cend(), [](const QList<QVariant> &args) {
            return args.first().value<SyncFileItemPtr>()->_file == QLatin1String("logs/app.log");
        });
        QVERIFY(logItem != completed.cend());
        QCOMPARE(logItem->first().value<SyncFileItemPtr>()->_status, SyncFileItem::SoftError);
        QCOMPARE(!fx->remote().find(QStringLiteral("gone")), removedAtOnce);
        // Nothing moved out is lost on the server meanwhile.
        if (!movedTo.isEmpty()) {
            QVERIFY(fx->remote().find(QStringLiteral("gone/a.txt")) || fx->remote().find(movedTo));
            QCOMPARE(fx->remote().readFile(fx->remote().find(movedTo) ? movedTo : QStringLiteral("gone/a.txt")), QByteArray("a"));
        }

        // Once the server takes it, the rest follows.
        fx->server->clearFaults();
        fx->journal->wipeErrorBlacklist();
        QVERIFY(fx->syncUntilStable());
        QVERIFY(!fx->remote().find(QStringLiteral("gone")));
        if (!movedTo.isEmpty())
            QCOMPARE(fx->remote().readFile(movedTo), QByteArray("a"));
        QCOMPARE(fx->remote().readFile(QStringLiteral("logs/app.log")), QByteArray("started, line 1, line 2"));
        expectTreesEqual();
    }

    // A move out of a folder removed here that the server refused waits for
    // its retry time; until it is due the runs skip it, and the folder's
    // removal waits with it: removed first, the folder would take the file
    // along on the server, which then comes back as another file (new id,
    // its versions and shares gone). Once the move is due it goes through,
    // and the removal after it.
    void removalWaitsForAMoveHeldByItsRetryTime_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("fault"); // refused once on the server
        QTest::addColumn<QString>("refused"); // the item the server refused
        QTest::addColumn<QString>("from"); // on the server until the move went through
        QTest::addColumn<QString>("to");
        QTest::newRow("file moved into a folder kept")
            << list({ "L> gone/a.txt>kept/a.txt", "L- gone" }) << QStringLiteral("MOVE .*/gone/a\\.txt$ status=500 times=1")
            << QStringLiteral("gone/a.txt") << QStringLiteral("gone/a.txt") << QStringLiteral("kept/a.txt");
        QTest::newRow("file moved into a folder made here")
            << list({ "L> gone/a.txt>made/a.txt", "L- gone" }) << QStringLiteral("MOVE .*/gone/a\\.txt$ status=500 times=1")
            << QStringLiteral("gone/a.txt") << QStringLiteral("gone/a.txt") << QStringLiteral("made/a.txt");
        QTest::newRow("folder moved into a folder kept")
            << list({ "L> gone/sub>kept/sub", "L- gone" }) << QStringLiteral("MOVE .*/gone/sub$ status=500 times=1")
            << QStringLiteral("gone/sub") << QStringLiteral("gone/sub/c.txt") << QStringLiteral("kept/sub/c.txt");
        QTest::newRow("file moved two levels out")
            << list({ "L> gone/sub/c.txt>kept/c.txt", "L- gone" }) << QStringLiteral("MOVE .*/gone/sub/c\\.txt$ status=500 times=1")
            << QStringLiteral("gone/sub/c.txt") << QStringLiteral("gone/sub/c.txt") << QStringLiteral("kept/c.txt");
    }

    void removalWaitsForAMoveHeldByItsRetryTime()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, fault);
        QFETCH(QString, refused);
        QFETCH(QString, from);
        QFETCH(QString, to);

        Scripter script(*fx);
        APPLY(script, { "L+ kept/x.txt=x", "L+ gone/a.txt=a", "L+ gone/b.txt=b", "L+ gone/sub/c.txt=c" });
        QVERIFY(fx->syncUntilStable());
        const quint64 fileId = fx->remote().find(from)->id;
        const QByteArray content = fx->remote().readFile(from);
        script.apply(change);
        if (QTest::currentTestFailed())
            return;
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(fault, &rule, &error), qPrintable(error));
        fx->server->addFault(rule);

        QVERIFY(!fx->sync());
        QVERIFY(fx->remote().find(from));
        QVERIFY(!fx->remote().find(to));

        // Runs before the retry time: the move is skipped, and so is the
        // removal.
        for (int run = 0; run < 2; ++run) {
            fx->server->clearRequestLog();
            fx->sync();
            QVERIFY2(fx->remote().find(from), qPrintable(changingRequests(fx->server->requestLog()).join(QLatin1Char('\n'))));
            QCOMPARE(fx->remote().readFile(from), content);
            QVERIFY(!fx->remote().find(to));
        }

        // The retry falls due.
        auto entry = fx->journal->errorBlacklistEntry(refused);
        QVERIFY2(entry.isValid(), qPrintable(refused));
        entry._lastTryTime -= entry._ignoreDuration + 1;
        fx->journal->setErrorBlacklistEntry(entry);
        fx->server->clearRequestLog();
        QVERIFY(fx->syncUntilStable());
        QVERIFY(!fx->remote().find(QStringLiteral("gone")));
        QCOMPARE(fx->remote().readFile(to), content);
        QCOMPARE(fx->remote().find(to)->id, fileId);
        // The move went first, then the removal.
        const QStringList requests = changingRequests(fx->server->requestLog());
        const auto moveAt = std::find_if(requests.cbegin(), requests.cend(), [](const QString &r) { return r.startsWith(QLatin1String("MOVE ")); });
        const auto removalAt = std::find_if(requests.cbegin(), requests.cend(), [](const QString &r) { return r.startsWith(QLatin1String("DELETE ")); });
        QVERIFY2(moveAt != requests.cend() && removalAt != requests.cend() && moveAt < removalAt, qPrintable(requests.join(QLatin1Char('\n'))));
        expectTreesEqual();
    }

    // An upload sends the file discovery saw or nothing: one whose folder
    // became a link out of the tree, or that another file took the place
    // of, fails softly and the next run looks again.
    void fileSwappedBeforeItsUploadIsNotSent_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<QString>("swap");
        QTest::addColumn<QString>("error");
        const QString folderChanged = QStringLiteral("folder");
        const QString fileChanged = QStringLiteral("Local file changed during sync.");
        QTest::newRow("bulk, folder made a link") << true << QStringLiteral("folder") << folderChanged;
        QTest::newRow("single, folder made a link") << false << QStringLiteral("folder") << folderChanged;
        QTest::newRow("bulk, another file in its place") << true << QStringLiteral("file") << fileChanged;
        QTest::newRow("single, another file in its place") << false << QStringLiteral("file") << fileChanged;
    }

    void fileSwappedBeforeItsUploadIsNotSent()
    {
        QFETCH(bool, bulk);
        QFETCH(QString, swap);
        QFETCH(QString, error);

        if (!bulk) {
            QVariantMap caps = capabilitiesOf(*fx->server);
            QVariantMap dav = caps.value(QStringLiteral("dav")).toMap();
            dav.remove(QStringLiteral("bulkupload"));
            caps.insert(QStringLiteral("dav"), dav);
            fx->account->setCapabilities(caps);
        }
        Scripter script(*fx);
        APPLY(script, { "L+ d/x.txt=x" });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "L+ d/new.txt=what discovery saw" });
        // Of the same time as the file discovery saw: only its other size
        // and content tell them apart.
        const qint64 seenMtime = QFileInfo(fx->local(QStringLiteral("d/new.txt"))).lastModified().toSecsSinceEpoch();

        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QByteArray outsideContent = "the outside namesake, longer and different";
        writeFile(outside.path() + QStringLiteral("/other/new.txt"), outsideContent, seenMtime);
        const QString d = fx->local(QStringLiteral("d"));
        const QString movedOut = outside.path() + QStringLiteral("/d");
        QMap<QString, QString> outsideAtSwap;
        const auto swapper = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, fx->engine.get(), [&](SyncFileItemVector &) {
            if (swap == QLatin1String("folder")) {
                QVERIFY(QDir().rename(d, movedOut));
                QVERIFY(QFile::link(outside.path() + QStringLiteral("/other"), d));
            } else {
                QVERIFY(QFile::remove(d + QStringLiteral("/new.txt")));
                writeFile(d + QStringLiteral("/new.txt"), outsideContent, seenMtime);
            }
            outsideAtSwap = TestFiles::entriesBelow(outside.path());
        });
        fx->server->clearRequestLog();
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        disconnect(swapper);

        QVERIFY(!fx->remote().find(QStringLiteral("d/new.txt")));
        for (const auto &r : fx->server->requestLog())
            QVERIFY2(!r.body.contains(outsideContent), qPrintable(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        QCOMPARE(TestFiles::entriesBelow(outside.path()), outsideAtSwap);

        const auto done = std::find_if(completed.cbegin(), completed.cend(), [](const QList<QVariant> &args) {
            return args.first().value<SyncFileItemPtr>()->_file == QLatin1String("d/new.txt");
        });
        QVERIFY(done != completed.cend());
        const auto item = done->first().value<SyncFileItemPtr>();
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        const QString expected = error == QLatin1String("folder") ? LocalTree::folderChangedError(d) : error;
        QVERIFY2(item->_errorString.contains(expected), qPrintable(item->_errorString));
    }

    // A file in the place of a synced one, with its size and time, is
    // compared by content; the content read is the one in the tree. A
    // folder above it swapped, between its listing and the compare, for a
    // link to a folder holding a file of the recorded content must not make
    // the file pass for unchanged: it goes up, and the upload refuses to
    // read through the link. Put back, the file reaches the server. The
    // same holds for the compare that spares the upload of a mail file
    // written anew with the same bytes.
    void otherFileInPlaceIsComparedInsideTheTree_data()
    {
        QTest::addColumn<bool>("inside");
        QTest::addColumn<bool>("mail"); // a mail file written anew in place, same size, which a matching checksum spares
        QTest::newRow("link to an outside folder") << false << false;
        QTest::newRow("relative link to a folder of the tree") << true << false;
        QTest::newRow("mail file, link to an outside folder") << false << true;
    }

    void otherFileInPlaceIsComparedInsideTheTree()
    {
        QFETCH(bool, inside);
        QFETCH(bool, mail);
        const QString name = mail ? QStringLiteral("x.eml") : QStringLiteral("x.txt");

        const QByteArray recorded("server version");
        const QByteArray kept("kept version!!");
        QCOMPARE(kept.size(), recorded.size());
        const qint64 mtime = baseMtime + 500;
        Scripter script(*fx);
        APPLY(script, { QStringLiteral("R+ d/%1=%2@%3").arg(name, QString::fromUtf8(recorded)).arg(mtime),
                          QStringLiteral("R+ d/other.txt=o"), QStringLiteral("R+ e/%1=%2@%3").arg(name, QString::fromUtf8(recorded)).arg(mtime) });
        QVERIFY(fx->syncUntilStable());
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("d/") + name, &record));
        QVERIFY(!record._checksumHeader.isEmpty());

        const QString d = fx->local(QStringLiteral("d"));
        if (mail) {
            // Written anew in place with the same size, saved now.
            writeFile(d + QLatin1Char('/') + name, kept);
        } else {
            // The kept version put onto the file, as the resolve dialog does.
            writeFile(d + QStringLiteral("/x.tmp"), kept, mtime);
            QCOMPARE(::rename(QFile::encodeName(d + QStringLiteral("/x.tmp")).constData(),
                         QFile::encodeName(d + QLatin1Char('/') + name).constData()),
                0);
        }
        // A server change in d, so that d is listed on the server too.
        APPLY(script, { "R+ d/other.txt=changed on the server" });

        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        writeFile(outside.path() + QStringLiteral("/other/") + name, recorded, mtime);
        const QString movedOut = outside.path() + QStringLiteral("/d");

        // The server's listing of d waits: its local listing is done by then.
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        syncSwappingDuringListing(QStringLiteral("d"), [&] {
            QVERIFY(QDir().rename(d, movedOut));
            if (inside)
                QCOMPARE(::symlink("e", QFile::encodeName(d).constData()), 0);
            else
                QVERIFY(QFile::link(outside.path() + QStringLiteral("/other"), d));
        });
        if (QTest::currentTestFailed())
            return;

        const auto done = std::find_if(completed.cbegin(), completed.cend(), [&name](const QList<QVariant> &args) {
            return args.first().value<SyncFileItemPtr>()->_file == QStringLiteral("d/") + name;
        });
        QVERIFY(done != completed.cend());
        const auto item = done->first().value<SyncFileItemPtr>();
        QCOMPARE(item->_direction, SyncFileItem::Up);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY2(item->_errorString.contains(LocalTree::folderChangedError(d)), qPrintable(item->_errorString));
        QCOMPARE(fx->remote().readFile(QStringLiteral("d/") + name), recorded);

        QVERIFY(QFile::remove(d));
        QVERIFY(QDir().rename(movedOut, d));
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("d/") + name), kept);
        QCOMPARE(fx->remote().readFile(QStringLiteral("e/") + name), recorded);
        QCOMPARE(readFile(d + QLatin1Char('/') + name), kept);
    }

    // A file moved here into a folder that is swapped, between its listing
    // and the move check, for a link to a folder holding other content
    // under the new name: the check reads what is in the tree (the moved
    // file itself), so the move goes up as a move, and no removal of the
    // old name is sent for a file that never reached the server anew.
    void localMoveIsCheckedInsideTheTree()
    {
        const QByteArray content("moved content");
        Scripter script(*fx);
        APPLY(script, { QStringLiteral("R+ d/x.txt=%1").arg(QString::fromUtf8(content)), QStringLiteral("R+ e/other.txt=o") });
        QVERIFY(fx->syncUntilStable());
        SyncJournalFileRecord record;
        QVERIFY(fx->journal->getFileRecord(QStringLiteral("d/x.txt"), &record));
        QVERIFY(!record._checksumHeader.isEmpty());

        const QString e = fx->local(QStringLiteral("e"));
        QVERIFY(QDir().rename(fx->local(QStringLiteral("d/x.txt")), e + QStringLiteral("/y.txt")));
        // A server change in e, so that e is listed on the server too.
        APPLY(script, { "R+ e/other.txt=changed on the server" });

        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        writeFile(outside.path() + QStringLiteral("/other/y.txt"), QByteArray("other content"), baseMtime);
        const QString movedOut = outside.path() + QStringLiteral("/e");

        syncSwappingDuringListing(QStringLiteral("e"), [&] {
            QVERIFY(QDir().rename(e, movedOut));
            QVERIFY(QFile::link(outside.path() + QStringLiteral("/other"), e));
        });
        if (QTest::currentTestFailed())
            return;

        for (const auto &request : fx->server->requestLog())
            QVERIFY2(!(request.method == "DELETE" && request.path.endsWith(QLatin1String("/d/x.txt"))), qPrintable(request.path));
        QCOMPARE(readFile(outside.path() + QStringLiteral("/other/y.txt")), QByteArray("other content"));

        QVERIFY(QFile::remove(e));
        QVERIFY(QDir().rename(movedOut, e));
        QVERIFY(fx->syncUntilStable());
        QCOMPARE(fx->remote().readFile(QStringLiteral("e/y.txt")), content);
        QVERIFY(!fx->remote().find(QStringLiteral("d/x.txt")));
        QCOMPARE(readFile(e + QStringLiteral("/y.txt")), content);
    }

    // A download replaces only the file discovery saw. Another file put
    // onto the name while the download runs (the resolve dialog's "keep
    // the local version" renames the conflict copy there) may well have the
    // same size and time: it is kept, and the next run carries it over as a
    // change of its own.
    void downloadKeepsAFilePutInPlaceMeanwhile_data()
    {
        QTest::addColumn<QByteArray>("putInPlace");
        QTest::newRow("another file, same size and time") << QByteArray("kept here");
        QTest::newRow("another file, other size") << QByteArray("kept here, longer");
    }

    void downloadKeepsAFilePutInPlaceMeanwhile()
    {
        QFETCH(QByteArray, putInPlace);

        const qint64 mtime = baseMtime + 500;
        Scripter script(*fx);
        APPLY(script, { QStringLiteral("R+ x.txt=synced v1@%1").arg(mtime) });
        QVERIFY(fx->syncUntilStable());
        APPLY(script, { "R+ x.txt=edited on the server" });

        const QString file = fx->local(QStringLiteral("x.txt"));
        const QString other = fx->local(QStringLiteral("x.tmp"));
        const QRegularExpression download(QStringLiteral("/x\\.txt$"));
        FaultRule held;
        held.method = "GET";
        held.path = download;
        held.transport.hold = true;
        held.times = 1;
        fx->server->addFault(held);
        bool put = false;
        QTimer whileHeld;
        connect(&whileHeld, &QTimer::timeout, this, [&]() {
            if (!put && fx->server->heldCount(download) > 0) {
                writeFile(other, putInPlace, mtime);
                QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()), 0);
                put = true;
                fx->server->releaseHeld(download);
            }
        });
        whileHeld.start(5);
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        whileHeld.stop();
        QVERIFY(put);

        QCOMPARE(readFile(file), putInPlace);
        const auto done = std::find_if(completed.cbegin(), completed.cend(), [](const QList<QVariant> &args) {
            return args.first().value<SyncFileItemPtr>()->_file == QLatin1String("x.txt");
        });
        QVERIFY(done != completed.cend());
        const auto item = done->first().value<SyncFileItemPtr>();
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));

        // Changed on both sides since the last sync: both versions stay.
        QVERIFY(fx->syncUntilStable());
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.value(QStringLiteral("x.txt")), QByteArray("edited on the server"));
        const QStringList copies = conflictCopiesIn(local);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(local.value(copies.first()), putInPlace);
    }

    // Another file system is mounted on the folder m here (every rename
    // between it and the rest fails with EXDEV) and the server moves
    // entries across it. A file is copied over; a folder cannot be renamed
    // across, yet arrives whole, and nothing changed or written here in the
    // folder's old place meanwhile is lost: it goes up.
    void serverMoveOntoAnotherFileSystemHere_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("expect"); // "path=content" here, "!path" neither here nor on the server
        QTest::addColumn<QStringList>("duringRun"); // local changes made once the first run has looked

        const QStringList folder = list({ "R+ a/sub/x.txt=x", "R+ a/sub/deep/y.txt=y", "Rd m", "R+ keep.txt=keep" });
        QTest::newRow("a file") << list({ "R+ a/f.txt=f", "Rd m", "R+ keep.txt=keep" }) << list({ "R> a/f.txt>m/f.txt" })
                                << list({ "m/f.txt=f", "!a/f.txt" }) << QStringList();
        QTest::newRow("a folder") << folder << list({ "R> a/sub>m/sub" })
                                  << list({ "m/sub/x.txt=x", "m/sub/deep/y.txt=y", "!a/sub" }) << QStringList();
        QTest::newRow("a folder out of the mounted one")
            << list({ "R+ m/sub/x.txt=x", "R+ m/sub/deep/y.txt=y", "Rd a", "R+ keep.txt=keep" }) << list({ "R> m/sub>a/sub" })
            << list({ "a/sub/x.txt=x", "a/sub/deep/y.txt=y", "!m/sub" }) << QStringList();
        QTest::newRow("a folder, a file written here into its old place")
            << folder << list({ "R> a/sub>m/sub", "L+ a/sub/deep/mine.txt=mine" })
            << list({ "m/sub/x.txt=x", "m/sub/deep/y.txt=y", "a/sub/deep/mine.txt=mine", "!m/sub/deep/mine.txt" }) << QStringList();
        QTest::newRow("a folder, a file edited here in its old place")
            << folder << list({ "R> a/sub>m/sub", "L+ a/sub/x.txt=edited here" })
            << list({ "m/sub/x.txt=x", "m/sub/deep/y.txt=y", "a/sub/x.txt=edited here" }) << QStringList();
        QTest::newRow("a folder, a file edited here in its old place during the run")
            << folder << list({ "R> a/sub>m/sub" }) << list({ "m/sub/x.txt=x", "m/sub/deep/y.txt=y", "a/sub/x.txt=edited during the run" })
            << list({ "L+ a/sub/x.txt=edited during the run" });
        QTest::newRow("a folder, and a file moved into it")
            << folder << list({ "R> a/sub>m/sub", "R> keep.txt>m/sub/keep.txt" })
            << list({ "m/sub/x.txt=x", "m/sub/deep/y.txt=y", "m/sub/keep.txt=keep", "!a/sub", "!keep.txt" }) << QStringList();
    }

    void serverMoveOntoAnotherFileSystemHere()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QStringList, expect);
        QFETCH(QStringList, duringRun);

        QVERIFY(QDir().mkpath(fx->local(QStringLiteral("m"))));
        RenameFault::mountedAt(QFile::encodeName(QFileInfo(fx->local(QStringLiteral("m"))).canonicalFilePath()));
        const auto unmount = qScopeGuard([] { RenameFault::mountedAt(QByteArray()); });
        QSet<QByteArray> written;
        for (const QString &op : qAsConst(duringRun))
            written.insert(op.section(QLatin1Char('='), 1).toUtf8());
        Scripter script(*fx);
        QMetaObject::Connection atPropagation;
        const auto afterDiscovery = [&] {
            atPropagation = connect(fx->engine.get(), &SyncEngine::aboutToPropagate, fx->engine.get(), [&](SyncFileItemVector &) {
                disconnect(atPropagation);
                script.apply(duringRun);
            });
        };
        settlesAfterChange(before, change, afterDiscovery, &written);
        disconnect(atPropagation);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(RenameFault::refusals() > 0, "no rename crossed the mount point");

        const TreeContents local = localTree(fx->localPath);
        for (const QString &e : qAsConst(expect)) {
            if (e.startsWith(QLatin1Char('!'))) {
                QVERIFY2(!QFileInfo::exists(fx->local(e.mid(1))), qPrintable(e));
                QVERIFY2(!fx->remote().find(e.mid(1)), qPrintable(e));
            } else {
                const int eq = e.indexOf(QLatin1Char('='));
                QCOMPARE(local.value(e.left(eq), "<missing>"), e.mid(eq + 1).toUtf8());
            }
        }
    }

    // Another program renames the folder a download writes into while the
    // body is on its way, and may make a new folder under the old name: the
    // body lands in the renamed folder through the open file. Its hidden
    // temporary file is of no use there and goes with the run, whatever
    // the old name holds now; the next runs bring the file down once.
    void downloadWhoseFolderIsRenamedMeanwhileLeavesNoTemporaryFile_data()
    {
        QTest::addColumn<bool>("newFolderAtTheOldName");
        QTest::newRow("a new folder at the old name") << true;
        QTest::newRow("nothing at the old name") << false;
    }

    void downloadWhoseFolderIsRenamedMeanwhileLeavesNoTemporaryFile()
    {
        QFETCH(bool, newFolderAtTheOldName);

        Scripter script(*fx);
        APPLY(script, { "R+ d/x.txt=x" });
        QVERIFY(fx->syncUntilStable());
        const QByteArray body(64 * 1024, 'b');
        QVERIFY(fx->remote().putFile(QStringLiteral("d/new.txt"), body, baseMtime + 500));

        const QString d = fx->local(QStringLiteral("d"));
        const QString d2 = fx->local(QStringLiteral("d2"));
        const QRegularExpression download(QStringLiteral("/d/new\\.txt$"));
        FaultRule held;
        held.method = "GET";
        held.path = download;
        held.transport.hold = true;
        held.times = 1;
        fx->server->addFault(held);
        bool renamed = false;
        QTimer whileHeld;
        connect(&whileHeld, &QTimer::timeout, this, [&]() {
            if (!renamed && fx->server->heldCount(download) > 0) {
                QVERIFY(QDir().rename(d, d2));
                if (newFolderAtTheOldName)
                    QVERIFY(QDir().mkdir(d));
                renamed = true;
                fx->server->releaseHeld(download);
            }
        });
        whileHeld.start(5);
        QSignalSpy completed(fx->engine.get(), &SyncEngine::itemCompleted);
        fx->sync();
        whileHeld.stop();
        QVERIFY(renamed);
        // Told as it is, and not held against the file in later runs.
        const auto done = std::find_if(completed.cbegin(), completed.cend(), [](const QList<QVariant> &args) {
            return args.first().value<SyncFileItemPtr>()->_file == QLatin1String("d/new.txt");
        });
        QVERIFY(done != completed.cend());
        const auto item = done->first().value<SyncFileItemPtr>();
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY2(item->_errorString.contains(QLatin1String("moved or replaced during the download")), qPrintable(item->_errorString));

        const auto temporaryFiles = [this]() {
            QStringList found;
            const auto entries = TestFiles::entriesBelow(fx->localPath);
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
                if (it.key().contains(QLatin1String(".new.txt.~")))
                    found.append(it.key());
            }
            return found;
        };
        QCOMPARE(temporaryFiles(), QStringList());

        QVERIFY(fx->syncUntilStable());
        expectTreesEqual();
        QCOMPARE(temporaryFiles(), QStringList());
        const TreeContents local = localTree(fx->localPath);
        QCOMPARE(local.keys(body), QStringList { newFolderAtTheOldName ? QStringLiteral("d/new.txt") : QStringLiteral("d2/new.txt") });
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("BRENNOVA_ENGINE_CHILD"))
        return runChildSync();
    TestSyncEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testsyncengine.moc"
