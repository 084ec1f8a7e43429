/*
 * Runs the discovery step of a sync against crafted folder listings and checks the instructions
 * and error texts that come out. Each test row builds a PROPFIND body, and a fresh fixture sets up
 * a server tree, a local folder and a journal that agree, apart from one etag changed to force a
 * new listing. The crafted body then replaces the server's answer for one folder, while other
 * folders are still answered from the server tree. Discovery runs in the event loop until it
 * finishes or reports a fatal error, and its signals are gathered in lists that the tests inspect.
 * The body has to be registered before the run starts, since discovery asks for the listing during
 * the run.
 */
#include <QtTest>

#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <memory>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "quarn_exclude.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "testservernam.h"
#include "utility.h"
#include "vfs.h"
#include "vio/quarn_vio_local.h"
#include "xmlnamespaces.h"

using namespace VYC;

// Discovery fed with listings no sane server sends: broken XML, names that
// try to leave the folder, names that are too long or not UTF-8, absurd
// sizes and times, the same name twice. Each must end in a clear error for
// that entry or that folder, never in an instruction that reaches outside
// the folder or drops a file the folder already holds.
namespace {

const QString user = QStringLiteral("admin");
const QString password = QStringLiteral("secret");
// The same moment as the "Sun, 13 Sep 2020 12:26:40 GMT" written into listing entries. Change both
// together, or "keep.txt" would look modified on the server.
const qint64 baseMtime = 1600000000;
// Ends in a slash so that names can be appended directly. It contains the value of `user`, and
// answerListing() spells the same path again in its pattern, so the three must change together.
const QByteArray davRoot = "/remote.php/dav/files/admin/";

// Puts the login on every request made through this manager, so no request depends on an
// authentication challenge being answered first.
class AuthNam : public TestServerNam
{
public:
    using TestServerNam::TestServerNam;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        // The incoming request is const, so the header goes on a copy. The value is "Basic "
        // followed by the Base64 form of "user:password".
        QNetworkRequest req = request;
        req.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
        return TestServerNam::createRequest(op, req, outgoingData);
    }
};

// Fixed login that is ready from the start: fetching and asking emit their signal at once, with no
// keychain or dialog, and stillValid() accepts any reply. It keeps a plain pointer to the server,
// which must outlive it.
class Credentials : public AbstractCredentials
{
public:
    explicit Credentials(TestServer *server)
        : _server(server)
    {
    }
    QString authType() const override { return QStringLiteral("test"); }
    // The leading :: picks the constant at file scope; a plain `user` would name this method
    // itself.
    QString user() const override { return ::user; }
    QString password() const override { return ::password; }
    // Hands a new manager without a parent to the caller.
    QNetworkAccessManager *createQNAM() const override { return new AuthNam(_server); }
    bool ready() const override { return true; }
    void fetchFromKeychain() override { emit fetched(); }
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *) override { return true; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    TestServer *_server;
};

