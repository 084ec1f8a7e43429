/*
 * Runs LockFileJob and Account::setLockFileState() against a fake server and compares the request,
 * the journal record, the write bit of the local file and the emitted signals. init() builds the
 * starting point for each test: an account for the user "me", a temporary folder with sub/a.txt,
 * and a journal with a record of that file. A test chooses the server's reply with answer() before
 * it starts the job, waits for a finishing signal in the event loop, and only then reads the
 * record back. The XML replies come from lockBody(), fed by maps that describe a user's or an
 * app's lock.
 */
#include <QtTest>

#include <sys/stat.h>

#include "fakenetwork.h"
#include "lockfilejobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

using namespace VYC;
using namespace VYC::Test;

// Locking and unlocking a file on the server: the request, the lock state
// written into the journal and the write permission of the local file.
namespace {

// The journal's key for the file: relative to the folder and without a leading slash, while the
// jobs get the same file as "/sub/a.txt".
const QByteArray filePath = "sub/a.txt";

// Turns each map entry into one element of the vy namespace, so the key "lock" with the value "0"
// becomes a vy:lock element holding 0. A QMap iterates by sorted key, so the elements appear in
// that order and not as written in the initializer. Values go in unescaped and must not contain
// XML special characters.
QByteArray lockBody(const QMap<QByteArray, QByteArray> &fields)
{
    QByteArray body = "<?xml version=\"1.0\"?>\n<d:prop xmlns:d=\"DAV:\" xmlns:vy=\"http://fernwold.org/ns\">";
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        body += "<vy:" + it.key() + ">" + it.value() + "</vy:" + it.key() + ">";
    return body + "</d:prop>";
}

// A complete description with owner type 0; the incomplete replies are made from it by dropping or
// blanking one field. Id and display name differ, so a test can tell them apart: the journal
// stores the id "bob", the error signal names "Bob".
QMap<QByteArray, QByteArray> userLockBy(const QByteArray &ownerId, const QByteArray &displayName)
{
    return { { "lock", "1" }, { "lock-owner-type", "0" }, { "lock-owner", ownerId },
        { "lock-owner-displayname", displayName }, { "lock-time", "1700000000" }, { "lock-timeout", "1800" } };
}

// Owner type 1 adds the editor field. The owner id stays "bob", which is what the journal must
// hold, while a refused lock request must report the editor instead.
QMap<QByteArray, QByteArray> appLockBy(const QByteArray &editor)
{
    return { { "lock", "1" }, { "lock-owner-type", "1" }, { "lock-owner", "bob" }, { "lock-owner-displayname", "Bob" },
        { "lock-owner-editor", editor }, { "lock-time", "1700000000" }, { "lock-timeout", "1800" } };
}

// Reads the mode bits instead of trying to open the file, so the answer does not depend on which
// user runs the test.
bool ownerCanWrite(const QString &path)
{
    return QFile::permissions(path) & QFileDevice::WriteOwner;
}

}

// QtTest calls init() and cleanup() around each data row, so no row sees the lock state or file
// mode left by another.
class TestLockFile : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;
    AccountPtr account;
    // Holds the local file and also the journal's database, so it has to outlive the journal.
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<SyncJournalDb> journal;
    QString localFile;

    // Reads from the journal on each call; a copy taken before the job ran would still show the
    // old lock state.
    SyncJournalFileRecord record()
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(filePath, &rec);
        return rec;
    }

    // Changes only the lock state of the stored record, so the etag, file id and other fields from
    // init() survive. A failing QVERIFY leaves just this helper: the test is marked as failed but
    // its next statement still runs.
    void setLocked(bool locked, qint64 ownerType, const QString &ownerId)
    {
        auto rec = record();
        rec._lockstate._locked = locked;
        rec._lockstate._lockOwnerType = ownerType;
        rec._lockstate._lockOwnerId = ownerId;
        rec._lockstate._lockOwnerDisplayName = ownerId;
        rec._lockstate._lockTime = 1;
        rec._lockstate._lockTimeout = 1;
        QVERIFY(journal->setFileRecord(rec));
    }

    // Gives the same reply to whatever request arrives. The lambda holds its own copy, so the
    // caller's response may go out of scope.
    void answer(const FakeResponse &response)
    {
        server->handler = [response](const SentRequest &) { return response; };
    }

