/*
 * Runs the discovery phase, which compares the server, the local folder and the journal and
 * decides what has to be synced, and checks the instructions it gives. Fixture holds one
 * in-process server, one temporary folder and one journal. A test shapes both trees, records the
 * synced state where it needs one, changes a side and calls run(), which gathers items and errors
 * from the phase's signals. Settings on the Fixture are copied when makePhase() runs, so they have
 * to be in place before that. CountingNam sits between client and server and counts folder
 * listings. Other tests call listing jobs, the date parser and path helpers directly.
 */
#include <QtTest>

#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "account.h"
#include "checksums.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "quarn_exclude.h"
#include "readdirfault.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "testservernam.h"
#include "utility.h"
#include "vfs.h"
#include "vio/quarn_vio_local.h"
#include "xmlnamespaces.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("admin");
const QString password = QStringLiteral("secret");
// The modification time every file of a synced tree has on both sides.
const qint64 baseMtime = 1600000000;

// What the server sees of the client's listings.
struct ListingCounter
{
    // Goes up when a listing is requested and down when its reply finishes. The highest value it
    // reached is kept in maxInFlight, which the test of the parallel limit compares with the
    // configured number.
    int inFlight = 0;
    int maxInFlight = 0;
    int total = 0;
    // Called as each listing is requested.
    std::function<void()> onListing;
};

// Answers from the in-process test server, logged in as the test user, and
// counts the depth-1 listings that are in flight at once.
class CountingNam : public TestServerNam
{
public:
    CountingNam(TestServer *server, std::shared_ptr<ListingCounter> counter)
        : TestServerNam(server)
        , _counter(std::move(counter))
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        // The request arrives as const, so a copy gets the login header. Sending it along from the
        // start means that the test server has no reason to ask for a login.
        QNetworkRequest req = request;
        req.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
        QNetworkReply *reply = TestServerNam::createRequest(op, req, outgoingData);
        // Qt sends PROPFIND as a custom verb, so the method has to be read from the attribute and
        // not from the operation. The depth tells a folder listing from a query about a single
        // path, which must not be counted.
        const bool listing = req.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "PROPFIND"
            && req.rawHeader("Depth") == "1";
        if (listing) {
            // The lambda below holds its own shared pointer, so the counter stays valid for as
            // long as the connection exists, whatever happens to this manager's member.
            auto counter = _counter;
            counter->total++;
            // The increment happens inside the call, so the new listing counts itself: with two in
            // flight and a maximum of 2, the third makes both numbers 3.
            counter->maxInFlight = qMax(counter->maxInFlight, ++counter->inFlight);
            connect(reply, &QNetworkReply::finished, this, [counter] { counter->inFlight--; });
            if (counter->onListing)
                counter->onListing();
        }
        return reply;
    }

private:
    std::shared_ptr<ListingCounter> _counter;
};

// A fixed login without keychain or dialog: fetching and asking both report back at once, and
// ready() is true from the start. The network managers made here share one counter, so listings
// add up across them.
class TestCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    TestCredentials(TestServer *server, std::shared_ptr<ListingCounter> counter)
        : _server(server)
        , _counter(std::move(counter))
    {
    }
    QString authType() const override { return QStringLiteral("test"); }
    // The leading :: is needed. Inside the class a plain "user" would name this method and not the
    // constant at the top of the file; password() has the same problem.
    QString user() const override { return ::user; }
    QString password() const override { return ::password; }
    QNetworkAccessManager *createQNAM() const override { return new CountingNam(_server, _counter); }
    bool ready() const override { return true; }
    void fetchFromKeychain() override { emit fetched(); }
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    TestServer *_server;
    std::shared_ptr<ListingCounter> _counter;
};

// Suffix placeholders as the suffix plug-in makes them, with a pin state
// the test chooses for every folder.
class SuffixVfs : public VfsOff
{
    Q_OBJECT
public:
    explicit SuffixVfs(PinState pin)
        : _pin(pin)
    {
    }
    Mode mode() const override { return WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".vyvirtual"); }
    // Marks a directory entry as a placeholder by its name alone. For other names it returns false
    // and leaves the stat as it was, so they keep the type that was found on the disk.
    bool statTypeVirtualFile(quarn_file_stat_s *stat, void *) override
    {
        if (stat->path.endsWith(".vyvirtual")) {
            stat->type = ItemTypeVirtualFile;
            return true;
        }
        return false;
    }
    // The path is ignored, so one pin state holds for the whole tree of a test.
    Optional<PinState> pinState(const QString &) override { return _pin; }

private:
    PinState _pin;
};

// The words are part of the expected strings in the data tables, so renaming one here breaks the
// rows that use it. A value without a case of its own is shown as its number, which keeps a
// failure message readable.
QString instructionName(SyncInstructions instruction)
{
    switch (instruction) {
    case QUARN_INSTRUCTION_NONE: return QStringLiteral("NONE");
    case QUARN_INSTRUCTION_REMOVE: return QStringLiteral("REMOVE");
    case QUARN_INSTRUCTION_RENAME: return QStringLiteral("RENAME");
    case QUARN_INSTRUCTION_NEW: return QStringLiteral("NEW");
    case QUARN_INSTRUCTION_CONFLICT: return QStringLiteral("CONFLICT");
    case QUARN_INSTRUCTION_IGNORE: return QStringLiteral("IGNORE");
    case QUARN_INSTRUCTION_SYNC: return QStringLiteral("SYNC");
    case QUARN_INSTRUCTION_ERROR: return QStringLiteral("ERROR");
    case QUARN_INSTRUCTION_TYPE_CHANGE: return QStringLiteral("TYPE_CHANGE");
    case QUARN_INSTRUCTION_UPDATE_METADATA: return QStringLiteral("UPDATE_METADATA");
    case QUARN_INSTRUCTION_CASE_CLASH_CONFLICT: return QStringLiteral("CASE_CLASH_CONFLICT");
    default: return QString::number(instruction);
    }
}

// Whatever is neither Up nor Down reads "None". The tables show this for conflicts and for some
// ignored files, where no side has been chosen.
QString directionName(SyncFileItem::Direction d)
{
    switch (d) {
    case SyncFileItem::Up: return QStringLiteral("Up");
    case SyncFileItem::Down: return QStringLiteral("Down");
    default: return QStringLiteral("None");
    }
}

// "path INSTRUCTION Direction", or "from -> to RENAME Direction" with the
// path of the last run and the new one.
QString describe(const SyncFileItem &item)
{
    QString name = item._file;
    // A rename is described by where the file was and where it goes. Files below a renamed folder
    // get lines of their own as well, such as "A/x.txt -> C/x.txt RENAME Down".
    if (item._instruction == QUARN_INSTRUCTION_RENAME)
        name = item._originalFile + QStringLiteral(" -> ") + item._renameTarget;
    return name + QLatin1Char(' ') + instructionName(item._instruction) + QLatin1Char(' ') + directionName(item._direction);
}

// One folder with its server tree, local tree and journal, and one
// discovery run over them.
class Fixture
{
public:
    Fixture()
        : counter(std::make_shared<ListingCounter>())
    {
        // The user comes first, since remote() and the account both refer to this user's tree. The
        // host name in the URL is never looked up: CountingNam hands the requests to the server
        // object in this process.
        server.addUser(user, password);
        account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://cloud.test")));
        account->setDavUser(user);
        account->setCredentials(new TestCredentials(&server, counter));
        QDir().mkpath(localDir());
        // The journal lies beside the synced folder and not in it; otherwise discovery would find
        // the database as a new local file.
        journal = std::make_unique<SyncJournalDb>(tmp.path() + QStringLiteral("/journal.db"));
        excludes = std::make_unique<ExcludedFiles>(localDir());
        // No virtual files by default. Tests of placeholders put a SuffixVfs here before they call
        // run().
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
    }

    // Ends with a slash, and local() relies on that when it appends a relative path.
    QString localDir() const { return tmp.path() + QStringLiteral("/sync/"); }
    QString local(const QString &path) const { return localDir() + path; }
    DavTree *remote() const { return server.files(user); }

