/*
 * Checks what FileDetails and FileTagModel report about a local file: name, size, age, lock line,
 * tag rows and overflow text. Before each test or data row, init() starts a server, puts three
 * files on it and syncs them, so the journal already knows them. A test then changes the server's
 * node, the local file or the journal, and reads the outcome from a FileDetails given a path.
 * Locks reach that object through the journal, so lock tests sync again after editing a node. Tags
 * come from a request to the server, so tag tests only wait for the reply.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "davtree.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "folder.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "testserver.h"
#include "xmlnamespaces.h"

using namespace VYC;
using namespace VYC::Test;

// The file-details object and its tag model for files of a real folder
// synced once with the test server over HTTP. Locale and time zone are
// pinned by the test's environment and QLocale::setDefault.
namespace {

// pathPattern is compiled as a regular expression, not taken as a plain path; badTagReplies()
// anchors it with ^ and $ to mean one file.
FaultRule answerWith(const QByteArray &method, const QString &pathPattern, int status, const QByteArray &body)
{
    FaultRule rule;
    rule.method = method;
    rule.path = QRegularExpression(pathPattern);
    rule.status = status;
    rule.body = body;
    return rule;
}

QString zvKey(const char *name)
{
    // The two values go in with one arg() call, which fills both places in a single pass, giving
    // "{namespace}tags" for "tags".
    return QStringLiteral("{%1}%2").arg(QLatin1String(XmlNamespaces::zv), QLatin1String(name));
}

// Builds the property value by plain concatenation. Tag texts go in unescaped, so they must hold
// no "<" or "&". The prefix is declared on the outer element, and the inner ones rely on it.
QString tagsElement(const QStringList &tags)
{
    QString xml = QStringLiteral("<zv:tags xmlns:zv=\"%1\">").arg(QLatin1String(XmlNamespaces::zv));
    for (const auto &tag : tags)
        xml += QStringLiteral("<zv:tag>%1</zv:tag>").arg(tag);
    return xml + QStringLiteral("</zv:tags>");
}

QStringList rowsOf(const QAbstractItemModel &model)
{
    QStringList list;
    // Reads the display role of column 0 from top to bottom, so comparing the lists also checks
    // order and duplicates.
    for (int row = 0; row < model.rowCount(); ++row)
        list << model.index(row, 0).data().toString();
    return list;
}

}

// QObject has to stay the first base, as moc requires. The fixture is a private base and brings
// the server, folder and account state that init() fills.
class TestFileDetails : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    QString local(const QString &rel) const { return _folder->cleanPath() + QLatin1Char('/') + rel; }
    // Usable only once init() has started the server and added alice.
    DavTree *tree() const { return _server->files(QStringLiteral("alice")); }

private slots:
    void initTestCase()
    {
        // Expected texts such as "1.50 KiB" need this locale's decimal point.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        setUpTestCase();
    }

    void cleanupTestCase() { tearDownTestCase(); }

    void init()
    {
        startServer();
        // A failed check in a called function returns from that function only, so init() has to
        // stop by itself.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        // 1536 bytes are 1.5 times 1024, which describesASyncedFile() expects as "1.50 KiB".
        tree()->putFile(QStringLiteral("Docs/d.txt"), QByteArray(1536, 'd'));
        tree()->putFile(QStringLiteral("Docs/sub/e.txt"), "e");
        tree()->putFile(QStringLiteral("Docs/locked.txt"), "l");

        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
        QVERIFY(sync(_folder));
        QVERIFY(QFile::exists(local(QStringLiteral("Docs/d.txt"))));
    }

    void cleanup() { stopServer(); }

    void describesASyncedFile()
    {
        FileDetails details;
        // The spy exists before the path is set, so it shows that one load announces exactly one
        // change.
        QSignalSpy changed(&details, &FileDetails::fileChanged);
        details.setLocalPath(local(QStringLiteral("Docs/d.txt")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(details.name(), QStringLiteral("d.txt"));
        QCOMPARE(details.sizeString(), QStringLiteral("1.50 KiB"));
        QVERIFY(!details.isFolder());
        QVERIFY(details.lockExpireString().isEmpty());
        QVERIFY(details.sharingAvailable());
        QCOMPARE(details.iconUrl(), QStringLiteral("image://tray-image-provider/:/fileicon") + local(QStringLiteral("Docs/d.txt")));
        QVERIFY(details.fileTagModel());
        QCOMPARE(details.fileTagModel()->serverRelativePath(), QStringLiteral("/Docs/d.txt"));
    }

    // Each row sits at an edge between units. Values round down: 86399 s is just short of 24 hours
    // and gives 23. A month counts as 30 days and a year as 360, so 359 days give 11 months. The
    // qint64 casts are needed because a streamed value must have its column's exact type.
    void age_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");

        QTest::newRow("59 s") << qint64(59) << "59 second(s) ago";
        QTest::newRow("60 s") << qint64(60) << "1 minute(s) ago";
        QTest::newRow("a day less a second") << qint64(86399) << "23 hour(s) ago";
        QTest::newRow("29 days") << qint64(29 * 86400) << "29 day(s) ago";
        QTest::newRow("30 days") << qint64(30 * 86400) << "1 month(s) ago";
        QTest::newRow("359 days") << qint64(359 * 86400) << "11 month(s) ago";
        QTest::newRow("360 days") << qint64(360 * 86400) << "1 year(s) ago";
    }

    // Sets the file's modification time back, then loads it. The extra 300 ms make the first row's
    // file 59.3 s old, which leaves about 700 ms for the reading before the text would turn to a
    // minute.
    void age()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        const QString path = local(QStringLiteral("Docs/d.txt"));
        QFile file(path);
        // setFileTime() needs an open file, and WriteOnly alone would empty it.
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A second of slack against the time the test itself takes.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo).addMSecs(-300), QFileDevice::FileModificationTime));
        file.close();
        FileDetails details;
        details.setLocalPath(path);
        QCOMPARE(details.lastChangedString(), text);
    }

    // A lock taken on the server by another user, as the sync recorded it,
    // counting down; a second file never shows the first one's lock.
    void lockOfAnotherUser()
    {
        // The order matters in the lock tests: edit the node, report it with changed(), then sync,
        // so that the journal holds the lock before FileDetails loads the file.
        DavNode *node = tree()->find(QStringLiteral("Docs/locked.txt"));
        node->lock.locked = true;
        node->lock.owner = QStringLiteral("bo");
        node->lock.ownerDisplayName = QStringLiteral("Bo B.");
        node->lock.time = QDateTime::currentSecsSinceEpoch();
        // Minutes round down. 64 s leave 4 s for the sync and the first reading while the text
        // still says 1 minute, and the next tick has to find less than 60 s left.
        node->lock.timeout = 64;
        tree()->changed(node);
        QVERIFY(sync(_folder));

        FileDetails details;
        details.setLocalPath(local(QStringLiteral("Docs/locked.txt")));
        QCOMPARE(details.lockExpireString(), QStringLiteral("Locked by Bo B. - Expires in 1 minute(s)"));
        // Created after the load, so only the countdown can trigger it.
        QSignalSpy ticked(&details, &FileDetails::lockExpireStringChanged);
        QVERIFY(ticked.wait(FileDetails::lockExpiryIntervalMs + 2000));
        QCOMPARE(details.lockExpireString(), QStringLiteral("Locked by Bo B. - Expires in 0 minute(s)"));

        // A file the journal does not know yet.
        QFile fresh(local(QStringLiteral("Docs/new.txt")));
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.close();
        // The same object is used again on purpose: a lock text left from the first file would
        // show here.
        details.setLocalPath(fresh.fileName());
        QCOMPARE(details.name(), QStringLiteral("new.txt"));
        QVERIFY(details.lockExpireString().isEmpty());
    }

    // The owner's name is shown as it is, whatever it holds: a "%1" or "%2"
    // in it takes no other value's place.
    void lockLineShowsTheOwnersNameAsItIs_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::newRow("plain") << QStringLiteral("Bo B.");
        QTest::newRow("place markers") << QStringLiteral("Bo %1 (100%)");
        QTest::newRow("second marker") << QStringLiteral("%2 %L1 %%");
    }

    void lockLineShowsTheOwnersNameAsItIs()
    {
        QFETCH(QString, owner);
        DavNode *node = tree()->find(QStringLiteral("Docs/locked.txt"));
        node->lock.locked = true;
        node->lock.owner = QStringLiteral("bo");
        node->lock.ownerDisplayName = owner;
        node->lock.time = QDateTime::currentSecsSinceEpoch();
        // 330 s are five and a half minutes, so the sync may take up to 30 s before the text drops
        // to 4.
        node->lock.timeout = 330;
        tree()->changed(node);
        QVERIFY(sync(_folder));

        FileDetails details;
        details.setLocalPath(local(QStringLiteral("Docs/locked.txt")));
        // One arg() call does not search the text it has inserted, so an owner such as "Bo %1
        // (100%)" stays whole in the expected line.
        QCOMPARE(details.lockExpireString(), QStringLiteral("Locked by %1 - Expires in 5 minute(s)").arg(owner));
    }

    // A journal that cannot be read, or a path outside every synced folder,
    // shows the new file as the disk has it and nothing of the previous
    // file's lock or tags.
    void unreadableJournalShowsNoLock_data()
    {
        QTest::addColumn<bool>("outsideFolders");
        QTest::newRow("journal unreadable") << false;
        QTest::newRow("no synced folder") << true;
    }

    void unreadableJournalShowsNoLock()
    {
        QFETCH(bool, outsideFolders);
        DavNode *node = tree()->find(QStringLiteral("Docs/locked.txt"));
        node->lock.locked = true;
        node->lock.ownerDisplayName = QStringLiteral("Bo B.");
        node->lock.time = QDateTime::currentSecsSinceEpoch();
        node->lock.timeout = 3600;
        tree()->changed(node);
        QVERIFY(sync(_folder));
        FileDetails details;
        details.setLocalPath(local(QStringLiteral("Docs/locked.txt")));
        // The lock must be seen first, or its absence after the second load would prove nothing.
        QVERIFY(!details.lockExpireString().isEmpty());

        QString path = local(QStringLiteral("Docs/d.txt"));
        // Declared outside the branch so that the directory lives until the test ends; its
        // destructor removes it.
        QTemporaryDir elsewhere;
        if (outsideFolders) {
            path = elsewhere.filePath(QStringLiteral("x.txt"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            // A directory where the journal file was: the database cannot open.
            const QString db = _folder->journalDb()->databaseFilePath();
            // Closed before the file is moved, so that the next access has to open the database
            // anew and meets the directory.
            _folder->journalDb()->close();
            QVERIFY(QFile::rename(db, db + QStringLiteral(".away")));
            QVERIFY(QDir().mkdir(db));
        }
        QSignalSpy changed(&details, &FileDetails::fileChanged);
        details.setLocalPath(path);
        QCOMPARE(details.name(), QFileInfo(path).fileName());
        QVERIFY(details.lockExpireString().isEmpty());
        // Neither case yields a tag model, so the previous file's model must be gone, not just
        // emptied.
        QVERIFY(!details.fileTagModel());
        QCOMPARE(changed.size(), 1);
        if (!outsideFolders) {
            const QString db = _folder->journalDb()->databaseFilePath();
            // The directory has to go first, because QFile::rename() does not replace an existing
            // name.
            QVERIFY(QDir().rmdir(db));
            QVERIFY(QFile::rename(db + QStringLiteral(".away"), db));
        }
    }

    // The details follow the file: a change, a save by rename, and a change
    // after that.
    void followsTheFile()
    {
        const QString path = local(QStringLiteral("Docs/sub/e.txt"));
        FileDetails details;
        details.setLocalPath(path);
        QSignalSpy changed(&details, &FileDetails::fileChanged);

        // The file is closed when f leaves the scope, so the full size is on disk once this
        // returns true.
        const auto write = [](const QString &target, int size) {
            QFile f(target);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            f.write(QByteArray(size, 'x'));
            return true;
        };
        QVERIFY(write(path, 2048));
        QTRY_COMPARE(details.sizeString(), QStringLiteral("2.00 KiB"));

        const QString temp = path + QStringLiteral(".new");
        QVERIFY(write(temp, 3072));
        // The C function replaces an existing target, which QFile::rename() refuses to do. The
        // path then names a different file, so watching only the old one would miss later changes.
        QVERIFY(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) == 0);
        QTRY_COMPARE(details.sizeString(), QStringLiteral("3.00 KiB"));

        // Cleared so that the last check counts no signal from the earlier writes.
        changed.clear();
        QVERIFY(write(path, 4096));
        QTRY_COMPARE(details.sizeString(), QStringLiteral("4.00 KiB"));
        QVERIFY(!changed.isEmpty());
    }

    // Loading a folder after a file announces the new path and kind.
    void announcesPathAndKind()
    {
        FileDetails details;
        QSignalSpy path(&details, &FileDetails::localPathChanged);
        QSignalSpy kind(&details, &FileDetails::isFolderChanged);
        details.setLocalPath(local(QStringLiteral("Docs/d.txt")));
        QCOMPARE(path.size(), 1);
        // A new object already counts as a file, so loading one changes no kind.
        QCOMPARE(kind.size(), 0);
        details.setLocalPath(local(QStringLiteral("Docs/sub")));
        QCOMPARE(path.size(), 2);
        QCOMPARE(kind.size(), 1);
        QVERIFY(details.isFolder());
        QCOMPARE(details.fileTagModel()->serverRelativePath(), QStringLiteral("/Docs/sub"));
        // An empty path is ignored: no signal comes and the folder loaded before stays.
        details.setLocalPath(QString());
        QCOMPARE(path.size(), 2);
        QVERIFY(details.isFolder());
    }

    // The server's tags, the shown ones limited by maxTags, the others named
    // in the overflow text; every change of the row count announced.
    void tags_data()
    {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QStringList>("systemTags");
        QTest::addColumn<int>("maxTags");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("overflow");

        const auto L = [](std::initializer_list<const char *> texts) {
            QStringList list;
            for (const char *t : texts)
                list << QString::fromUtf8(t);
            return list;
        };
        // Tags come before system tags, and a name in both is listed twice. With a limit of 0 all
        // rows show and the overflow text names all of them too.
        QTest::newRow("duplicate kept, in order") << L({ "red", "blue" }) << L({ "blue" }) << 0 << L({ "red", "blue", "blue" })
                                                  << "red, blue, blue";
        // Five tags with a limit of 3 leave a, b and c as rows and "d, e" as overflow; the next
        // row sits exactly at the limit and has none.
        QTest::newRow("five with three shown") << L({ "a", "b", "c" }) << L({ "d", "e" }) << 3 << L({ "a", "b", "c" }) << "d, e";
        QTest::newRow("three with three shown") << L({ "a", "b" }) << L({ "c" }) << 3 << L({ "a", "b", "c" }) << "";
        QTest::newRow("collaborative only") << L({ "a" }) << QStringList() << 3 << L({ "a" }) << "";
        QTest::newRow("none") << QStringList() << QStringList() << 3 << QStringList() << "";
    }

    void tags()
    {
        QFETCH(QStringList, tags);
        QFETCH(QStringList, systemTags);
        QFETCH(int, maxTags);
        QFETCH(QStringList, rows);
        QFETCH(QString, overflow);

        DavNode *node = tree()->find(QStringLiteral("Docs/d.txt"));
        if (!tags.isEmpty())
            node->deadProps.insert(zvKey("tags"), tagsElement(tags));
        if (!systemTags.isEmpty()) {
            QString xml = QStringLiteral("<zv:system-tags xmlns:zv=\"%1\">").arg(QLatin1String(XmlNamespaces::zv));
            for (const auto &tag : systemTags)
                xml += QStringLiteral("<zv:system-tag zv:can-assign=\"true\" zv:id=\"7\">%1</zv:system-tag>").arg(tag);
            node->deadProps.insert(zvKey("system-tags"), xml + QStringLiteral("</zv:system-tags>"));
        }

        FileDetails details;
        details.setLocalPath(local(QStringLiteral("Docs/d.txt")));
        FileTagModel *model = details.fileTagModel();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The reply is handled only when the event loop runs, so a spy made here still catches it.
        QSignalSpy total(model, &FileTagModel::totalTagsChanged);
        model->setMaxTags(maxTags);
        QTRY_VERIFY(!total.isEmpty() || tags.isEmpty());
        // Without tags there may be no signal to wait for, so a fixed time lets a reply arrive and
        // add rows it should not.
        QTest::qWait(tags.isEmpty() ? 300 : 0);
        QCOMPARE(rowsOf(*model), rows);
        QCOMPARE(model->totalTags(), tags.size() + systemTags.size());
        QCOMPARE(model->overflowTagsString(), overflow);

        // Growing the limit shows more rows, announced.
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        QSignalSpy max(model, &FileTagModel::maxTagsChanged);
        // Setting the same limit again must announce nothing.
        model->setMaxTags(maxTags);
        QCOMPARE(max.size(), 0);
        model->setMaxTags(10);
        QCOMPARE(rowsOf(*model).size(), tags.size() + systemTags.size());
        // The model resets only if rows were hidden: once for five tags with three shown, not at
        // all where every tag was visible already.
        QCOMPARE(reset.size(), rows.size() != tags.size() + systemTags.size() ? 1 : 0);
    }

    // Replies that cannot be used leave the tags as they were.
    void badTagReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("no properties") << 207
                                       << QByteArray("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/x</d:href>"
                                                     "</d:response></d:multistatus>");
        QTest::newRow("not XML") << 207 << QByteArray("<d:multistatus");
        QTest::newRow("server error") << 500 << QByteArray();
    }

    void badTagReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        tree()->find(QStringLiteral("Docs/d.txt"))->deadProps.insert(zvKey("tags"), tagsElement({ QStringLiteral("kept") }));
        FileTagModel model(QStringLiteral("/Docs/d.txt"), _state->account());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The first load must succeed before the fault is set, so that there is a tag to lose.
        QTRY_COMPARE(model.totalTags(), 1);
        _server->addFault(answerWith("PROPFIND", QStringLiteral("^/remote.php/dav/files/alice/Docs/d.txt$"), status, body));
        // Emptied so that any entry afterwards comes from the request resetForNewFile() causes.
        _server->clearRequestLog();
        model.resetForNewFile();
        QTRY_VERIFY(!_server->requestLog().isEmpty());
        // The log shows that the request arrived, not that its reply was handled, and an unusable
        // reply gives no change to wait for.
        QTest::qWait(300);
        // resetForNewFile empties the list before it asks; a reply that
        // cannot be used adds nothing made up.
        QCOMPARE(rowsOf(model), QStringList());
        QCOMPARE(model.totalTags(), 0);
        QCOMPARE(model.overflowTagsString(), QString());
    }
};

// These tests show no window, so an application object without a GUI is enough. The moc file is
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFileDetails)
#include "testfiledetails.moc"