private slots:
    void init()
    {
        server = std::make_shared<FakeServer>();
        account = fakeAccount(server, QUrl(QStringLiteral("https://cloud.example/")));
        account->setDavUser(QStringLiteral("me"));
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(folder->path()).mkpath(QStringLiteral("sub")));
        localFile = folder->filePath(QString::fromUtf8(filePath));
        QFile f(localFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Three bytes, matching the _fileSize of the record below.
        f.write("abc");
        f.close();
        journal = std::make_unique<SyncJournalDb>(folder->filePath(QStringLiteral(".sync_test.db")));

        SyncJournalFileRecord rec;
        rec._path = filePath;
        rec._type = ItemTypeFile;
        rec._etag = "etag";
        // Inode and modification time are fixed values, not read from the file just written.
        rec._inode = 42;
        rec._modtime = 1700000000;
        rec._fileSize = 3;
        rec._fileId = "id-a";
        QVERIFY(journal->setFileRecord(rec));
    }

    void cleanup()
    {
        // The journal goes before the folder that contains its database, and the account before
        // the server it was made with.
        journal.reset();
        folder.reset();
        account.reset();
        server.reset();
    }

    void requestCarriesTheUserLockHeader_data()
    {
        // The enum travels as an int, a type QTest columns know without a metatype declaration;
        // the test casts it back.
        QTest::addColumn<int>("requested");
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("lock") << int(SyncFileItem::LockStatus::LockedItem) << QByteArray("LOCK");
        QTest::newRow("unlock") << int(SyncFileItem::LockStatus::UnlockedItem) << QByteArray("UNLOCK");
    }

    void requestCarriesTheUserLockHeader()
    {
        QFETCH(int, requested);
        QFETCH(QByteArray, verb);
        // A default reply is enough, because only the request is examined.
        answer(FakeResponse());

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"),
            static_cast<SyncFileItem::LockStatus>(requested));
        // The spy is connected before start(), so the signal is caught however early it comes.
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        job->start();
        QTRY_COMPARE(done.count(), 1);

        // Exactly one request: the job may not ask for the current state first.
        QCOMPARE(server->requests.size(), 1);
        const auto &sent = server->requests.at(0);
        QCOMPARE(sent.verb, verb);
        QCOMPARE(sent.request.rawHeader("X-User-Lock"), QByteArray("1"));
        // The account's base address, the DAV files path, the user "me" set in init() and the
        // job's path "/sub/a.txt", joined without a doubled slash.
        QCOMPARE(sent.request.url().toString(), QStringLiteral("https://cloud.example/remote.php/dav/files/me/sub/a.txt"));
        QVERIFY(sent.body.isEmpty());
    }

    // The last column is the expected write bit. A lock held by "me" leaves the file writable, one
    // held by "bob", directly or through an app, takes the bit away, and an unlock gives it back.
    void successfulReplyUpdatesRecordAndFile_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("startLockedByOther");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("ownerId");
        QTest::addColumn<bool>("writable");

        const int lock = int(SyncFileItem::LockStatus::LockedItem);
        const int unlock = int(SyncFileItem::LockStatus::UnlockedItem);

        QTest::newRow("locked by me") << lock << lockBody(userLockBy("me", "Me")) << false << true << QStringLiteral("me") << true;
        QTest::newRow("locked by someone else") << lock << lockBody(userLockBy("bob", "Bob")) << false << true
                                                << QStringLiteral("bob") << false;
        QTest::newRow("app lock") << lock << lockBody(appLockBy("Office")) << false << true << QStringLiteral("bob") << false;
        QTest::newRow("unlocked again") << unlock << lockBody({ { "lock", "0" } }) << true << false << QString() << true;
    }

    void successfulReplyUpdatesRecordAndFile()
    {
        QFETCH(int, requested);
        QFETCH(QByteArray, body);
        QFETCH(bool, startLockedByOther);
        QFETCH(bool, locked);
        QFETCH(QString, ownerId);
        QFETCH(bool, writable);

        // An unlock has to start from bob's lock and a read-only file. From the state init()
        // leaves, an empty owner and a writable file would prove nothing.
        if (startLockedByOther) {
            setLocked(true, 0, QStringLiteral("bob"));
            QFile::setPermissions(localFile, QFileDevice::ReadOwner);
        }
        FakeResponse response;
        response.body = body;
        answer(response);

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"),
            static_cast<SyncFileItem::LockStatus>(requested));
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        job->start();
        QTRY_COMPARE(done.count(), 1);

        const auto rec = record();
        QCOMPARE(rec._lockstate._locked, locked);
        QCOMPARE(rec._lockstate._lockOwnerId, ownerId);
        QCOMPARE(ownerCanWrite(localFile), writable);
        // The working directory holds no copy of the file: the folder's path is used.
        QVERIFY(!QFile::exists(QString::fromUtf8(filePath)));
    }

    // Another program swapped "sub", or the file itself, for a link to a
    // file outside the folder after the request was sent: the lock state is
    // still recorded, but the outside file keeps its mode.
    void linkedFileOutsideKeepsItsMode_data()
    {
        // The outside mode is the opposite of what the job would set, so a change made through the
        // link shows. My own lock and an unlock make a file writable, hence 0444; bob's lock makes
        // it read-only, hence 0644.
        QTest::addColumn<bool>("fileIsLink");
        QTest::addColumn<int>("requested");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("outsideMode");

        const int lock = int(SyncFileItem::LockStatus::LockedItem);
        const int unlock = int(SyncFileItem::LockStatus::UnlockedItem);
        // Two kinds of link with three replies each give six rows.
        for (const bool fileIsLink : { false, true }) {
            const char *where = fileIsLink ? "file is a link" : "folder is a link";
            QTest::addRow("%s, locked by me", where) << fileIsLink << lock << lockBody(userLockBy("me", "Me")) << 0444;
            QTest::addRow("%s, locked by someone else", where)
                << fileIsLink << lock << lockBody(userLockBy("bob", "Bob")) << 0644;
            QTest::addRow("%s, unlocked", where) << fileIsLink << unlock << lockBody({ { "lock", "0" } }) << 0444;
        }
    }

    void linkedFileOutsideKeepsItsMode()
    {
        QFETCH(bool, fileIsLink);
        QFETCH(int, requested);
        QFETCH(QByteArray, body);
        QFETCH(int, outsideMode);

        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString outsideFile = outside.filePath(QStringLiteral("a.txt"));
        {
            // The inner block closes the file, so its content is on disk before the mode is
            // changed.
            QFile f(outsideFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("outside");
        }
        // An explicit chmod gives the exact mode, whatever the umask was when the file was
        // created.
        QCOMPARE(::chmod(QFile::encodeName(outsideFile).constData(), mode_t(outsideMode)), 0);
        if (fileIsLink) {
            // QFile::link() does not replace an existing file, so the real one has to go first.
            QVERIFY(QFile::remove(localFile));
            QVERIFY(QFile::link(outsideFile, localFile));
        } else {
            QVERIFY(QDir(folder->filePath(QStringLiteral("sub"))).removeRecursively());
            // The outside file is also called a.txt, so the path sub/a.txt still leads to a file,
            // now through the linked folder.
            QVERIFY(QFile::link(outside.path(), folder->filePath(QStringLiteral("sub"))));
        }
        FakeResponse response;
        response.body = body;
        answer(response);

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"),
            static_cast<SyncFileItem::LockStatus>(requested));
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        job->start();
        QTRY_COMPARE(done.count(), 1);

        QCOMPARE(record()._lockstate._locked, requested == int(SyncFileItem::LockStatus::LockedItem));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(outsideFile).constData(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves only the permission bits to
        // compare.
        QCOMPARE(int(st.st_mode & 07777), outsideMode);
        // The job must not have replaced the link either: "sub" is still a link in the folder rows
        // and still a real folder in the others.
        QCOMPARE(QFileInfo(folder->filePath(QStringLiteral("sub"))).isSymLink(), !fileIsLink);
    }

    void heldFolderCarriesTheChange_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("held by its owner") << true;
        QTest::newRow("its owner cannot vouch for it") << false;
    }

    // The folder's owner hands the folder it holds: the change goes there;
    // without one (the folder is not where it was), the file stays as it is.
    void heldFolderCarriesTheChange()
    {
        QFETCH(bool, held);
        FakeResponse response;
        // Bob's lock would make the file read-only, so the write bit tells whether the change was
        // carried out.
        response.body = lockBody(userLockBy("bob", "Bob"));
        answer(response);

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"), SyncFileItem::LockStatus::LockedItem);
        // Passing a null root differs from not calling setLocalRoot() at all: the other tests
        // never call it and their file still changes, whereas a null root here leaves the file
        // alone.
        job->setLocalRoot(held ? LocalTree::Root::open(folder->path()) : LocalTree::RootPtr());
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        job->start();
        QTRY_COMPARE(done.count(), 1);

        // The journal takes the lock in both rows; only the change of the local file depends on
        // the held folder.
        QVERIFY(record()._lockstate._locked);
        QCOMPARE(ownerCanWrite(localFile), !held);
    }

    // Each of the first four rows spoils one field of an otherwise complete description, so each
    // proves that its field is required. The last one cannot be parsed at all.
    void incompleteLockDescriptionLeavesTheRecord_data()
    {
        QTest::addColumn<QByteArray>("body");
        auto withoutTimeout = userLockBy("bob", "Bob");
        withoutTimeout.remove("lock-timeout");
        auto zeroTimeout = userLockBy("bob", "Bob");
        zeroTimeout["lock-timeout"] = "0";
        auto withoutName = userLockBy("bob", "");
        auto appWithoutEditor = appLockBy("");

        QTest::newRow("no timeout") << lockBody(withoutTimeout);
        QTest::newRow("zero timeout") << lockBody(zeroTimeout);
        QTest::newRow("user lock without name") << lockBody(withoutName);
        QTest::newRow("app lock without editor") << lockBody(appWithoutEditor);
        QTest::newRow("not xml") << QByteArray("garbage <<<");
    }

    void incompleteLockDescriptionLeavesTheRecord()
    {
        QFETCH(QByteArray, body);
        FakeResponse response;
        response.body = body;
        answer(response);

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"), SyncFileItem::LockStatus::LockedItem);
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        job->start();
        // An unusable description is not an error for the caller: the job still ends with
        // finishedWithoutError.
        QTRY_COMPARE(done.count(), 1);

        // Record and file have to be exactly as init() left them, not partly filled from the
        // fields that could be read.
        QVERIFY(!record()._lockstate._locked);
        QVERIFY(record()._lockstate._lockOwnerId.isEmpty());
        QVERIFY(ownerCanWrite(localFile));
    }

    // A 423 fails but still stores the lock from its body. A 412 counts as success for an unlock,
    // since the file is already unlocked, and as failure for a lock. The 500 row carries a full
    // lock description to show that it is ignored there.
    void errorsAreReported_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("recordLocked");

        const int lock = int(SyncFileItem::LockStatus::LockedItem);
        const int unlock = int(SyncFileItem::LockStatus::UnlockedItem);
        // For an app lock the reported owner is the editor, "Office", and not the display name
        // "Bob" from the same body.
        QTest::newRow("locked by an app") << lock << 423 << lockBody(appLockBy("Office")) << false << QStringLiteral("Office") << true;
        QTest::newRow("locked by a user") << lock << 423 << lockBody(userLockBy("bob", "Bob")) << false << QStringLiteral("Bob") << true;
        QTest::newRow("unlock of an unlocked file") << unlock << 412 << lockBody({ { "lock", "0" } }) << true << QString() << false;
        QTest::newRow("lock precondition failed") << lock << 412 << lockBody({ { "lock", "0" } }) << false << QString() << false;
        QTest::newRow("server error") << lock << 500 << lockBody(userLockBy("bob", "Bob")) << false << QString() << false;
    }

    void errorsAreReported()
    {
        QFETCH(int, requested);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, owner);
        QFETCH(bool, recordLocked);
        answer(statusResponse(status, "Error", body));

        auto *job = new LockFileJob(account, journal.get(), QStringLiteral("/sub/a.txt"),
            static_cast<SyncFileItem::LockStatus>(requested));
        QSignalSpy done(job, &LockFileJob::finishedWithoutError);
        QSignalSpy failed(job, &LockFileJob::finishedWithError);
        job->start();
        // Waiting for the sum ends the wait on either signal, so a wrong outcome fails at once in
        // the next check and not through a timeout.
        QTRY_COMPARE(done.count() + failed.count(), 1);

        QCOMPARE(done.count(), success ? 1 : 0);
        if (!success) {
            // The signal's arguments are the status, a message and the lock owner. A 423 leaves
            // the message empty because the owner says enough; other failures need a text.
            QCOMPARE(failed.at(0).at(0).toInt(), status);
            QCOMPARE(failed.at(0).at(2).toString(), owner);
            if (status == 423)
                QCOMPARE(failed.at(0).at(1).toString(), QString());
            else
                QVERIFY(!failed.at(0).at(1).toString().isEmpty());
        }
        QCOMPARE(record()._lockstate._locked, recordLocked);
    }

    void accountTurnsFailuresIntoMessages_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("status");
        // Only the beginning is compared, because the failure messages go on with an error text
        // that this test does not fix.
        QTest::addColumn<QString>("prefix");
        QTest::newRow("already locked") << int(SyncFileItem::LockStatus::LockedItem) << 423
                                        << QStringLiteral("File sub/a.txt is already locked by Bob.");
        QTest::newRow("lock failed") << int(SyncFileItem::LockStatus::LockedItem) << 500
                                     << QStringLiteral("Lock operation on sub/a.txt failed with error ");
        QTest::newRow("unlock failed") << int(SyncFileItem::LockStatus::UnlockedItem) << 500
                                       << QStringLiteral("Unlock operation on sub/a.txt failed with error ");
    }

    void accountTurnsFailuresIntoMessages()
    {
        QFETCH(int, requested);
        QFETCH(int, status);
        QFETCH(QString, prefix);
        // All rows get bob's lock as the body, yet only the 423 message may name him.
        answer(statusResponse(status, "Error", lockBody(userLockBy("bob", "Bob"))));

        QSignalSpy errors(account.data(), &Account::lockFileError);
        // The account creates and starts the job itself, so the test can watch only the account's
        // signals. The path goes in with a leading slash and appears in the message without it.
        account->setLockFileState(QStringLiteral("/sub/a.txt"), journal.get(), static_cast<SyncFileItem::LockStatus>(requested));
        QTRY_COMPARE(errors.count(), 1);
        QVERIFY2(errors.at(0).at(0).toString().startsWith(prefix), qPrintable(errors.at(0).at(0).toString()));
    }

    void accountReportsSuccess()
    {
        FakeResponse response;
        response.body = lockBody(userLockBy("me", "Me"));
        answer(response);
        QSignalSpy success(account.data(), &Account::lockFileSuccess);
        account->setLockFileState(QStringLiteral("/sub/a.txt"), journal.get(), SyncFileItem::LockStatus::LockedItem);
        QTRY_COMPARE(success.count(), 1);
        // The success signal promises that the journal already holds the lock.
        QVERIFY(record()._lockstate._locked);
    }
};

// No widgets are needed, but the QTRY macros depend on the event loop of the QCoreApplication
// created here.
QTEST_GUILESS_MAIN(TestLockFile)
#include "testlockfile.moc"