// One property block of a listing entry; `props` replaces the defaults.
QByteArray entry(const QByteArray &href, bool dir = false, const QByteArray &props = QByteArray())
{
    QByteArray p = props;
    // Empty `props` selects the defaults, so no call can produce an entry without properties. The
    // default date and the length 3 agree with the "abc" files that putBoth() writes, so a default
    // entry for "keep.txt" shows no change in size or time.
    if (p.isEmpty()) {
        // The etag uses the last six bytes of the href as hex: "ep.txt" gives "e-65702e747874",
        // for "keep.txt" and "A/keep.txt" alike. The id is taken from a hash of the whole href, so
        // the same href gets the same id within a run.
        p = "<d:getetag>\"e-" + href.toHex().right(12) + "\"</d:getetag><vy:id>" + QByteArray::number(qHash(href) % 100000)
            + "inst</vy:id><vy:permissions>RGDNVWCK</vy:permissions>"
              "<d:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</d:getlastmodified>";
        // Only files carry a length; a folder entry is marked by its collection element instead.
        if (!dir)
            p += "<d:getcontentlength>3</d:getcontentlength>";
    }
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>"
        + (dir ? QByteArray("<d:resourcetype><d:collection/></d:resourcetype>") : QByteArray("<d:resourcetype/>")) + p
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Builds a complete, well-formed answer. `folder` is relative to davRoot and is either empty or
// ends in a slash, as in "A/".
QByteArray multistatus(const QByteArray &folder, const QByteArray &entries)
{
    // The listed folder's own entry comes first, as in a real PROPFIND answer of depth 1, and
    // `entries` follow it. Its properties are given explicitly, because the defaults would add a
    // date.
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\">"
        + entry(davRoot + folder, true,
            "<d:getetag>\"listed\"</d:getetag><vy:id>1inst</vy:id><vy:permissions>RGDNVCK</vy:permissions>")
        + entries + "</d:multistatus>";
}

// A folder with "keep.txt" and "A/keep.txt" synced on both sides and in
// the journal, whose listing of `folder` ("" or "A/") the server answers
// with a body of the test's choosing.
class Fixture
{
public:
    // Order matters here: the user must exist before files are put on the server, the folder "A"
    // must exist on both sides before "A/keep.txt" is written, and record() needs both sides in
    // place. A failing QVERIFY only returns from the function it stands in, so a test must ask
    // currentTestFailed() after constructing this.
    Fixture()
    {
        server.addUser(user, password);
        account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://cloud.test")));
        account->setDavUser(user);
        // The credentials point at `server`, which is declared before `account` and therefore
        // destroyed after it.
        account->setCredentials(new Credentials(&server));
        QDir().mkpath(localDir());
        journal = std::make_unique<SyncJournalDb>(tmp.path() + QStringLiteral("/journal.db"));
        excludes = std::make_unique<ExcludedFiles>(localDir());
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        // Something the server side says nothing new about: a later run must still hold it.
        QVERIFY(QDir().mkpath(local(QStringLiteral("A"))));
        QVERIFY(server.files(user)->mkpath(QStringLiteral("A")));
        putBoth(QStringLiteral("keep.txt"));
        putBoth(QStringLiteral("A/keep.txt"));
        record(QStringLiteral("A"));
        // The folder changed on the server, so it is listed again.
        SyncJournalFileRecord rec;
        // The record is read back and only its etag replaced, so inode, time, id and permissions
        // still match. The one difference left is the one that makes discovery look into "A".
        QVERIFY(journal->getFileRecord(QByteArrayLiteral("A"), &rec));
        rec._etag = "old";
        QVERIFY(journal->setFileRecord(rec));
    }

    QString localDir() const { return tmp.path() + QStringLiteral("/sync/"); }
    QString local(const QString &path) const { return localDir() + path; }

    // Writes the same three bytes with the same time to the server and to the local folder, then
    // records the pair as synced. The parent folder must already exist on both sides.
    void putBoth(const QString &path)
    {
        QVERIFY(server.files(user)->putFile(path, "abc", baseMtime));
        QFile f(local(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("abc");
        // Without this the local file would carry the current time and differ from the time stored
        // in the journal, so it would look like a local edit.
        QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(baseMtime), QFileDevice::FileModificationTime));
        f.close();
        record(path);
    }

    // Writes the journal entry that a completed sync of `path` would have left, combining the
    // inode from the local file with the etag, id and permissions from the server node. Both sides
    // must exist, or the checks below fail.
    void record(const QString &path)
    {
        DavTree *tree = server.files(user);
        const DavNode *node = tree->find(path);
        QVERIFY(node);
        quarn_file_stat_s st;
        QVERIFY(quarn_vio_local_stat(local(path), &st) == 0);
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._inode = st.inode;
        // A file's time comes from the server node, which putBoth() gave the same value as the
        // local file. A folder's local time was never set to match, so it is read from disk.
        rec._modtime = node->isDir ? st.modtime : node->mtime;
        rec._type = node->isDir ? ItemTypeDirectory : ItemTypeFile;
        rec._etag = Utility::normalizeEtag(node->etag);
        rec._fileId = tree->fileIdOf(node).toUtf8();
        rec._fileSize = node->isDir ? 0 : node->size;
        rec._remotePerm = RemotePermissions::fromServerString(node->effectivePermissions());
        QVERIFY(journal->setFileRecord(rec));
    }

    // Replaces the server's answer to PROPFIND for one folder. `folder` is given without a
    // trailing slash, "" or "A", unlike the argument of multistatus().
    void answerListing(const QString &folder, const QByteArray &body,
        const QByteArray &contentType = QByteArrayLiteral("application/xml; charset=utf-8"))
    {
        FaultRule rule;
        rule.method = "PROPFIND";
        // The end anchor limits the rule to the folder itself: "A" matches ".../admin/A" and
        // ".../admin/A/", but not ".../admin/A/keep.txt" or the root. With an empty name the root
        // matches with its trailing slash. So in rows for "A" the root listing still comes from
        // the server tree and leads discovery to "A".
        rule.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/admin/")
            + QRegularExpression::escape(folder) + QStringLiteral("/?$"));
        // 207 is the status of a normal multistatus answer, so a bad body has to be noticed from
        // its content or content type and not from the HTTP status.
        rule.status = 207;
        rule.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
        rule.body = body;
        server.addFault(rule);
    }

    // Runs one discovery from the root and returns when it has ended either way. The results
    // accumulate in the lists of this object, so each test uses a fresh fixture and calls this
    // once.
    void run()
    {
        phase = std::make_unique<DiscoveryPhase>();
        phase->_account = account;
        // The phase gets plain pointers to the journal and the exclude list, which stay owned by
        // this object.
        phase->_statedb = journal.get();
        phase->_localDir = localDir();
        phase->_remoteFolder = QStringLiteral("/");
        phase->_syncOptions = options;
        phase->_excludes = excludes.get();
        // The connections are made before startJob(), so that nothing emitted early is lost.
        // Passing the phase as context drops them when it is destroyed.
        QObject::connect(phase.get(), &DiscoveryPhase::itemDiscovered, phase.get(),
            [this](const SyncFileItemPtr &item) { items.append(item); });
        QObject::connect(phase.get(), &DiscoveryPhase::finished, phase.get(), [this] { finished++; });
        QObject::connect(phase.get(), &DiscoveryPhase::fatalError, phase.get(),
            [this](const QString &message) { fatalErrors.append(message); });
        QObject::connect(phase.get(), &DiscoveryPhase::addErrorToGui, phase.get(),
            [this](SyncFileItem::Status, const QString &message) { errors.append(message); });
        auto *root = new ProcessDirectoryJob(phase.get(), PinState::AlwaysLocal, 0, phase.get());
        phase->startJob(root);
        // Spins the event loop for up to 20 seconds. Both outcomes end the wait, because a refused
        // listing gives a fatal error and no finished signal.
        QTRY_VERIFY_WITH_TIMEOUT(finished > 0 || !fatalErrors.isEmpty(), 20000);
    }

    // Every error text the run gave: fatal, for the user, and per item.
    QString allErrors() const
    {
        QStringList all = fatalErrors + errors;
        for (const auto &item : items) {
            if (!item->_errorString.isEmpty())
                all.append(item->_file + QStringLiteral(": ") + item->_errorString);
        }
        return all.join(QLatin1Char('\n'));
    }

    // Each item as "path instruction", for failure messages.
    QString itemList() const
    {
        QStringList all;
        for (const auto &item : items)
            all.append(item->_file + QLatin1Char(' ') + QString::number(item->_instruction));
        return all.join(QStringLiteral(", "));
    }

    // Members are destroyed in reverse order, and that order is relied on: the phase goes before
    // the journal and exclude list it points to, the account before the server, and the temporary
    // directory last, after the journal inside it is closed.
    QTemporaryDir tmp;
    TestServer server;
    AccountPtr account;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<ExcludedFiles> excludes;
    SyncOptions options;
    std::unique_ptr<DiscoveryPhase> phase;
    QVector<SyncFileItemPtr> items;
    QStringList fatalErrors;
    QStringList errors;
    // A counter and not a flag, so a test can tell a second finished signal from a single one.
    int finished = 0;
};