    // A time of 0 leaves the times of the write, as a save does; a time
    // given is set afterwards, as a restore does.
    void writeLocal(const QString &path, const QByteArray &content, qint64 mtime = baseMtime)
    {
        const QString full = local(path);
        // Missing parent folders are made along the way, so "put N/f.txt" is enough to create a
        // new folder with a file in it.
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        // Closed before the time is set, because buffered bytes written out later would change the
        // modification time again.
        f.close();
        if (mtime > 0)
            setLocalMtime(path, mtime);
    }
    void setLocalMtime(const QString &path, qint64 mtime)
    {
        // Opened for reading and writing because setting the time needs an open file, and without
        // truncation, so the content stays as it is.
        QFile f(local(path));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime));
    }

    // The same file on both sides.
    void putBoth(const QString &path, const QByteArray &content)
    {
        // Both copies get the same bytes and baseMtime, so the two sides agree on size and time.
        // mkdirBoth() sets no time; a local folder keeps the time at which it was made.
        QVERIFY(remote()->putFile(path, content, baseMtime));
        writeLocal(path, content);
    }
    void mkdirBoth(const QString &path)
    {
        QVERIFY(remote()->mkpath(path));
        QVERIFY(QDir().mkpath(local(path)));
    }

    // The journal row the last run would have written for a path that is
    // the same on both sides now.
    void record(const QString &path)
    {
        // The path has to exist on both sides when this is called. The inode comes from the local
        // disk, while etag, file id and permissions come from the server, as after a real
        // transfer.
        const DavNode *node = remote()->find(path);
        QVERIFY2(node, qPrintable(path));
        quarn_file_stat_s st;
        QVERIFY2(quarn_vio_local_stat(local(path), &st) == 0, qPrintable(path));
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._inode = st.inode;
        // A folder is recorded with its local time, a file with the server's. For files made by
        // putBoth() the two are the same number.
        rec._modtime = node->isDir ? st.modtime : node->mtime;
        rec._type = node->isDir ? ItemTypeDirectory : ItemTypeFile;
        // The journal holds etags in normalized form. A raw server etag in the row would look like
        // a change at the next run.
        rec._etag = Utility::normalizeEtag(node->etag);
        rec._fileId = remote()->fileIdOf(node).toUtf8();
        rec._fileSize = node->isDir ? 0 : node->size;
        rec._remotePerm = RemotePermissions::fromServerString(node->effectivePermissions());
        // A transfer records the checksum of what it moved.
        if (!node->isDir)
            rec._checksumHeader = makeChecksumHeader("SHA1", ComputeChecksum::computeNowOnFile(local(path), "SHA1"));
        QVERIFY(journal->setFileRecord(rec));
    }

    // Records every path below the root as synced.
    void recordAll(const DavNode *node = nullptr)
    {
        // Called without a node it starts at the root, which gets no row of its own, and then goes
        // down folder by folder. A folder is recorded before its content.
        if (!node)
            node = remote()->root();
        for (const auto &c : node->children) {
            record(remote()->pathOf(c.second.get()));
            // A failed QVERIFY in record() returns from record() alone, so the loop has to stop
            // itself here.
            if (QTest::currentTestFailed())
                return;
            if (c.second->isDir)
                recordAll(c.second.get());
        }
    }

    // Sets up the phase as the engine does.
    DiscoveryPhase *makePhase()
    {
        // Replaces an earlier phase, together with the connections made below, since the phase is
        // the context object of each of them. What a test sets on the Fixture after this call no
        // longer reaches the phase.
        phase = std::make_unique<DiscoveryPhase>();
        phase->_account = account;
        // The journal and the exclude list are passed as plain pointers and stay owned by the
        // Fixture, so both must outlive the phase.
        phase->_statedb = journal.get();
        phase->_localDir = localDir();
        phase->_remoteFolder = QStringLiteral("/");
        phase->_syncOptions = options;
        phase->_excludes = excludes.get();
        phase->_invalidFilenameRx = invalidFilenameRx;
        phase->_ignoreHiddenFiles = ignoreHiddenFiles;
        phase->_acceptedInvalidFileNames = acceptedInvalidFileNames;
        phase->setSelectiveSyncBlackList(blackList);
        phase->setSelectiveSyncWhiteList(whiteList);
        QObject::connect(phase.get(), &DiscoveryPhase::itemDiscovered, phase.get(),
            [this](const SyncFileItemPtr &item) { items.append(item); });
        QObject::connect(phase.get(), &DiscoveryPhase::finished, phase.get(), [this] { finishedCount++; });
        QObject::connect(phase.get(), &DiscoveryPhase::fatalError, phase.get(),
            [this](const QString &message) { fatalErrors.append(message); });
        QObject::connect(phase.get(), &DiscoveryPhase::addErrorToGui, phase.get(),
            [this](SyncFileItem::Status, const QString &message) { guiErrors.append(message); });
        // Folders held back for confirmation are noted by path, with " external" added when the
        // phase reports external storage. A test can then check both facts in one string
        // comparison.
        QObject::connect(phase.get(), &DiscoveryPhase::newBigFolder, phase.get(),
            [this](const QString &folder, bool isExternal) { bigFolders.append(folder + (isExternal ? QStringLiteral(" external") : QString())); });
        return phase.get();
    }

    // Runs one discovery and waits until it ends, one way or the other.
    void run()
    {
        // The results of an earlier run are dropped, so that the checks which follow see one run
        // at a time.
        items.clear();
        fatalErrors.clear();
        guiErrors.clear();
        finishedCount = 0;
        // A phase that was already made is used as it is. This lets a test call makePhase() first,
        // connect to the phase and then run it. The phase is also kept after the run, so its
        // fields can still be inspected.
        if (!phase)
            makePhase();
        auto *root = new ProcessDirectoryJob(phase.get(), PinState::AlwaysLocal, 0, phase.get());
        phase->startJob(root);
        // A run ends either with finished() or with a fatal error, so both are watched. Waiting
        // for finished() alone would hold up each test of a fatal error for the full 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(finishedCount > 0 || !fatalErrors.isEmpty(), 20000);
        // Nothing more arrives once the run ended.
        QTest::qWait(20);
    }

    // Finds the first item reported under this path, whatever its instruction, so ignored files
    // are found too. Returns a null pointer if there is none, which callers check before they use
    // it.
    SyncFileItemPtr item(const QString &file) const
    {
        for (const auto &i : items) {
            if (i->_file == file)
                return i;
        }
        return {};
    }

    // Every item that asks for something to happen.
    QStringList actions() const
    {
        QStringList result;
        for (const auto &i : items) {
            if (i->_instruction != QUARN_INSTRUCTION_NONE)
                result.append(describe(*i));
        }
        // Sorted because the order in which items arrive is not what these tests are about.
        // Expected lists have to be sorted in the same way; scenarios() does that, and other tests
        // write theirs in sorted order.
        result.sort();
        return result;
    }

    // Members go in reverse order of declaration, so the directory is removed last, after the
    // journal in it has been closed. For the same reason the server stands before the account,
    // whose network managers point to it.
    QTemporaryDir tmp;
    TestServer server;
    std::shared_ptr<ListingCounter> counter;
    AccountPtr account;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<ExcludedFiles> excludes;
    SyncOptions options;
    QRegularExpression invalidFilenameRx;
    bool ignoreHiddenFiles = false;
    QStringList acceptedInvalidFileNames;
    QStringList blackList;
    QStringList whiteList;

    // Declared after the journal and the exclude list so that it is destroyed before them; it
    // holds plain pointers to both.
    std::unique_ptr<DiscoveryPhase> phase;
    QVector<SyncFileItemPtr> items;
    QStringList fatalErrors;
    QStringList guiErrors;
    QStringList bigFolders;
    int finishedCount = 0;
};

// Applies one change given as text: "put PATH", "same PATH", "touch PATH",
// "rm PATH", "mv FROM TO", "mkdir PATH", "perm PATH LETTERS" (server only),
// "other PATH", "replace FROM TO", "rewrite PATH", "mtime PATH SECONDS"
// (local only).
void applyRemote(Fixture &f, const QString &op)
{
    // The words are separated by single spaces, so a path used in a scenario must not contain one.
    // The first word is the operation and the second the path it works on.
    const QStringList w = op.split(QLatin1Char(' '));
    DavTree *tree = f.remote();
    QString error;
    if (w[0] == QLatin1String("put")) {
        // Content and time both differ from the base tree: "server edit of a.txt" has 20 bytes
        // where the synced file had 12, and it is 100 seconds newer.
        QVERIFY(tree->putFile(w[1], "server edit of " + w[1].toUtf8(), baseMtime + 100));
    } else if (w[0] == QLatin1String("same")) {
        // The content the local side will get as well.
        QVERIFY(tree->putFile(w[1], "both sides wrote this", baseMtime + 50));
    } else if (w[0] == QLatin1String("touch")) {
        DavNode *n = tree->find(w[1]);
        QVERIFY(n);
        // Changes the time and leaves the bytes alone, so the scenario expects a metadata update
        // and no download.
        QVERIFY(tree->setMtime(n, baseMtime + 200));
    } else if (w[0] == QLatin1String("rm")) {
        DavNode *n = tree->find(w[1]);
        QVERIFY(n);
        QVERIFY2(tree->remove(n, &error), qPrintable(error));
    } else if (w[0] == QLatin1String("mv")) {
        DavNode *n = tree->find(w[1]);
        // Splits the target at its last slash. "A/c.txt" gives the parent A and the name c.txt;
        // "c.txt" has no slash, so the index is -1, the parent is the root and the name starts at
        // position 0.
        const int slash = w[2].lastIndexOf(QLatin1Char('/'));
        DavNode *parent = slash < 0 ? tree->root() : tree->mkpath(w[2].left(slash));
        QVERIFY(n && parent);
        // A move keeps the item's own etag; only the folders above change.
        const QByteArray etag = n->etag;
        DavNode *moved = tree->move(n, parent, w[2].mid(slash + 1), &error);
        QVERIFY2(moved, qPrintable(error));
        moved->etag = etag;
    } else if (w[0] == QLatin1String("mkdir")) {
        QVERIFY(tree->mkpath(w[1]));
    } else if (w[0] == QLatin1String("perm")) {
        DavNode *n = tree->find(w[1]);
        QVERIFY(n);
        n->permissions = w.value(2, QStringLiteral(""));
    } else {
        // A mistyped operation has to fail. Otherwise the row would run without its change and
        // might pass for the wrong reason.
        QFAIL(qPrintable(QStringLiteral("unknown server change: ") + op));
    }
}

void applyLocal(Fixture &f, const QString &op)
{
    // Same text form as on the server side. "put" passes a time of 0, so the file keeps the time
    // of the write, and its text is longer than the synced one: both size and time show the edit.
    const QStringList w = op.split(QLatin1Char(' '));
    if (w[0] == QLatin1String("put")) {
        // Saved: the times of the write.
        f.writeLocal(w[1], "local edit of " + w[1].toUtf8() + " with more bytes", 0);
    } else if (w[0] == QLatin1String("same")) {
        // These 21 bytes and this time are what applyRemote() writes for "same". The text used for
        // "other" below has 21 bytes as well but is ten seconds younger, so the size alone cannot
        // tell the two apart.
        f.writeLocal(w[1], "both sides wrote this", baseMtime + 50);
    } else if (w[0] == QLatin1String("other")) {
        // As long as "same" writes, but other bytes at another time.
        f.writeLocal(w[1], "other side wrote this", baseMtime + 60);
    } else if (w[0] == QLatin1String("replace")) {
        // A move onto an existing name, which takes that name's place.
        QVERIFY(::rename(QFile::encodeName(f.local(w[1])).constData(), QFile::encodeName(f.local(w[2])).constData()) == 0);
    } else if (w[0] == QLatin1String("rewrite")) {
        // New bytes in place: same file, same size, same time.
        const qint64 mtime = QFileInfo(f.local(w[1])).lastModified().toSecsSinceEpoch();
        QFile file(f.local(w[1]));
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray old = file.readAll();
        // Reading moved the position to the end of the file. Without going back, the new bytes
        // would be appended and the size would double.
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(QByteArray(old.size(), 'z')), qint64(old.size()));
        file.close();
        // Put back after closing, since the write has just renewed the time. For a synced a.txt
        // the result is 12 bytes of 'z' in the same file with its old time, which just a look at
        // the content can reveal.
        f.setLocalMtime(w[1], mtime);
    } else if (w[0] == QLatin1String("rm")) {
        const QFileInfo fi(f.local(w[1]));
        QVERIFY(fi.isDir() ? QDir(fi.filePath()).removeRecursively() : QFile::remove(fi.filePath()));
    } else if (w[0] == QLatin1String("mv")) {
        QDir().mkpath(QFileInfo(f.local(w[2])).path());
        // QFile::rename() refuses a target that exists, so "mv" needs a free name. That is why
        // "replace" above uses the system call, which takes the place of the target.
        QVERIFY(QFile::rename(f.local(w[1]), f.local(w[2])));
    } else if (w[0] == QLatin1String("mkdir")) {
        QVERIFY(QDir().mkpath(f.local(w[1])));
    } else if (w[0] == QLatin1String("mtime")) {
        f.setLocalMtime(w[1], w[2].toLongLong());
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown local change: ") + op));
    }
}