// A path an item may carry: relative, made of valid single names.
bool staysInsideTheFolder(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    // Splitting keeps empty parts, so "A//b" is checked as "A", "" and "b", and "A/../b" has its
    // ".." checked by itself.
    const auto parts = path.split(QLatin1Char('/'));
    for (const auto &part : parts) {
        if (!isValidSingleComponentName(part))
            return false;
    }
    return true;
}

} // namespace

// Two data-driven tests share the fixture. The first covers whole listings that are refused and
// single entries with bad names or values; the second covers entries that point somewhere other
// than a direct child, and also requires that the entries after them are still used.
class TestDiscoveryBadInput : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests and redirects the standard paths, so that settings or caches
    // written meanwhile do not land in the real ones of whoever runs this.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Column "fatal": the folder's listing as a whole is refused and the run
    // ends; otherwise the run finishes and only the named entry is refused.
    void badListing_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("fatal");
        // Empty means that no particular text is required.
        QTest::addColumn<QString>("error"); // a part of the error text the user sees
        // Checked only against items that discovery reports; a path that yields no item at all
        // also passes.
        QTest::addColumn<QStringList>("refused"); // paths that must get no instruction

        const QByteArray xml = "application/xml; charset=utf-8";
        const QByteArray good = entry(davRoot + "keep.txt");
        const QByteArray goodA = entry(davRoot + "A/keep.txt");
        const QByteArray dirA = entry(davRoot + "A/", true);
        const QStringList none;

        // broken documents
        for (const QString &folder : { QString(), QStringLiteral("A") }) {
            const QByteArray f = folder.isEmpty() ? QByteArray() : folder.toUtf8() + '/';
            const QByteArray children = folder.isEmpty() ? good + dirA : goodA;
            const QByteArray whole = multistatus(f, children);
            const QByteArray tag = folder.isEmpty() ? "root: " : "folder: ";
            // The last 42 bytes close propstat, response and multistatus. Dropping 40 ends the
            // body right after the "</" of that propstat, so every name and property has arrived
            // and only the end of the document is missing. The listing must still be refused,
            // since entries could be missing from it.
            QTest::newRow(QByteArray(tag + "truncated").constData()) << folder << whole.left(whole.size() - 40) << xml << true << QString() << none;
            // replace() changes its object, so it works on a copy and `whole` stays intact.
            QTest::newRow(QByteArray(tag + "unclosed element").constData()) << folder << QByteArray(whole).replace("</d:href>", "") << xml << true << QString() << none;
            QTest::newRow(QByteArray(tag + "empty body").constData()) << folder << QByteArray() << xml << true << QString() << none;
            // Not even the folder itself: no proof that the folder is empty.
            QTest::newRow(QByteArray(tag + "no response at all").constData())
                << folder << QByteArray("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"></d:multistatus>") << xml << true
                << QStringLiteral("not XML formatted") << none;
            QTest::newRow(QByteArray(tag + "not a multistatus").constData()) << folder << QByteArray("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>") << xml << true << QString() << none;
            // The body would parse as XML; the content type and the missing multistatus are what
            // mark it as something else, such as a login page.
            QTest::newRow(QByteArray(tag + "HTML").constData()) << folder << QByteArray("<html><body>Welcome</body></html>") << QByteArray("text/html") << true
                                        << QStringLiteral("not XML formatted") << none;
        }

        // names that try to leave the folder: hostileEntryIsRefusedAlone
        QTest::newRow("NUL") << QString() << multistatus({}, good + dirA + entry(davRoot + "evil%00name")) << xml << false
                             << QStringLiteral("evil\\0name") << none;
        // "A/." resolves to "A", the folder being listed. "A/A" is the path that would come out if
        // the folder's own name were taken for one of its children.
        QTest::newRow("the folder itself again, as \".\"") << QStringLiteral("A") << multistatus("A/", goodA + entry(davRoot + "A/.")) << xml
                                                              << false << QStringLiteral("invalid file name") << QStringList { QStringLiteral("A/A") };
        QTest::newRow("the folder itself again") << QStringLiteral("A") << multistatus("A/", goodA + entry(davRoot + "A/")) << xml << false
                                                   << QStringLiteral("invalid file name") << QStringList { QStringLiteral("A/A") };

        // names no local file system takes, or no text
        const QByteArray longName = QByteArray(300, 'n');
        // 300 bytes is beyond the 255 that common file systems allow for one name.
        QTest::newRow("name longer than the file system allows") << QString() << multistatus({}, good + dirA + entry(davRoot + longName)) << xml
                                                                  << false << QStringLiteral("too long") << QStringList { QString::fromLatin1(longName) };
        // The bytes FF and FE never occur in UTF-8. No text is required here, only that the run
        // finishes and the general checks on items hold.
        QTest::newRow("not UTF-8") << QString() << multistatus({}, good + dirA + entry(davRoot + "bad%FF%FEname.txt")) << xml << false
                                   << QString() << none;

        // absurd values
        auto withProps = [&](const QByteArray &name, const QByteArray &extra) {
            return entry(davRoot + name, false,
                "<d:getetag>\"x\"</d:getetag><vy:id>77inst</vy:id><vy:permissions>RGDNVW</vy:permissions>" + extra);
        };
        const QByteArray date = "<d:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</d:getlastmodified>";
        // The number is far above 9223372036854775807, the largest signed 64-bit value. As with
        // the negative size below, the row only asks that the run finishes and the synced files
        // are kept.
        QTest::newRow("size beyond 64 bits") << QString()
            << multistatus({}, good + dirA + withProps("big.bin", "<d:getcontentlength>99999999999999999999999</d:getcontentlength>" + date))
            << xml << false << QString() << none;
        QTest::newRow("negative size") << QString()
            << multistatus({}, good + dirA + withProps("neg.bin", "<d:getcontentlength>-5</d:getcontentlength>" + date)) << xml << false
            << QString() << none;
        // A well-formed date, unlike "yesterday" in the next row, so it parses and has to be
        // refused for its value.
        QTest::newRow("modification time in year 9999") << QString()
            << multistatus({}, good + dirA + withProps("late.txt", "<d:getcontentlength>3</d:getcontentlength>"
                                                                   "<d:getlastmodified>Fri, 31 Dec 9999 23:59:59 GMT</d:getlastmodified>"))
            << xml << false << QStringLiteral("modification time") << QStringList { QStringLiteral("late.txt") };
        QTest::newRow("modification time that is no date") << QString()
            << multistatus({}, good + dirA + withProps("nodate.txt", "<d:getcontentlength>3</d:getcontentlength>"
                                                                     "<d:getlastmodified>yesterday</d:getlastmodified>"))
            << xml << false << QStringLiteral("modification time") << QStringList { QStringLiteral("nodate.txt") };

        // the same name twice
        QTest::newRow("duplicate file") << QString()
            << multistatus({}, good + dirA + entry(davRoot + "twice.txt") + entry(davRoot + "twice.txt", false,
                                                  "<d:getetag>\"other\"</d:getetag><vy:id>5inst</vy:id><vy:permissions>RGDNVW</vy:permissions>"
                                                  "<d:getcontentlength>9</d:getcontentlength>" + date))
            << xml << false << QStringLiteral("twice") << none;
        // Here the name is also in the journal and on disk, so the loop in badListing()
        // additionally checks that the conflict does not turn into a removal.
        QTest::newRow("duplicate of a synced file") << QString()
            << multistatus({}, good + dirA + entry(davRoot + "keep.txt", false,
                                   "<d:getetag>\"other\"</d:getetag><vy:id>5inst</vy:id><vy:permissions>RGDNVW</vy:permissions>"
                                   "<d:getcontentlength>9</d:getcontentlength>" + date))
            << xml << false << QStringLiteral("twice") << none;
        // The hrefs differ only in the trailing slash, which is no part of the name, so both
        // entries claim "both".
        QTest::newRow("file and folder of one name") << QString()
            << multistatus({}, good + dirA + entry(davRoot + "both") + entry(davRoot + "both/", true)) << xml << false
            << QStringLiteral("twice") << none;
    }

    void badListing()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, fatal);
        QFETCH(QString, error);
        QFETCH(QStringList, refused);

        Fixture f;
        // A failed check inside the constructor does not end this function, and running on a
        // half-built fixture would only report misleading errors.
        if (QTest::currentTestFailed())
            return;
        f.answerListing(folder, body, contentType);
        const QDir parent(f.tmp.path());
        // Taken after setup, so it holds the sync folder and the journal. A file written one level
        // above the sync folder would show up as a difference at the end.
        const QStringList outsideBefore = parent.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

        f.run();

        const QString errors = f.allErrors();
        if (fatal) {
            // Exactly one fatal error and no finished signal: a refused listing must neither be
            // reported twice nor count as a completed run.
            QCOMPARE(f.fatalErrors.size(), 1);
            QCOMPARE(f.finished, 0);
            // The user learns which folder could not be read.
            QVERIFY2(f.fatalErrors.first().contains(QLatin1Char('"') + folder + QLatin1Char('"')), qPrintable(errors));
        } else {
            QVERIFY2(f.fatalErrors.isEmpty(), qPrintable(errors));
            QCOMPARE(f.finished, 1);
        }
        if (!error.isEmpty())
            QVERIFY2(errors.contains(error), qPrintable(errors + QStringLiteral("\nitems: ") + f.itemList()));

        // Runs for fatal rows too, since items may have been reported before the bad listing of
        // "A" was read.
        for (const auto &item : qAsConst(f.items)) {
            QVERIFY2(staysInsideTheFolder(item->_file), qPrintable(item->_file));
            if (!item->_renameTarget.isEmpty())
                QVERIFY2(staysInsideTheFolder(item->_renameTarget), qPrintable(item->_renameTarget));
            // What the folder held is never given up because of a listing.
            if (item->_file.endsWith(QLatin1String("keep.txt")) || item->_file == QLatin1String("A"))
                QVERIFY2(item->_instruction != QUARN_INSTRUCTION_REMOVE && item->_instruction != QUARN_INSTRUCTION_TYPE_CHANGE,
                    qPrintable(item->_file));
            // A refused path may still be reported as an item, but only with an instruction that
            // transfers or deletes nothing.
            if (refused.contains(item->_file))
                QVERIFY2(item->_instruction == QUARN_INSTRUCTION_NONE || item->_instruction == QUARN_INSTRUCTION_ERROR
                        || item->_instruction == QUARN_INSTRUCTION_IGNORE,
                    qPrintable(item->_file + QStringLiteral(" got instruction ") + QString::number(item->_instruction)));
        }
        // Discovery writes nothing, inside or outside the folder.
        QCOMPARE(parent.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), outsideBefore);
        QCOMPARE(QFile(f.local(QStringLiteral("keep.txt"))).size(), qint64(3));
        QCOMPARE(QFile(f.local(QStringLiteral("A/keep.txt"))).size(), qint64(3));
    }

    // One entry that names no child of the listed folder is refused with a
    // message; the rest of the listing is synchronised. Names the journal
    // knows and the listing lacks are left as they are: such a listing is
    // no proof that the server removed them.
    void hostileEntryIsRefusedAlone_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QString>("shown"); // how the message names the entry

        const QByteArray good = entry(davRoot + "keep.txt");
        const QByteArray dirA = entry(davRoot + "A/", true);
        // Placed after the refused entry in the rows that use it, so it is found only if reading
        // goes on past that entry.
        const QByteArray newFile = entry(davRoot + "new.txt");
        QTest::newRow("dot dot") << QString() << good + dirA + entry(davRoot + "..") + newFile << QStringLiteral("\"..\"");
        // The path is expected in the message as it was sent, with its ".." parts unresolved.
        QTest::newRow("escape through a sub-folder")
            << QString() << good + dirA + entry(davRoot + "A/../../../etc/passwd") + newFile << QStringLiteral("A/../../../etc/passwd");
        // "%2F" is decoded to a slash only after the URL is split into segments, so
        // "..%2F..%2Fout.txt" is one segment that turns into "../../out.txt". The message shows
        // the decoded form.
        QTest::newRow("encoded slash") << QString() << good + dirA + entry(davRoot + "..%2F..%2Fout.txt") + newFile
                                       << QStringLiteral("../../out.txt");
        QTest::newRow("name with a slash") << QString() << good + dirA + entry(davRoot + "a%2Fb.txt") + newFile
                                           << QStringLiteral("a/b.txt");
        QTest::newRow("grandchild") << QString() << good + dirA + entry(davRoot + "A/deep.txt") + newFile
                                    << QStringLiteral("A/deep.txt");
        // The href lies outside the listed folder's path, so there is no relative name to show and
        // the whole path is expected.
        QTest::newRow("other user") << QString() << good + dirA + entry("/remote.php/dav/files/bob/x.txt") + newFile
                                    << QStringLiteral("/remote.php/dav/files/bob/x.txt");
        QTest::newRow("in a sub-folder") << QStringLiteral("A") << entry(davRoot + "A/keep.txt") + entry(davRoot + "A/..") + entry(davRoot + "A/new.txt")
                                         << QStringLiteral("\"..\"");
        // The refused entry may stand for a file the folder holds.
        QTest::newRow("grandchild in place of a synced file") << QString() << dirA + entry(davRoot + "A/keep.txt") + newFile
                                                              << QStringLiteral("A/keep.txt");
        // "A" itself is missing from this listing, so the folder and the file in it would look
        // deleted on the server if the refused entry were simply skipped.
        QTest::newRow("grandchild in place of a synced folder") << QString() << good + entry(davRoot + "A/keep.txt") + newFile
                                                                << QStringLiteral("A/keep.txt");
    }

    void hostileEntryIsRefusedAlone()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, entries);
        QFETCH(QString, shown);

        Fixture f;
        if (QTest::currentTestFailed())
            return;
        // multistatus() needs the trailing slash to build the folder's href, while answerListing()
        // takes the name without it.
        f.answerListing(folder, multistatus(folder.isEmpty() ? QByteArray() : folder.toUtf8() + '/', entries));
        f.run();

        const QString errors = f.allErrors();
        QVERIFY2(f.fatalErrors.isEmpty(), qPrintable(errors));
        QCOMPARE(f.finished, 1);
        QVERIFY2(errors.contains(QStringLiteral("not a name in that folder")) && errors.contains(shown), qPrintable(errors));

        // The rest of the listing is used: the new file comes down.
        const QString newPath = folder.isEmpty() ? QStringLiteral("new.txt") : folder + QStringLiteral("/new.txt");
        // Stays false if the new file is never reported, so a missing item fails the final check
        // just like a wrong instruction.
        bool newComesDown = false;
        for (const auto &item : qAsConst(f.items)) {
            QVERIFY2(staysInsideTheFolder(item->_file), qPrintable(item->_file));
            if (item->_file == newPath)
                newComesDown = item->_instruction == QUARN_INSTRUCTION_NEW && item->_direction == SyncFileItem::Down;
            // What the folder held is never given up because of a listing.
            if (item->_file.endsWith(QLatin1String("keep.txt")) || item->_file == QLatin1String("A"))
                QVERIFY2(item->_instruction != QUARN_INSTRUCTION_REMOVE && item->_instruction != QUARN_INSTRUCTION_TYPE_CHANGE,
                    qPrintable(item->_file + QStringLiteral(" got instruction ") + QString::number(item->_instruction)));
        }
        QVERIFY2(newComesDown, qPrintable(f.itemList()));
    }
};

// Provides a main() with a core application and its event loop but no GUI, so no display is
// needed. The moc file is included because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestDiscoveryBadInput)
#include "testdiscoverybadinput.moc"