// The tree every scenario starts from, synced on both sides:
// a.txt, b.txt, A/x.txt, A/y.txt, B/ (empty), R/r.txt (R read-only).
void syncedBaseTree(Fixture &f)
{
    // a.txt and b.txt are 12 bytes long and carry the same time. The scenario that moves b.txt
    // over a.txt depends on it, so keep the two contents equal in length.
    f.putBoth(QStringLiteral("a.txt"), "content of a");
    f.putBoth(QStringLiteral("b.txt"), "content of b");
    f.mkdirBoth(QStringLiteral("A"));
    f.putBoth(QStringLiteral("A/x.txt"), "content of x");
    f.putBoth(QStringLiteral("A/y.txt"), "content of y");
    f.mkdirBoth(QStringLiteral("B"));
    f.mkdirBoth(QStringLiteral("R"));
    f.putBoth(QStringLiteral("R/r.txt"), "content of r");
    // Read-only folder and file: no adding, no deleting, no writing.
    f.remote()->find(QStringLiteral("R"))->permissions = QStringLiteral("RG");
    // Permissions are set before recordAll(), so the journal already holds them and the read-only
    // folder does not look like a change at the first run.
    f.remote()->find(QStringLiteral("R/r.txt"))->permissions = QStringLiteral("RG");
    f.recordAll();
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Turns off debug and info output, which would bury the failure messages of so many runs.
        // Warnings still come through.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }

    void scenarios_data()
    {
        QTest::addColumn<QStringList>("serverChanges");
        QTest::addColumn<QStringList>("localChanges");
        QTest::addColumn<QStringList>("expected");

        const QStringList none;
        // A change inside A on the server also changes the etag of A, so the folder itself is
        // reported with new metadata next to the file that changed in it.
        const QString dirA = QStringLiteral("A UPDATE_METADATA Down");

        QTest::newRow("unchanged tree") << none << none << none;

        // one side changed
        QTest::newRow("new on server") << QStringList { QStringLiteral("put n.txt") } << none << QStringList { QStringLiteral("n.txt NEW Down") };
        QTest::newRow("new in a server folder")
            << QStringList { QStringLiteral("put A/n.txt") } << none << QStringList { dirA, QStringLiteral("A/n.txt NEW Down") };
        QTest::newRow("new folder on server")
            << QStringList { QStringLiteral("put N/f.txt") } << none << QStringList { QStringLiteral("N NEW Down"), QStringLiteral("N/f.txt NEW Down") };
        QTest::newRow("new locally") << none << QStringList { QStringLiteral("put n.txt") } << QStringList { QStringLiteral("n.txt NEW Up") };
        QTest::newRow("new local folder")
            << none << QStringList { QStringLiteral("put N/f.txt") } << QStringList { QStringLiteral("N NEW Up"), QStringLiteral("N/f.txt NEW Up") };
        QTest::newRow("changed on server") << QStringList { QStringLiteral("put a.txt") } << none << QStringList { QStringLiteral("a.txt SYNC Down") };
        QTest::newRow("changed locally") << none << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("a.txt SYNC Up") };
        QTest::newRow("only the server time changed")
            << QStringList { QStringLiteral("touch a.txt") } << none << QStringList { QStringLiteral("a.txt UPDATE_METADATA Down") };

        // deletions
        QTest::newRow("deleted on server") << QStringList { QStringLiteral("rm a.txt") } << none << QStringList { QStringLiteral("a.txt REMOVE Down") };
        QTest::newRow("deleted locally") << none << QStringList { QStringLiteral("rm a.txt") } << QStringList { QStringLiteral("a.txt REMOVE Up") };
        // An edit wins over a deletion. The changed file comes back to the side that deleted it,
        // as NEW, and the next row shows the same in the other direction.
        QTest::newRow("deleted locally, changed on server")
            << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("rm a.txt") } << QStringList { QStringLiteral("a.txt NEW Down") };
        QTest::newRow("deleted on server, changed locally")
            << QStringList { QStringLiteral("rm a.txt") } << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("a.txt NEW Up") };
        QTest::newRow("folder deleted on server")
            << QStringList { QStringLiteral("rm A") } << none << QStringList { QStringLiteral("A REMOVE Down"), QStringLiteral("A/x.txt REMOVE Down"), QStringLiteral("A/y.txt REMOVE Down") };
        // One edited file keeps the deleted folder alive: A and x.txt go up again as new, while
        // y.txt, which nobody touched, follows the deletion.
        QTest::newRow("folder deleted on server holds a local edit")
            << QStringList { QStringLiteral("rm A") } << QStringList { QStringLiteral("put A/x.txt") }
            << QStringList { QStringLiteral("A NEW Up"), QStringLiteral("A/x.txt NEW Up"), QStringLiteral("A/y.txt REMOVE Down") };
        QTest::newRow("folder deleted locally")
            << none << QStringList { QStringLiteral("rm A") } << QStringList { QStringLiteral("A REMOVE Up"), QStringLiteral("A/x.txt REMOVE Up"), QStringLiteral("A/y.txt REMOVE Up") };
        QTest::newRow("gone on both sides") << QStringList { QStringLiteral("rm a.txt") } << QStringList { QStringLiteral("rm a.txt") } << none;

        // renames
        QTest::newRow("renamed on server")
            << QStringList { QStringLiteral("mv a.txt c.txt") } << none << QStringList { QStringLiteral("a.txt -> c.txt RENAME Down") };
        // 0.txt sorts before b.txt, so discovery meets the new name while the fate of the old one
        // is still open. renameChecksTheSourceOnTheServer() looks at this case more closely.
        QTest::newRow("renamed on server to a name listed before the old one")
            << QStringList { QStringLiteral("mv b.txt 0.txt") } << none << QStringList { QStringLiteral("b.txt -> 0.txt RENAME Down") };
        QTest::newRow("renamed on server into a folder")
            << QStringList { QStringLiteral("mv a.txt A/c.txt") } << none << QStringList { dirA, QStringLiteral("a.txt -> A/c.txt RENAME Down") };
        // The rename cannot be carried out on a local copy that has changed, so it is split up:
        // the edit goes up under the old name and the server's file comes down under the new one.
        // No bytes are lost.
        QTest::newRow("renamed on server, old copy edited locally")
            << QStringList { QStringLiteral("mv a.txt c.txt") } << QStringList { QStringLiteral("put a.txt") }
            << QStringList { QStringLiteral("a.txt NEW Up"), QStringLiteral("c.txt NEW Down") };
        QTest::newRow("folder renamed on server")
            << QStringList { QStringLiteral("mv A C") } << none
            << QStringList { QStringLiteral("A -> C RENAME Down"), QStringLiteral("A/x.txt -> C/x.txt RENAME Down"), QStringLiteral("A/y.txt -> C/y.txt RENAME Down") };
        QTest::newRow("renamed locally")
            << none << QStringList { QStringLiteral("mv a.txt c.txt") } << QStringList { QStringLiteral("a.txt -> c.txt RENAME Up") };
        QTest::newRow("folder renamed locally")
            << none << QStringList { QStringLiteral("mv A C") }
            << QStringList { QStringLiteral("A -> C RENAME Up"), QStringLiteral("A/x.txt -> C/x.txt RENAME Up"), QStringLiteral("A/y.txt -> C/y.txt RENAME Up") };
        QTest::newRow("renamed locally, source changed on server")
            << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("mv a.txt c.txt") }
            << QStringList { QStringLiteral("a.txt NEW Down"), QStringLiteral("c.txt NEW Up") };
        // Same name, size and time as before, but the bytes of another file.
        QTest::newRow("renamed locally, then rewritten in place with the same size and time")
            << none << QStringList { QStringLiteral("mv a.txt c.txt"), QStringLiteral("rewrite c.txt") }
            << QStringList { QStringLiteral("a.txt REMOVE Up"), QStringLiteral("c.txt NEW Up") };
        // The moved file has the size and time that the journal holds for a.txt, so neither shows
        // that a.txt now contains the bytes of b.txt. The run has to notice it all the same and
        // upload a.txt.
        QTest::newRow("moved locally onto a synced file of the same size and time")
            << none << QStringList { QStringLiteral("replace b.txt a.txt") }
            << QStringList { QStringLiteral("a.txt SYNC Up"), QStringLiteral("b.txt REMOVE Up") };
        // The letters given leave out D, N and V, so the server would not accept a rename of this
        // file. The old name is restored from the server and the new one uploaded as a file of its
        // own.
        QTest::newRow("renamed locally without rename permission")
            << QStringList { QStringLiteral("perm a.txt RGW") } << QStringList { QStringLiteral("mv a.txt c.txt") }
            << QStringList { QStringLiteral("a.txt NEW Down"), QStringLiteral("c.txt NEW Up") };

        // both sides
        // Changed on both sides since a synced state: equal size and time
        // prove nothing without a server checksum; the conflict download
        // compares the contents. Two trees meeting for the first time take
        // them as equal.
        QTest::newRow("same content written on both sides")
            << QStringList { QStringLiteral("same a.txt") } << QStringList { QStringLiteral("same a.txt") } << QStringList { QStringLiteral("a.txt CONFLICT None") };
        QTest::newRow("new on both sides, same size and time")
            << QStringList { QStringLiteral("same n.txt") } << QStringList { QStringLiteral("same n.txt") } << QStringList { QStringLiteral("n.txt UPDATE_METADATA Down") };
        QTest::newRow("different content written on both sides")
            << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("put a.txt") } << QStringList { QStringLiteral("a.txt CONFLICT None") };
        // Without a server checksum only size and time tell the two apart.
        QTest::newRow("same size written on both sides at different times")
            << QStringList { QStringLiteral("same a.txt") } << QStringList { QStringLiteral("other a.txt") } << QStringList { QStringLiteral("a.txt CONFLICT None") };
        QTest::newRow("new on both sides, different")
            << QStringList { QStringLiteral("put n.txt") } << QStringList { QStringLiteral("put n.txt") } << QStringList { QStringLiteral("n.txt CONFLICT None") };
        QTest::newRow("new folder on both sides")
            << QStringList { QStringLiteral("mkdir N") } << QStringList { QStringLiteral("mkdir N") } << QStringList { QStringLiteral("N UPDATE_METADATA Down") };

        // type changes
        QTest::newRow("file became a folder on the server")
            << QStringList { QStringLiteral("rm a.txt"), QStringLiteral("put a.txt/in.txt") } << none
            << QStringList { QStringLiteral("a.txt TYPE_CHANGE Down"), QStringLiteral("a.txt/in.txt NEW Down") };
        QTest::newRow("file became a folder locally")
            << none << QStringList { QStringLiteral("rm a.txt"), QStringLiteral("put a.txt/in.txt") }
            << QStringList { QStringLiteral("a.txt TYPE_CHANGE Up"), QStringLiteral("a.txt/in.txt NEW Up") };

        // server permissions
        QTest::newRow("edit of a read-only file is undone")
            << none << QStringList { QStringLiteral("put R/r.txt") } << QStringList { QStringLiteral("R/r.txt CONFLICT Down") };
        QTest::newRow("delete of an undeletable file is undone")
            << none << QStringList { QStringLiteral("rm R/r.txt") } << QStringList { QStringLiteral("R/r.txt NEW Down") };
        QTest::newRow("new file in a folder without add permission")
            << none << QStringList { QStringLiteral("put R/n.txt") } << QStringList { QStringLiteral("R/n.txt ERROR Up") };
        // Just the folder is reported. Discovery does not go into a folder that cannot be created
        // on the server, so R/N/n.txt gets no item.
        QTest::newRow("new folder in a folder without add permission")
            << none << QStringList { QStringLiteral("put R/N/n.txt") } << QStringList { QStringLiteral("R/N ERROR Up") };
        // D is missing from the letters, so the deletion is not passed on, and the folder is
        // fetched again with both of its files.
        QTest::newRow("delete of an undeletable folder restores it with its content")
            << QStringList { QStringLiteral("perm A RGNVCK") } << QStringList { QStringLiteral("rm A") }
            << QStringList { QStringLiteral("A NEW Down"), QStringLiteral("A/x.txt NEW Down"), QStringLiteral("A/y.txt NEW Down") };
    }

    void scenarios()
    {
        QFETCH(QStringList, serverChanges);
        QFETCH(QStringList, localChanges);
        QFETCH(QStringList, expected);

        Fixture f;
        syncedBaseTree(f);
        if (QTest::currentTestFailed())
            return;
        // Permissions are what the server reported at the last run as well.
        for (const QString &op : serverChanges) {
            if (op.startsWith(QLatin1String("perm ")))
                applyRemote(f, op);
        }
        f.recordAll();
        for (const QString &op : serverChanges) {
            if (!op.startsWith(QLatin1String("perm ")))
                applyRemote(f, op);
            if (QTest::currentTestFailed())
                return;
        }
        for (const QString &op : localChanges) {
            applyLocal(f, op);
            if (QTest::currentTestFailed())
                return;
        }

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        // Exactly one finished signal: a second one would mean that the phase ended twice.
        QCOMPARE(f.finishedCount, 1);
        expected.sort();
        QCOMPARE(f.actions(), expected);
    }

    // A second run over a tree that the journal describes lists only the
    // root on the server: unchanged folders are not asked for again.
    void unchangedFoldersAreNotListedOnTheServer()
    {
        Fixture f;
        syncedBaseTree(f);
        f.run();
        QCOMPARE(f.actions(), QStringList());
        // One request, for the root. The etags of A, B and R still match the journal, so the
        // content of these folders is taken from there.
        QCOMPARE(f.counter->total, 1);
    }

    void renameChecksTheSourceOnTheServer_data()
    {
        QTest::addColumn<bool>("sourceStillOnServer");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("source gone: a rename") << false << QStringList { QStringLiteral("b.txt -> 0.txt RENAME Down") };
        // The server copied the file: the new name is downloaded, the old one stays.
        QTest::newRow("source still there: a copy") << true << QStringList { QStringLiteral("0.txt NEW Down") };
    }

    // The new name sorts before the old one, so the old name's state is not
    // known yet when the new one is met: the server is asked about it.
    void renameChecksTheSourceOnTheServer()
    {
        QFETCH(bool, sourceStillOnServer);
        QFETCH(QStringList, expected);

        Fixture f;
        f.putBoth(QStringLiteral("b.txt"), "content of b");
        f.recordAll();
        // In both rows 0.txt arrives with the file id that the journal has for b.txt, which looks
        // like a rename. What the server says about b.txt is the only thing that tells a move from
        // a copy.
        if (sourceStillOnServer) {
            DavNode *b = f.remote()->find(QStringLiteral("b.txt"));
            QString error;
            DavNode *c = f.remote()->copy(b, f.remote()->root(), QStringLiteral("0.txt"), false, &error);
            QVERIFY2(c, qPrintable(error));
            // Same identity and content as the original.
            c->id = b->id;
            c->etag = b->etag;
        } else {
            applyRemote(f, QStringLiteral("mv b.txt 0.txt"));
        }

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.actions(), expected);
    }

    // ---- names and exclusion

    void excludedAndInvalidNames_data()
    {
        // "side" says where the file is placed and "status" how the item is classed: a name the
        // user could correct is FileNameInvalid, while an entry left out on purpose, by the ignore
        // list or as hidden, has NoStatus.
        QTest::addColumn<QString>("side");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<int>("status");

        QTest::newRow("ignore list") << QStringLiteral("local") << QStringLiteral("skip.me") << QStringLiteral("File is listed on the ignore list.")
                                     << int(SyncFileItem::NoStatus);
        QTest::newRow("leading space") << QStringLiteral("local") << QStringLiteral(" lead.txt") << QStringLiteral("Filename contains leading spaces.")
                                       << int(SyncFileItem::FileNameInvalid);
        QTest::newRow("trailing space") << QStringLiteral("server") << QStringLiteral("trail.txt ") << QStringLiteral("Filename contains trailing spaces.")
                                        << int(SyncFileItem::FileNameInvalid);
        QTest::newRow("leading and trailing space")
            << QStringLiteral("local") << QStringLiteral(" both.txt ") << QStringLiteral("Filename contains leading and trailing spaces.") << int(SyncFileItem::FileNameInvalid);
        QTest::newRow("colon from the server")
            << QStringLiteral("server") << QStringLiteral("a:b.txt") << QStringLiteral("File names containing the character \":\" are not supported on this file system.")
            << int(SyncFileItem::FileNameInvalid);
        QTest::newRow("hidden") << QStringLiteral("local") << QStringLiteral(".hidden") << QStringLiteral("File/Folder is ignored because it's hidden.")
                                << int(SyncFileItem::NoStatus);
    }

    void excludedAndInvalidNames()
    {
        QFETCH(QString, side);
        QFETCH(QString, name);
        QFETCH(QString, errorString);
        QFETCH(int, status);

        Fixture f;
        f.excludes->addManualExclude(QStringLiteral("skip.me"));
        f.excludes->reloadExcludeFiles();
        f.ignoreHiddenFiles = true;
        // Matches a backslash and the characters : ? * " < > and |. The colon row depends on it.
        // All three settings are active in every row, so each name must be caught for its own
        // reason and no other.
        f.invalidFilenameRx = QRegularExpression(QStringLiteral("[\\\\:?*\"<>|]"));
        if (side == QLatin1String("local"))
            f.writeLocal(name, "data");
        else
            QVERIFY(f.remote()->putFile(name, "data", baseMtime));

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        const auto item = f.item(name);
        // An ignored file still gets an item. Leaving it out silently would give the user no
        // reason why it is not synced.
        QVERIFY(item);
        QCOMPARE(instructionName(item->_instruction), QStringLiteral("IGNORE"));
        QCOMPARE(item->_errorString, errorString);
        QCOMPARE(int(item->_status), status);
    }

    void staleCaseClashCopy_data()
    {
        // The columns say whether the journal knows the copy, whether the two clashing names are
        // still on the server, and what was written over the copy afterwards. Removal is expected
        // in one row alone: record present, clash gone and copy untouched.
        QTest::addColumn<bool>("withRecord");
        QTest::addColumn<bool>("originalOnServer");
        QTest::addColumn<QString>("writtenSince");
        QTest::addColumn<QString>("expected");
        QTest::newRow("clash gone: the copy is removed") << true << false << QString() << QStringLiteral("REMOVE Down");
        QTest::newRow("original still there: kept") << true << true << QString() << QStringLiteral("IGNORE None");
        // Nothing says where such a file came from: it may hold the only
        // copy of the user's data.
        QTest::newRow("no record: kept") << false << false << QString() << QStringLiteral("IGNORE None");
        // Written into since it was made: the user's work, kept.
        QTest::newRow("clash gone, other contents: kept") << true << false << QStringLiteral("user's data") << QStringLiteral("IGNORE None");
        // "DATA" is as long as the "data" the copy was made with, so the size gives nothing away.
        // The time, set five seconds later, has to show the edit.
        QTest::newRow("clash gone, same size, later time: kept") << true << false << QStringLiteral("DATA") << QStringLiteral("IGNORE None");
        QTest::newRow("clash gone, replaced by another file: kept") << true << false << QStringLiteral("swap") << QStringLiteral("IGNORE None");
    }

    void staleCaseClashCopy()
    {
        QFETCH(bool, withRecord);
        QFETCH(bool, originalOnServer);
        QFETCH(QString, writtenSince);
        QFETCH(QString, expected);
        Fixture f;
        const QString copy = Utility::makeCaseClashConflictFileName(QStringLiteral("x.txt"), QDateTime::fromSecsSinceEpoch(baseMtime));
        f.writeLocal(copy, "data");
        if (originalOnServer) {
            // Two names that differ in case alone, with different contents. As long as both are on
            // the server the clash is real and the copy has to stay.
            QVERIFY(f.remote()->putFile(QStringLiteral("X.txt"), "one", baseMtime));
            QVERIFY(f.remote()->putFile(QStringLiteral("x.txt"), "other", baseMtime));
        }
        if (withRecord) {
            ConflictRecord rec;
            rec.path = copy.toUtf8();
            rec.initialBasePath = "x.txt";
            f.journal->setCaseConflictRecord(rec);
            // The copy as the run that made it left it.
            const QFileInfo made(f.local(copy));
            quint64 inode = 0;
            QVERIFY(FileSystem::getInode(made.filePath(), &inode));
            // Time, size and inode of the untouched copy are stored as a mark to compare with. If
            // one of them differs at the next run, the file is no longer the one that was
            // downloaded.
            f.journal->setCaseClashCopyState(copy, FileSystem::getModTime(made.filePath()), made.size(), inode);
        }
        if (writtenSince == QLatin1String("swap")) {
            // Another file in its place: same size and time, other inode.
            f.writeLocal(QStringLiteral("other.tmp"), "DATA");
            // other.tmp was written while the copy still existed, so the file system could not
            // give it the same inode. Removing the copy first might let the freed inode be used
            // again, and then nothing would tell the two files apart.
            QVERIFY(QFile::remove(f.local(copy)));
            QVERIFY(QFile::rename(f.local(QStringLiteral("other.tmp")), f.local(copy)));
        } else if (!writtenSince.isEmpty()) {
            f.writeLocal(copy, writtenSince.toUtf8(), baseMtime + 5);
        }
        f.run();
        const auto item = f.item(copy);
        QVERIFY(item);
        QCOMPARE(instructionName(item->_instruction) + QLatin1Char(' ') + directionName(item->_direction), expected);
        if (expected.startsWith(QLatin1String("IGNORE")))
            QCOMPARE(item->_errorString, QStringLiteral("Case Clash Conflict: Server file downloaded and renamed to avoid clash."));
        // A copy kept as the user's own no longer holds the original back.
        if (!writtenSince.isEmpty())
            QVERIFY(!f.journal->caseConflictRecordByPath(copy).isValid());
    }

    void acceptedInvalidNameIsSynced()
    {
        Fixture f;
        f.writeLocal(QStringLiteral(" both.txt "), "data");
        // The list holds full local paths, not paths relative to the synced folder. A bare file
        // name here would be a different entry.
        f.acceptedInvalidFileNames = QStringList { f.local(QStringLiteral(" both.txt ")) };
        f.run();
        // Two spaces stand before NEW: one ends the file name, the other is the separator that
        // describe() puts in.
        QCOMPARE(f.actions(), QStringList { QStringLiteral(" both.txt  NEW Up") });
    }

    void symbolicLinkIsIgnored()
    {
        Fixture f;
        f.writeLocal(QStringLiteral("target.txt"), "data");
        // The target is an ordinary file inside the folder, so the link is refused for being a
        // link and not because it points to nothing or to the outside.
        QVERIFY(QFile::link(f.local(QStringLiteral("target.txt")), f.local(QStringLiteral("link"))));
        f.run();
        const auto item = f.item(QStringLiteral("link"));
        QVERIFY(item);
        QCOMPARE(item->_instruction, QUARN_INSTRUCTION_IGNORE);
        QCOMPARE(item->_errorString, QStringLiteral("Symbolic links are not supported in syncing."));
    }

    void invalidModificationTime_data()
    {
        QTest::addColumn<qint64>("mtime");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("expected");
        // Valid times run from 1 to 4294967294. The rows take 0, the first value above the range
        // and the last one in it, so a shift by one at the upper end would fail.
        QTest::newRow("new file at time 0") << qint64(0) << false << QStringLiteral("n.txt ERROR Up");
        QTest::newRow("new file beyond 32 bits") << qint64(4294967295LL) << false << QStringLiteral("n.txt ERROR Up");
        QTest::newRow("new file at the last valid second") << qint64(4294967294LL) << false << QStringLiteral("n.txt NEW Up");
        // Content unchanged: the journal's time is written back.
        QTest::newRow("known file whose time became 0") << qint64(0) << true << QStringLiteral("n.txt UPDATE_METADATA Down");
    }

    void invalidModificationTime()
    {
        QFETCH(qint64, mtime);
        QFETCH(bool, known);
        QFETCH(QString, expected);

        Fixture f;
        if (known) {
            f.putBoth(QStringLiteral("n.txt"), "data");
            f.recordAll();
        } else {
            f.writeLocal(QStringLiteral("n.txt"), "data");
        }
        // Set after recordAll(), so for a known file the journal keeps baseMtime. That is the
        // value the item has to carry at the end.
        f.setLocalMtime(QStringLiteral("n.txt"), mtime);
        f.run();
        QCOMPARE(f.actions(), QStringList { expected });
        if (expected.contains(QLatin1String("ERROR")))
            QCOMPARE(f.item(QStringLiteral("n.txt"))->_errorString, QStringLiteral("Cannot sync due to invalid modification time"));
        if (known)
            QCOMPARE(f.item(QStringLiteral("n.txt"))->_modtime, baseMtime);
    }

    // ---- incomplete or hostile server data

    void incompleteServerEntriesAreErrorsAndDeleteNothing_data()
    {
        // Each row leaves out one or more of the four properties built below. The file is known to
        // the journal and present on the disk, so treating the damaged entry as missing would lead
        // to a local deletion.
        QTest::addColumn<QByteArray>("props");
        QTest::addColumn<QString>("message");
        const QByteArray perm = "<vy:permissions>RGDNVW</vy:permissions>";
        const QByteArray etag = "<d:getetag>\"e1\"</d:getetag>";
        const QByteArray id = "<vy:id>00000009inst</vy:id>";
        const QByteArray size = "<d:getcontentlength>12</d:getcontentlength>";
        QTest::newRow("no etag") << QByteArray(perm + id + size) << QStringLiteral("Server reported no ETag");
        // Missing fields are gathered into one message, not reported one at a time.
        QTest::newRow("no size and no file id") << QByteArray(perm + etag) << QStringLiteral("Server reported no size, file id");
        QTest::newRow("no permissions") << QByteArray(etag + id + size) << QStringLiteral("Server reported no permission");
    }

    void incompleteServerEntriesAreErrorsAndDeleteNothing()
    {
        QFETCH(QByteArray, props);
        QFETCH(QString, message);

        Fixture f;
        f.putBoth(QStringLiteral("a.txt"), "content of a");
        f.recordAll();
        FaultRule rule;
        rule.method = "PROPFIND";
        // Anchored at both ends with an optional last slash, so the prepared answer replaces the
        // listing of the root and leaves requests for other paths alone.
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/?$"));
        rule.status = 207;
        rule.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        rule.body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\">"
                    "<d:response><d:href>/remote.php/dav/files/admin/</d:href><d:propstat><d:prop>"
                    "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag>"
                    "<vy:permissions>RGDNVCK</vy:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                    "<d:response><d:href>/remote.php/dav/files/admin/a.txt</d:href><d:propstat><d:prop><d:resourcetype/>"
                    + props + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        f.server.addFault(rule);

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        // The list must match as a whole. An extra REMOVE for a.txt, the dangerous outcome, would
        // fail here even if the error were reported too.
        QCOMPARE(f.actions(), QStringList { QStringLiteral("a.txt ERROR None") });
        QCOMPARE(f.item(QStringLiteral("a.txt"))->_errorString, message);
    }

    void hostileServerNamesAreNeverJoined()
    {
        Fixture f;
        f.putBoth(QStringLiteral("a.txt"), "content of a");
        f.recordAll();
        FaultRule rule;
        rule.method = "PROPFIND";
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/?$"));
        rule.status = 207;
        rule.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        // Builds one complete file entry for a given path. All properties are present, so an entry
        // can be refused for its name alone.
        auto entry = [](const QByteArray &href) -> QByteArray {
            return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype/>"
                   "<d:getetag>\"e\"</d:getetag><vy:id>1inst</vy:id><vy:permissions>RGDNVW</vy:permissions>"
                   "<d:getcontentlength>1</d:getcontentlength><d:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</d:getlastmodified>"
                   "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        rule.body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\">"
                    "<d:response><d:href>/remote.php/dav/files/admin/</d:href><d:propstat><d:prop>"
                    "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag>"
                    "<vy:permissions>RGDNVCK</vy:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                    + entry("/remote.php/dav/files/admin/a.txt") + entry("/remote.php/dav/files/admin/evil%00name")
                    + "</d:multistatus>";
        f.server.addFault(rule);

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        for (const auto &item : f.items)
            QVERIFY2(!item->_file.contains(QChar(0)), qPrintable(describe(*item)));
        // The %00 in the path decodes to a NUL character inside the name. The entry is dropped
        // with one message, in which the character is written out as \0, and a.txt from the same
        // listing is handled as usual.
        QCOMPARE(f.guiErrors.size(), 1);
        QVERIFY(f.guiErrors.first().contains(QLatin1String("evil\\0name")));
        QVERIFY(QFile::exists(f.local(QStringLiteral("a.txt"))));
    }

    // A damaged journal row never turns into a path outside the folder.
    void brokenJournalNamesAreNeverJoined()
    {
        Fixture f;
        SyncJournalFileRecord rec;
        // The row names the parent folder. Joined to the local path it would lead outside the
        // synced folder, so the run has to skip it, say so once and still finish.
        rec._path = "..";
        rec._type = ItemTypeFile;
        rec._modtime = baseMtime;
        rec._etag = "e";
        rec._fileId = "1";
        QVERIFY(f.journal->setFileRecord(rec));
        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.actions(), QStringList());
        QCOMPARE(f.guiErrors.size(), 1);
        QVERIFY(f.guiErrors.first().contains(QLatin1String("journal")));
    }

    void singleComponentNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("a.txt") << true;
        // Dots are harmless as part of a longer name. Just the two names that consist of one or
        // two dots and nothing else are refused, along with empty names and names with a slash or
        // NUL.
        QTest::newRow("dots inside") << QStringLiteral("..a..") << true;
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    }

    void singleComponentNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidSingleComponentName(name), valid);
    }

    // ---- listing failures

    void forbiddenFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("fatal");
        QTest::newRow("sub-folder: skipped") << QStringLiteral("A") << false;
        QTest::newRow("root: the run ends") << QStringLiteral("") << true;
    }

    void forbiddenFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, fatal);

        Fixture f;
        syncedBaseTree(f);
        applyRemote(f, QStringLiteral("put A/x.txt")); // makes A listed
        FaultRule rule;
        rule.method = "PROPFIND";
        // For A the pattern fits the path with or without a slash at the end. For the root the
        // folder is empty, and what is left fits the path that ends in "admin/".
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/") + folder + QStringLiteral("/?$"));
        rule.status = 403;
        f.server.addFault(rule);

        f.run();
        if (fatal) {
            QCOMPARE(f.fatalErrors.size(), 1);
            QVERIFY(f.fatalErrors.first().startsWith(QLatin1String("Server replied with an error while reading directory \"\" : ")));
            // A fatal error takes the place of finished(); the two must not both arrive for one
            // run.
            QCOMPARE(f.finishedCount, 0);
        } else {
            QCOMPARE(f.fatalErrors, QStringList());
            QCOMPARE(f.finishedCount, 1);
            // The refused folder is set aside and the rest of the tree goes on. Its files are not
            // listed as removed, although the server showed none of them.
            QCOMPARE(f.actions(), QStringList { QStringLiteral("A IGNORE Down") });
        }
    }

    // A failing listing below the root ends the run once, with a fatal
    // error and without a finished signal, and no further listing starts.
    void listingFailureEndsTheRunOnce()
    {
        Fixture f;
        // With one request at a time the folders are listed in order, so it is known which of them
        // came before the failure. Nothing is recorded in the journal, hence no folder can be
        // skipped as unchanged.
        f.options._parallelNetworkJobs = 1;
        for (const char *d : { "A", "B", "C", "D" }) {
            f.mkdirBoth(QString::fromLatin1(d));
            f.putBoth(QString::fromLatin1(d) + QStringLiteral("/f.txt"), "x");
        }
        FaultRule rule;
        rule.method = "PROPFIND";
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/B/?$"));
        // Below 403: not a folder to skip but a broken server.
        rule.status = 400;
        f.server.addFault(rule);

        f.run();
        QCOMPARE(f.fatalErrors.size(), 1);
        QVERIFY(f.fatalErrors.first().contains(QLatin1String("\"B\"")));
        QCOMPARE(f.finishedCount, 0);
        // Root, A and B were listed; C and D never were.
        QCOMPARE(f.counter->total, 3);
    }

    void parallelListingsStayWithinTheLimit_data()
    {
        QTest::addColumn<int>("limit");
        // A limit of 0 must not stop the run for good, so it is treated like 1, which is why the
        // check below compares with qMax(1, limit).
        QTest::newRow("0 still allows one") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
    }

    void parallelListingsStayWithinTheLimit()
    {
        QFETCH(int, limit);
        Fixture f;
        f.options._parallelNetworkJobs = limit;
        for (int i = 0; i < 12; ++i) {
            const QString d = QStringLiteral("D%1").arg(i);
            f.mkdirBoth(d);
            f.putBoth(d + QStringLiteral("/sub/f.txt"), "x");
        }
        // Every listing takes a while, so the listings overlap if allowed.
        FaultRule slow;
        slow.method = "PROPFIND";
        slow.path = QRegularExpression(QStringLiteral(".*"));
        slow.transport.delayMs = 20;
        f.server.addFault(slow);

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.finishedCount, 1);
        // 25 listings: the root, twelve folders D0 to D11 and the folder "sub" in each. The
        // journal is empty, so all of them have to be asked for.
        QCOMPARE(f.counter->total, 1 + 12 + 12);
        QVERIFY2(f.counter->maxInFlight <= qMax(1, limit), qPrintable(QString::number(f.counter->maxInFlight)));
        // Keeping below the limit would be easy by listing one folder after the other. This check
        // makes sure that listings do overlap when more than one is allowed.
        if (limit > 1)
            QVERIFY(f.counter->maxInFlight > 1);
    }

    void abortedRunEndsWithoutSignals()
    {
        Fixture f;
        for (int i = 0; i < 5; ++i)
            f.putBoth(QStringLiteral("D%1/f.txt").arg(i), "x");
        FaultRule slow;
        slow.method = "PROPFIND";
        slow.path = QRegularExpression(QStringLiteral(".*"));
        slow.transport.delayMs = 50;
        f.server.addFault(slow);

        // run() would wait for the end, so the phase and the root job are set up by hand here.
        auto *phase = f.makePhase();
        phase->startJob(new ProcessDirectoryJob(phase, PinState::AlwaysLocal, 0, phase));
        // The second listing is requested once the root has been answered, so at this point work
        // in a sub-folder is under way.
        QTRY_VERIFY(f.counter->total >= 2);
        // The engine drops the phase when the user aborts.
        f.phase.reset();
        // Far longer than the 50 ms each answer is held back. Replies still on their way when the
        // phase was destroyed have time to arrive, and must neither crash nor report anything.
        QTest::qWait(300);
        QCOMPARE(f.finishedCount, 0);
        QCOMPARE(f.fatalErrors, QStringList());
    }

    // A listing job goes once it reported, also one that failed: the
    // directory job that started it lives on while the folders below it are
    // gone through (the root's for the whole run), and each folder of a
    // deep tree would otherwise keep its listing, with all the entries it
    // read, until the run ends.
    void listingJobsGoOnceTheyReported_data()
    {
        QTest::addColumn<bool>("forbidden");
        QTest::newRow("listings that succeed") << false;
        QTest::newRow("a listing the server refuses") << true;
    }

    void listingJobsGoOnceTheyReported()
    {
        QFETCH(bool, forbidden);
        Fixture f;
        f.options._parallelNetworkJobs = 1;
        QString path;
        // Each round goes one folder deeper and adds a sibling: first A and AX, then A/B and A/BX,
        // down to E. That makes ten folders and, with the root, 11 listings.
        for (const char *d : { "A", "B", "C", "D", "E" }) {
            path += QString::fromLatin1(d);
            f.mkdirBoth(path);
            f.putBoth(path + QStringLiteral("/f.txt"), "x");
            f.putBoth(path + QStringLiteral("X/g.txt"), "x");
            path += QLatin1Char('/');
        }
        if (forbidden) {
            FaultRule rule;
            rule.method = "PROPFIND";
            rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/A/B/CX/?$"));
            rule.status = 403;
            f.server.addFault(rule);
        }

        auto *phase = f.makePhase();
        // Every listing job there has been, by a number of its own (a job
        // that went may leave its address to the next): in the order they
        // reported, and those still alive.
        int jobs = 0;
        QList<int> reported;
        QSet<int> alive;
        // Called from within createRequest(), when the job that sends the request already exists
        // as a descendant of the phase. Jobs that carry a number are skipped, so each one is
        // counted and connected once.
        f.counter->onListing = [&] {
            for (auto *job : phase->findChildren<DiscoverySingleDirectoryJob *>()) {
                if (job->property("listingNumber").isValid())
                    continue;
                const int number = ++jobs;
                job->setProperty("listingNumber", number);
                alive.insert(number);
                connect(job, &QObject::destroyed, this, [&alive, number] { alive.remove(number); });
                connect(job, &DiscoverySingleDirectoryJob::finished, this, [&reported, number] { reported.append(number); });
            }
        };
        // Only the last to report may still wait for its turn to go when
        // the run ends.
        QList<int> lingering;
        connect(phase, &DiscoveryPhase::finished, this, [&] {
            // Stops one short of the end of the list: the last job to report may still be waiting
            // for the event loop to delete it. An earlier one that is alive here was kept too
            // long.
            for (int i = 0; i + 1 < reported.size(); ++i) {
                if (alive.contains(reported.at(i)))
                    lingering.append(reported.at(i));
            }
        });
        f.run();
        // The hook holds references to local variables of this test, so it is taken out once they
        // are no longer needed.
        f.counter->onListing = nullptr;
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.finishedCount, 1);
        // As many numbered jobs as counted requests, which shows that the hook missed none and
        // that the check for lingering jobs covers all of them.
        QCOMPARE(jobs, f.counter->total);
        QCOMPARE(reported.size(), f.counter->total);
        QVERIFY(f.counter->total >= 10);
        QCOMPARE(lingering.size(), 0);
        // The last job goes once the event loop has run again, hence the repeated check.
        QTRY_COMPARE(alive.size(), 0);
    }

    // ---- selective sync and big folders

    void selectiveSyncBlackList()
    {
        Fixture f;
        f.mkdirBoth(QStringLiteral("S"));
        f.putBoth(QStringLiteral("S/kept.txt"), "unchanged");
        f.putBoth(QStringLiteral("S/edited.txt"), "old");
        f.recordAll();
        // Edited after recordAll(), with another size and time, so the file differs from its
        // journal row while kept.txt still matches. This difference decides which of the two may
        // be removed.
        f.writeLocal(QStringLiteral("S/edited.txt"), "edited locally", baseMtime + 5);
        QVERIFY(f.remote()->putFile(QStringLiteral("S/new.txt"), "new on server", baseMtime));
        // Entries of this list end with a slash. findPathInList_data() shows why: the slash keeps
        // "A/" from matching a folder called AB.
        f.blackList = QStringList { QStringLiteral("S/") };

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        // The unchanged copy goes, the edited one stays and is reported; the
        // folder is kept for it; nothing is downloaded.
        QCOMPARE(f.actions(), QStringList({ QStringLiteral("S/edited.txt IGNORE None"), QStringLiteral("S/kept.txt REMOVE Down") }));
        QCOMPARE(f.item(QStringLiteral("S/edited.txt"))->_errorString,
            QStringLiteral("Ignored because of the \"choose what to sync\" blacklist"));
    }

    void newBigFolder_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("heldBack");
        // The folder holds 10 bytes.
        QTest::newRow("exactly the limit: held back") << qint64(10) << true;
        QTest::newRow("one byte below the limit: synced") << qint64(11) << false;
        QTest::newRow("no limit") << qint64(-1) << false;
    }

    void newBigFolder()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, heldBack);
        Fixture f;
        QVERIFY(f.remote()->putFile(QStringLiteral("Big/f.txt"), "0123456789", baseMtime));
        f.options._newBigFolderSizeLimit = limit;
        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        if (heldBack) {
            QCOMPARE(f.bigFolders, QStringList { QStringLiteral("Big") });
            // Nothing is planned for a folder that waits for the user's decision, neither the
            // folder itself nor the file in it.
            QCOMPARE(f.actions(), QStringList());
        } else {
            QCOMPARE(f.bigFolders, QStringList());
            QCOMPARE(f.actions(), QStringList({ QStringLiteral("Big NEW Down"), QStringLiteral("Big/f.txt NEW Down") }));
        }
    }

    // ---- both sides changed, the server may hold this client's last upload

    void uploadRecordMeetsTheServersChecksum_data()
    {
        QTest::addColumn<QByteArray>("uploadedChecksum");
        QTest::addColumn<QStringList>("expected");
        const QByteArray serverChecksum = "SHA1:0123456789abcdef0123456789abcdef01234567";
        // The upload reached the server, but the run ended before the
        // journal was updated.
        QTest::newRow("the server holds our upload") << serverChecksum << QStringList();
        // Another client's version arrived after our upload had failed.
        QTest::newRow("the server holds another version")
            << QByteArray("SHA1:fedcba9876543210fedcba9876543210fedcba98") << QStringList { QStringLiteral("a.txt CONFLICT None") };
    }

    void uploadRecordMeetsTheServersChecksum()
    {
        QFETCH(QByteArray, uploadedChecksum);
        QFETCH(QStringList, expected);

        Fixture f;
        f.putBoth(QStringLiteral("a.txt"), "old");
        f.recordAll();
        // A lambda called on the spot, so the row as it was before the run can be kept in a
        // constant and compared afterwards.
        const SyncJournalFileRecord before = [&] {
            SyncJournalFileRecord rec;
            f.journal->getFileRecord(QStringLiteral("a.txt"), &rec);
            return rec;
        }();
        f.writeLocal(QStringLiteral("a.txt"), "uploaded content", baseMtime + 7);
        DavNode *n = f.remote()->putFile(QStringLiteral("a.txt"), "uploaded content", baseMtime + 7);
        // Not the real hash of the content. The test is about whether this text equals the
        // checksum of the recorded upload, and nothing here computes it from the bytes.
        n->checksums = "SHA1:0123456789abcdef0123456789abcdef01234567";
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._modtime = baseMtime + 7;
        // The length of "uploaded content". Size and time describe the local file as it is now, so
        // the upload record belongs to this version; just the checksum differs between the rows.
        info._size = 16;
        info._contentChecksum = uploadedChecksum;
        info._transferid = 1;
        f.journal->setUploadInfo(QStringLiteral("a.txt"), info);

        f.run();
        QCOMPARE(f.actions(), expected);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        if (expected.isEmpty()) {
            // When the checksums agree, the run finishes what the broken one left undone: the
            // journal row takes over the server's etag and checksum, and no item asks for a
            // transfer.
            QCOMPARE(rec._etag, Utility::normalizeEtag(n->etag));
            QCOMPARE(rec._checksumHeader, n->checksums);
        } else {
            // Nothing of the other version is taken as ours.
            QCOMPARE(rec._etag, before._etag);
            QCOMPARE(rec._checksumHeader, before._checksumHeader);
        }
    }

    void lockedFileSchedulesAnotherSync()
    {
        Fixture f;
        f.putBoth(QStringLiteral("a.txt"), "content");
        f.recordAll();
        // Locking has to be announced by the server. The test checks below that the account sees
        // it as available, so a missing capability cannot be mistaken for a missing lock.
        f.account->setCapabilities({ { QStringLiteral("files"), QVariantMap { { QStringLiteral("locking"), QStringLiteral("1.0") } } } });
        DavNode *n = f.remote()->find(QStringLiteral("a.txt"));
        n->lock.locked = true;
        // Expired two seconds ago.
        n->lock.time = QDateTime::currentSecsSinceEpoch() - 62;
        n->lock.timeout = 60;

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QVERIFY(f.account->capabilities().filesLockAvailable());
        QVERIFY(f.phase->_anotherSyncNeeded);
        // Locked 62 seconds ago for 60 seconds, the lock has -2 seconds left. The scheduled delay
        // is still 5 seconds, so an expired lock leads neither to a negative delay nor to a sync
        // at once.
        QCOMPARE(f.phase->_filesNeedingScheduledSync.value(QStringLiteral("a.txt")), qint64(5));
    }

    void staleJournalRowIsDropped()
    {
        Fixture f;
        f.putBoth(QStringLiteral("a.txt"), "content");
        f.recordAll();
        QString error;
        QVERIFY(f.remote()->remove(f.remote()->find(QStringLiteral("a.txt")), &error));
        QVERIFY(QFile::remove(f.local(QStringLiteral("a.txt"))));
        f.run();
        QCOMPARE(f.actions(), QStringList());
        SyncJournalFileRecord rec;
        // The lookup returns true although the row is gone: that value means the query worked.
        // Whether a row was found is told by isValid().
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    // ---- virtual files with a suffix

    void suffixVirtualFiles_data()
    {
        QTest::addColumn<QString>("serverFile");
        QTest::addColumn<int>("pin");
        // The pin state is passed as an int and turned back into the enum in the test, which saves
        // registering the type for the data table.
        QTest::addColumn<QString>("expected");
        QTest::newRow("new server file becomes a placeholder")
            << QStringLiteral("n.txt") << int(PinState::Unspecified) << QStringLiteral("n.txt.vyvirtual NEW Down");
        QTest::newRow("pinned to the disk: downloaded")
            << QStringLiteral("n.txt") << int(PinState::AlwaysLocal) << QStringLiteral("n.txt NEW Down");
        // A shortcut comes down as a real file even where the folder's pin state would allow a
        // placeholder.
        QTest::newRow("shortcuts are always downloaded")
            << QStringLiteral("s.lnk") << int(PinState::Unspecified) << QStringLiteral("s.lnk NEW Down");
        // A server file with this ending could not be told from a placeholder on the disk, so it
        // is left out and reported.
        QTest::newRow("server name with the suffix is never synced")
            << QStringLiteral("x.vyvirtual") << int(PinState::Unspecified) << QStringLiteral("x.vyvirtual IGNORE None");
    }

    void suffixVirtualFiles()
    {
        QFETCH(QString, serverFile);
        QFETCH(int, pin);
        QFETCH(QString, expected);
        Fixture f;
        f.options._vfs = QSharedPointer<Vfs>(new SuffixVfs(PinState(pin)));
        QVERIFY(f.remote()->putFile(serverFile, "data", baseMtime));
        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.actions(), QStringList { expected });
        if (expected.contains(QLatin1String("IGNORE")))
            QCOMPARE(f.items.first()->_errorString, QStringLiteral("File has extension reserved for virtual files."));
    }

    // A deleted placeholder is made again; a placeholder whose file is gone
    // from the server is removed.
    void suffixPlaceholderLifecycle_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("placeholderOnDisk");
        QTest::addColumn<QString>("expected");
        QTest::newRow("placeholder deleted locally") << true << false << QStringLiteral("p.txt.vyvirtual NEW Down");
        QTest::newRow("file gone from the server") << false << true << QStringLiteral("p.txt.vyvirtual REMOVE Down");
        QTest::newRow("unchanged") << true << true << QString();
    }

    void suffixPlaceholderLifecycle()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, placeholderOnDisk);
        QFETCH(QString, expected);
        Fixture f;
        f.options._vfs = QSharedPointer<Vfs>(new SuffixVfs(PinState::Unspecified));
        // The node is needed for the journal row below, so the file is created on the server in
        // every row and removed again later where the row asks for it.
        const DavNode *node = f.remote()->putFile(QStringLiteral("p.txt"), "server data", baseMtime);
        QVERIFY(node);
        f.writeLocal(QStringLiteral("p.txt.vyvirtual"), "");
        quarn_file_stat_s st;
        QVERIFY(quarn_vio_local_stat(f.local(QStringLiteral("p.txt.vyvirtual")), &st) == 0);
        SyncJournalFileRecord rec;
        rec._path = "p.txt.vyvirtual";
        rec._inode = st.inode;
        rec._modtime = baseMtime;
        rec._type = ItemTypeVirtualFile;
        rec._etag = Utility::normalizeEtag(node->etag);
        rec._fileId = f.remote()->fileIdOf(node).toUtf8();
        // The size of the file on the server, not of the placeholder, which has 0 bytes on the
        // disk. Name and type in the row are those of the placeholder.
        rec._fileSize = node->size;
        rec._remotePerm = RemotePermissions::fromServerString(node->effectivePermissions());
        QVERIFY(f.journal->setFileRecord(rec));
        QString error;
        if (!onServer)
            QVERIFY(f.remote()->remove(f.remote()->find(QStringLiteral("p.txt")), &error));
        if (!placeholderOnDisk)
            QVERIFY(QFile::remove(f.local(QStringLiteral("p.txt.vyvirtual"))));

        f.run();
        QCOMPARE(f.fatalErrors, QStringList());
        QCOMPARE(f.actions(), expected.isEmpty() ? QStringList() : QStringList { expected });
    }

    // Mail clients, touch, cp -r, a checkout or tar x write files anew with
    // a new time and the same content: only the time goes up to the record.
    // Other bytes of the same size are an edit.
    void rewrittenFileWithSameContent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("rewritten");
        QTest::addColumn<QString>("expected");
        const QByteArray same("Subject: hello");
        // 14 bytes like the other text and different in case alone, so size gives no hint and the
        // content has to be compared.
        const QByteArray other("Subject: HELLO");
        QTest::newRow("mail file") << QStringLiteral("m.eml") << same << QStringLiteral("m.eml UPDATE_METADATA Up");
        QTest::newRow("mail file, upper case") << QStringLiteral("m.EML") << same << QStringLiteral("m.EML UPDATE_METADATA Up");
        QTest::newRow("other file") << QStringLiteral("m.txt") << same << QStringLiteral("m.txt UPDATE_METADATA Up");
        QTest::newRow("mail file, other bytes") << QStringLiteral("m.eml") << other << QStringLiteral("m.eml SYNC Up");
        QTest::newRow("other file, other bytes") << QStringLiteral("m.txt") << other << QStringLiteral("m.txt SYNC Up");
    }

    void rewrittenFileWithSameContent()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, rewritten);
        QFETCH(QString, expected);
        Fixture f;
        f.putBoth(name, "Subject: hello");
        f.recordAll();
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(name, &rec));
        // The checksum of the last synced content is what lets the run decide without a transfer:
        // the new file has another time in all rows, and its checksum either equals this one or
        // does not.
        rec._checksumHeader = "SHA1:" + ComputeChecksum::computeNowOnFile(f.local(name), "SHA1");
        QVERIFY(f.journal->setFileRecord(rec));
        // Saved anew: the times of the write.
        f.writeLocal(name, rewritten, 0);

        f.run();
        QCOMPARE(f.actions(), QStringList { expected });
    }

    // ---- listing jobs

    void serverListingFields_data()
    {
        // The server answer is the same for all rows; a row picks one entry by name and one of its
        // fields, which is compared as text.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a folder has no size of its own") << QStringLiteral("dir") << QStringLiteral("size") << QStringLiteral("0");
        // 3000000000 is more than the 2147483647 that fits in a signed 32-bit number, so a
        // narrower type on the way would spoil the value.
        QTest::newRow("folder sizes beyond 32 bits") << QStringLiteral("dir") << QStringLiteral("sizeOfFolder") << QStringLiteral("3000000000");
        // The root of this listing has an M of its own, so dir merely lies inside the mounted
        // storage. Its M is turned into a small m; without this each sub-folder would look like a
        // mount.
        QTest::newRow("mounted only at the top of an external storage")
            << QStringLiteral("dir") << QStringLiteral("perm") << QStringLiteral("WDNVCKm");
        // A length that was not sent is -1, so it can be told from an empty file. A length that
        // was sent but makes no sense, as in the next two rows, is 0.
        QTest::newRow("file without a length") << QStringLiteral("nolen.txt") << QStringLiteral("size") << QStringLiteral("-1");
        QTest::newRow("negative length") << QStringLiteral("neg.txt") << QStringLiteral("size") << QStringLiteral("0");
        QTest::newRow("length that is no number") << QStringLiteral("abc.txt") << QStringLiteral("size") << QStringLiteral("0");
        QTest::newRow("date that does not parse") << QStringLiteral("baddate.txt") << QStringLiteral("modtime") << QStringLiteral("0");
        QTest::newRow("date") << QStringLiteral("nolen.txt") << QStringLiteral("modtime") << QStringLiteral("1600000000");
        QTest::newRow("share type without permissions") << QStringLiteral("share.txt") << QStringLiteral("perm") << QStringLiteral("null");
        QTest::newRow("share type without permissions is not shared by me")
            << QStringLiteral("share.txt") << QStringLiteral("sharedByMe") << QStringLiteral("false");
        QTest::newRow("share type with permissions") << QStringLiteral("shared.txt") << QStringLiteral("perm") << QStringLiteral("WS");
        // The server sends three checksums in one text, with SHA1 in the middle, so taking the
        // first or the last one would fail.
        QTest::newRow("strongest checksum") << QStringLiteral("nolen.txt") << QStringLiteral("checksum") << QStringLiteral("SHA1:abc");
        QTest::newRow("etag without quotes") << QStringLiteral("nolen.txt") << QStringLiteral("etag") << QStringLiteral("e1");
    }

    void serverListingFields()
    {
        QFETCH(QString, name);
        QFETCH(QString, field);
        QFETCH(QString, expected);

        Fixture f;
        // Wraps the given properties in one entry below the user's folder. An empty path describes
        // the folder being listed.
        auto entry = [](const QByteArray &href, const QByteArray &props) -> QByteArray {
            return "<d:response><d:href>/remote.php/dav/files/admin/" + href + "</d:href><d:propstat><d:prop>" + props
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        const QByteArray date = "<d:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</d:getlastmodified>";
        FaultRule rule;
        rule.method = "PROPFIND";
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/?$"));
        rule.status = 207;
        rule.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        rule.body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\">"
            + entry("", "<d:resourcetype><d:collection/></d:resourcetype><vy:permissions>RGDNVCKM</vy:permissions><vy:data-fingerprint></vy:data-fingerprint>")
            + entry("dir/", "<d:resourcetype><d:collection/></d:resourcetype><d:getcontentlength>1234</d:getcontentlength>"
                            "<vy:size>3000000000</vy:size><vy:permissions>WDNVCKM</vy:permissions>")
            + entry("nolen.txt", "<d:resourcetype/><d:getetag>\"e1\"</d:getetag>" + date
                    + "<vy:checksums><vy:checksum>ADLER32:12 SHA1:abc MD5:def</vy:checksum></vy:checksums>")
            + entry("neg.txt", "<d:resourcetype/><d:getcontentlength>-5</d:getcontentlength>")
            + entry("abc.txt", "<d:resourcetype/><d:getcontentlength>abc</d:getcontentlength>")
            + entry("baddate.txt", "<d:resourcetype/><d:getlastmodified>yesterday</d:getlastmodified>")
            + entry("share.txt", "<d:resourcetype/><vy:share-types><vy:share-type>0</vy:share-type></vy:share-types>")
            + entry("shared.txt", "<d:resourcetype/><vy:permissions>W</vy:permissions><vy:share-types><vy:share-type>0</vy:share-type></vy:share-types>")
            + "</d:multistatus>";
        f.server.addFault(rule);

        auto *job = new DiscoverySingleDirectoryJob(f.account, QStringLiteral("/"));
        // Marks the job as listing the top folder, whose own entry below carries the data
        // fingerprint that is checked afterwards.
        job->setIsRootPath();
        QVector<RemoteInfo> entries;
        QByteArray fingerprint;
        bool done = false;
        connect(job, &DiscoverySingleDirectoryJob::finished, this, [&](const HttpResult<QVector<RemoteInfo>> &result) {
            // A failed check returns from this lambda and leaves "done" false, so the wait below
            // fails as well and does not go on with empty data.
            QVERIFY(result);
            entries = *result;
            fingerprint = job->_dataFingerprint;
            done = true;
        });
        job->start();
        QTRY_VERIFY(done);
        // An empty fingerprint still counts as one.
        QCOMPARE(fingerprint, QByteArray("[empty]"));

        const RemoteInfo *info = nullptr;
        // "info" points into this vector, so the vector must not change afterwards. The const view
        // also keeps the loop from making a copy of it.
        for (const auto &e : qAsConst(entries)) {
            if (e.name == name)
                info = &e;
        }
        QVERIFY(info);
        QString actual;
        if (field == QLatin1String("size"))
            actual = QString::number(info->size);
        else if (field == QLatin1String("sizeOfFolder"))
            actual = QString::number(info->sizeOfFolder);
        else if (field == QLatin1String("modtime"))
            actual = QString::number(info->modtime);
        else if (field == QLatin1String("perm"))
            actual = info->remotePerm.isNull() ? QStringLiteral("null") : info->remotePerm.toString();
        else if (field == QLatin1String("sharedByMe"))
            actual = info->sharedByMe ? QStringLiteral("true") : QStringLiteral("false");
        else if (field == QLatin1String("checksum"))
            actual = QString::fromUtf8(info->checksumHeader);
        else if (field == QLatin1String("etag"))
            actual = QString::fromUtf8(info->etag);
        QCOMPARE(actual, expected);
    }

    void localListingProblems_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("fatalError");
        // The %1 is filled in by the test with the full path, which is not known before the
        // temporary directory exists.
        QTest::newRow("missing directory") << QStringLiteral("missing") << QStringLiteral("Directory not found: %1");
        QTest::newRow("a file, not a directory") << QStringLiteral("file") << QStringLiteral("Error while opening directory %1");
    }

    // Listing dates in the servers' usual form are read without QDateTime;
    // every form gives what QDateTime's reader gives.
    void listingDatesReadAsQDateTimeReadsThem_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("usual form") << QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(784111777);
        QTest::newRow("leap day") << QStringLiteral("Thu, 29 Feb 2024 23:59:59 GMT") << qint64(1709251199);
        QTest::newRow("new year") << QStringLiteral("Sat, 01 Jan 2000 00:00:00 GMT") << qint64(946684800);
        QTest::newRow("end of a 30-day month") << QStringLiteral("Wed, 30 Apr 2025 12:00:00 GMT") << qint64(1746014400);
        QTest::newRow("blanks around") << QStringLiteral("  Sun, 13 Dec 2026 08:00:00 GMT ") << qint64(1797148800);
        QTest::newRow("one-digit day") << QStringLiteral("Sun, 6 Nov 1994 08:49:37 GMT") << qint64(784111777);
        // Two hours ahead of GMT, 10:49:37 is the same second as the 08:49:37 of the first row, so
        // both give 784111777.
        QTest::newRow("offset") << QStringLiteral("Sun, 06 Nov 1994 10:49:37 +0200") << qint64(784111777);
        QTest::newRow("no such day") << QStringLiteral("Mon, 30 Feb 2026 10:00:00 GMT") << qint64(0);
        QTest::newRow("hour 24") << QStringLiteral("Sun, 06 Nov 1994 24:00:00 GMT") << qint64(0);
        QTest::newRow("unknown month") << QStringLiteral("Sun, 06 Noz 1994 08:49:37 GMT") << qint64(0);
        // One second before the epoch would be -1. The parser returns 0 for it, the same value it
        // gives for text it cannot read, so 0 means that there is no usable date.
        QTest::newRow("before the epoch") << QStringLiteral("Wed, 31 Dec 1969 23:59:59 GMT") << qint64(0);
        QTest::newRow("not a date") << QStringLiteral("yesterday") << qint64(0);
        QTest::newRow("empty") << QString() << qint64(0);
    }
    void listingDatesReadAsQDateTimeReadsThem()
    {
        QFETCH(QString, date);
        QFETCH(qint64, seconds);
        QCOMPARE(parseHttpDate(date), seconds);
        // A second check that does not rest on the numbers in the table: Qt's own reader gets the
        // same text, and results that are invalid or not positive count as 0.
        const QDateTime byQt = QDateTime::fromString(date.trimmed(), Qt::RFC2822Date);
        QCOMPARE(parseHttpDate(date), byQt.isValid() && byQt.toSecsSinceEpoch() > 0 ? byQt.toSecsSinceEpoch() : qint64(0));
    }

    void localListingProblems()
    {
        QFETCH(QString, what);
        QFETCH(QString, fatalError);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/x");
        if (what == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // run() is called in this thread instead of a pool, so the signals have been emitted when
        // it returns and no waiting is needed. In the "missing" row the path was never created.
        DiscoverySingleLocalDirectoryJob job(AccountPtr(), path, nullptr);
        QSignalSpy fatal(&job, &DiscoverySingleLocalDirectoryJob::finishedFatalError);
        QSignalSpy ok(&job, &DiscoverySingleLocalDirectoryJob::finished);
        job.run();
        QCOMPARE(ok.count(), 0);
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), fatalError.arg(path));
    }

    // A directory whose reading breaks off after its first entry must not
    // pass for one that holds only that entry: the entries never read would
    // look deleted here and be deleted on the server.
    void directoryThatBreaksWhileReadRemovesNothing_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("the synced folder itself") << QString();
        QTest::newRow("a folder in it") << QStringLiteral("A");
    }

    void directoryThatBreaksWhileReadRemovesNothing()
    {
        QFETCH(QString, folder);
        Fixture f;
        syncedBaseTree(f);
        // The folder is listed on the server as well.
        f.remote()->putFile(QStringLiteral("A/n.txt"), "new", baseMtime);
        f.remote()->putFile(QStringLiteral("n.txt"), "new", baseMtime);
        // The canonical path has no slash at the end and no symbolic link in it. The same text
        // serves to choose the directory that breaks and as part of the expected error message.
        const QString path = QFileInfo(f.local(folder)).canonicalFilePath();
        ReaddirFault::failAfterFirstEntry(QFile::encodeName(path));
        f.run();
        // Switched off before the first check that could leave the test, so a failure here does
        // not make directories break in later tests.
        ReaddirFault::failAfterFirstEntry(QByteArray());

        // Without a fault there would be no REMOVE either, so the test first makes sure that the
        // reading did break off.
        QVERIFY2(ReaddirFault::failures() > 0, "the fault was never injected");
        for (const auto &item : qAsConst(f.items))
            QVERIFY2(item->_instruction != QUARN_INSTRUCTION_REMOVE, qPrintable(describe(*item)));
        QCOMPARE(f.fatalErrors, QStringList { QStringLiteral("Error while reading directory %1").arg(path) });
    }

    // A name that is not UTF-8 is reported on its own; the rest of the
    // directory is listed.
    void localNameThatIsNotUtf8()
    {
        QTemporaryDir dir;
        QFile good(dir.path() + QStringLiteral("/good.txt"));
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.close();
        // The byte 0xff cannot occur in UTF-8. The file is made with open() because the raw bytes
        // have to reach the file system unchanged, without going through a QString.
        const QByteArray badName = QFile::encodeName(dir.path()) + "/bad\xff.txt";
        const int fd = ::open(badName.constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);

        DiscoverySingleLocalDirectoryJob job(AccountPtr(), dir.path(), nullptr);
        QSignalSpy ok(&job, &DiscoverySingleLocalDirectoryJob::finished);
        QSignalSpy ignored(&job, &DiscoverySingleLocalDirectoryJob::childIgnored);
        QSignalSpy items(&job, &DiscoverySingleLocalDirectoryJob::itemDiscovered);
        job.run();
        // The job still finishes normally. The bad name is not among the entries, but both a
        // signal and an item with an error text report it.
        QCOMPARE(ok.count(), 1);
        const auto entries = ok.first().first().value<QVector<LocalInfo>>();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().name, QStringLiteral("good.txt"));
        QCOMPARE(ignored.count(), 1);
        QCOMPARE(items.count(), 1);
        const auto item = items.first().first().value<SyncFileItemPtr>();
        QCOMPARE(item->_instruction, QUARN_INSTRUCTION_IGNORE);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(item->_errorString, QStringLiteral("Filename encoding is not valid"));
    }

    // ---- pure functions of the phase

    void findPathInList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        const QStringList ab { QStringLiteral("A/"), QStringLiteral("B/") };
        QTest::newRow("root entry matches all") << QStringList { QStringLiteral("/") } << QStringLiteral("any/thing") << true;
        QTest::newRow("the folder itself") << ab << QStringLiteral("A") << true;
        QTest::newRow("below the folder") << ab << QStringLiteral("A/x") << true;
        // "AB" begins with the letter A but not with "A/". Entries are compared with their slash,
        // so a folder whose name is merely longer does not match.
        QTest::newRow("a longer sibling name") << ab << QStringLiteral("AB") << false;
        QTest::newRow("another folder") << ab << QStringLiteral("C") << false;
        QTest::newRow("empty list") << QStringList() << QStringLiteral("A") << false;
    }

    void findPathInList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        // The namespace has to be named, as the test method has the same name and would be found
        // first.
        QCOMPARE(VYC::findPathInList(list, path), found);
    }

    void adjustRenamedPath_data()
    {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("adjusted");
        QTest::newRow("no slash") << QStringLiteral("x") << QStringLiteral("x");
        QTest::newRow("leading slash only") << QStringLiteral("/x") << QStringLiteral("/x");
        // The nearest parent is looked up first: A/B is known as A/C, which gives A/C/f. The
        // search ends there, so the rename of A to Z is not applied on top.
        QTest::newRow("deeper parent wins") << QStringLiteral("A/B/f") << QStringLiteral("A/C/f");
        QTest::newRow("outer parent") << QStringLiteral("A/D/f") << QStringLiteral("Z/D/f");
        // Just parent folders are replaced. A path without a slash has none, so "A" stays "A"
        // although the map has an entry for it.
        QTest::newRow("the path itself is not looked up") << QStringLiteral("A") << QStringLiteral("A");
    }

    void adjustRenamedPath()
    {
        QFETCH(QString, original);
        QFETCH(QString, adjusted);
        const QMap<QString, QString> renames { { QStringLiteral("A/B"), QStringLiteral("A/C") }, { QStringLiteral("A"), QStringLiteral("Z") } };
        QCOMPARE(VYC::adjustRenamedPath(renames, original), adjusted);
    }

    // A deleted folder with both a planned removal and a queued job: the
    // etag is the queued job's and the job is gone afterwards.
    void cancellingADeletedFolderTakesTheQueuedJob()
    {
        DiscoveryPhase phase;
        auto removal = SyncFileItemPtr::create();
        removal->_instruction = QUARN_INSTRUCTION_REMOVE;
        removal->_etag = "item-etag";
        phase._deletedItem.insert(QStringLiteral("d"), removal);
        auto dirItem = SyncFileItemPtr::create();
        dirItem->_etag = "job-etag";
        ProcessDirectoryJob::PathTuple path;
        path.originalPath = path.targetPath = path.serverPath = path.localPath = QStringLiteral("d");
        // A guarded pointer, which becomes null when the job is destroyed. This is how the test
        // sees below that cancelling deleted it.
        QPointer<ProcessDirectoryJob> job = new ProcessDirectoryJob(
            &phase, PinState::AlwaysLocal, path, dirItem, ProcessDirectoryJob::NormalQuery, 0, &phase);
        phase.enqueueDirectoryToDelete(QStringLiteral("d"), job);

        const auto result = phase.findAndCancelDeletedJob(QStringLiteral("d"));
        QCOMPARE(result.first, true);
        // Both the planned removal and the queued job have an etag. The caller gets the job's.
        QCOMPARE(result.second, QByteArray("job-etag"));
        QVERIFY(!job);
        // The removal item may be held elsewhere, so besides being taken out of the map it is
        // turned into an instruction that does nothing.
        QCOMPARE(removal->_instruction, QUARN_INSTRUCTION_NONE);
        QVERIFY(phase._queuedDeletedDirectories.isEmpty());
        QVERIFY(phase._deletedItem.isEmpty());
    }

    // A planned removal in a state no rename may cancel stops the run.
    void cancellingAnInconsistentDeletionIsFatal()
    {
        DiscoveryPhase phase;
        QSignalSpy fatal(&phase, &DiscoveryPhase::fatalError);
        auto item = SyncFileItemPtr::create();
        item->_instruction = QUARN_INSTRUCTION_SYNC;
        item->_etag = "e";
        phase._deletedItem.insert(QStringLiteral("f"), item);
        const auto result = phase.findAndCancelDeletedJob(QStringLiteral("f"));
        // The entry was found, so the answer is still true. The fatal error is what tells that
        // cancelling did not work: a SYNC is not a deletion that could be called off.
        QCOMPARE(result.first, true);
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), QStringLiteral("Error while canceling deletion of f"));
    }

    void externalStorageNeedsAnExactWhiteListEntry_data()
    {
        QTest::addColumn<QStringList>("whiteList");
        QTest::addColumn<bool>("heldBack");
        QTest::newRow("not listed") << QStringList() << true;
        QTest::newRow("listed itself") << QStringList { QStringLiteral("ext/") } << false;
        // The parent entry "/" covers all folders for ordinary selective sync, but external
        // storage has to be confirmed by name.
        QTest::newRow("listed only through a parent") << QStringList { QStringLiteral("/") } << true;
    }

    void externalStorageNeedsAnExactWhiteListEntry()
    {
        QFETCH(QStringList, whiteList);
        QFETCH(bool, heldBack);
        DiscoveryPhase phase;
        phase._syncOptions._confirmExternalStorage = true;
        phase._syncOptions._vfs = QSharedPointer<Vfs>(new VfsOff);
        phase.setSelectiveSyncWhiteList(whiteList);
        QSignalSpy bigFolder(&phase, &DiscoveryPhase::newBigFolder);
        int answers = 0;
        bool answer = false;
        // The M in the letters marks the folder as mounted storage, which together with the option
        // above makes the phase ask for confirmation. The callback gets true when the folder is to
        // be held back. No account is set, so an answer cannot depend on a request.
        phase.checkSelectiveSyncNewFolder(QStringLiteral("ext"), RemotePermissions::fromServerString(QStringLiteral("RGDNVCKM")),
            [&](bool result) {
                answers++;
                answer = result;
            });
        // Answered at once, without asking the server.
        QCOMPARE(answers, 1);
        QCOMPARE(answer, heldBack);
        QCOMPARE(bigFolder.count(), heldBack ? 1 : 0);
        if (heldBack)
            QCOMPARE(bigFolder.first().at(1).toBool(), true);
    }

    // Deleted folders are examined after the main tree, one at a time in
    // path order, and the run finishes once, after the last.
    void deletedFoldersRunAfterTheMainTree()
    {
        Fixture f;
        // Created and deleted in the order c, a, b, so the sorted order at the end comes from the
        // phase and not from the way the test was set up.
        for (const char *d : { "c", "a", "b" })
            f.putBoth(QString::fromLatin1(d) + QStringLiteral("/f.txt"), "x");
        f.putBoth(QStringLiteral("z.txt"), "z");
        f.recordAll();
        QString error;
        for (const char *d : { "c", "a", "b" })
            QVERIFY(f.remote()->remove(f.remote()->find(QString::fromLatin1(d)), &error));
        applyRemote(f, QStringLiteral("put z.txt"));

        f.run();
        QCOMPARE(f.finishedCount, 1);
        QStringList order;
        for (const auto &item : qAsConst(f.items))
            order.append(item->_file);
        // Compared in the order of arrival, unlike in actions(). z.txt comes first although its
        // name sorts last, since it belongs to the main tree, and each deleted folder follows its
        // own content.
        QCOMPARE(order, QStringList({ QStringLiteral("z.txt"), QStringLiteral("a/f.txt"), QStringLiteral("a"),
                            QStringLiteral("b/f.txt"), QStringLiteral("b"), QStringLiteral("c/f.txt"), QStringLiteral("c") }));
    }

    void cancellingAnUnknownDeletionFindsNothing()
    {
        DiscoveryPhase phase;
        const auto result = phase.findAndCancelDeletedJob(QStringLiteral("nothing"));
        // A path without a planned deletion gives false and an empty etag, and works on a phase
        // that was never started.
        QCOMPARE(result.first, false);
        QCOMPARE(result.second, QByteArray());
    }
};

// A core application is enough, as discovery needs an event loop but no windows. The moc file
// included below covers the Q_OBJECT classes defined in this source file.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "testdiscovery.moc"
