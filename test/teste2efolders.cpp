// Whole sync runs with end-to-end encrypted folders against the test server:
// what reaches the server is ciphertext under random names, described by
// metadata an independent implementation reads; what another client left is
// decrypted; every change happens under the folder's lock and no lock
// outlives a run.

#include <QtTest>

#include <QProcess>

#include <csignal>

#include <QJsonArray>
#include <QJsonObject>

#include "clientsideencryptionjobs.h"
#include "e2eapi.h"
#include "e2etesting.h"
#include "encryptfolderjob.h"
#include "foldermetadata.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "propagateuploadencrypted.h"
#include "syncenginefixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

struct PlainFile
{
    QString plainName;
    QByteArray content; // a null array marks a folder
    QString encryptedName;
};

QString hexName(int n)
{
    return QString::fromLatin1(QByteArray::number(n).rightJustified(32, '0'));
}

QJsonObject e2eCapability()
{
    return QJsonObject { { QStringLiteral("end-to-end-encryption"),
        QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } };
}

// Child mode: one run over HTTP against the parent's server, with the
// account's keys, until the parent kills it.
int runChildSync()
{
    const QStringList args = qEnvironmentVariable("BRENNOVA_E2E_CHILD").split(QLatin1Char('|'));
    auto account = Account::create();
    account->setUrl(QUrl(args.at(0)));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    account->setServerVersion(QStringLiteral("27.1.2"));
    TestServer capsSource;
    capsSource.mergeCapabilities(e2eCapability());
    account->setCapabilities(capabilitiesOf(capsSource));
    giveKeys(account);
    SyncJournalDb journal(args.at(2));
    SyncOptions options;
    options._vfs = QSharedPointer<Vfs>(new VfsOff);
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    SyncEngine engine(account, args.at(1), options, QStringLiteral("/"), &journal);
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &engine,
        [](SyncFileItem::Direction, std::function<void(bool)> f) { f(false); });
    QObject::connect(&engine, &SyncEngine::finished, QCoreApplication::instance(), [](bool ok) { QCoreApplication::exit(ok ? 0 : 1); });
    QMetaObject::invokeMethod(&engine, &SyncEngine::startSync, Qt::QueuedConnection);
    return QCoreApplication::exec();
}

// Requests sent only while a folder lock is held: metadata reads and
// writes, changes inside the encrypted folder, and the unlock.
bool isUnderLock(const LoggedRequest &r)
{
    const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
    if (r.path.startsWith(api + QStringLiteral("meta-data/")) && r.method != "GET")
        return true;
    if (r.path.startsWith(api + QStringLiteral("lock/")) && r.method == "DELETE")
        return true;
    return r.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/enc/")) && r.method != "PROPFIND" && r.method != "GET";
}

}

class TestE2eFolders : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFixture> f;
    QTemporaryDir scratch;

    DavTree &remote() { return f->remote(); }
    E2eApi &e2eApi() { return f->server->e2eApi(); }

    bool removeOnServer(const QString &path)
    {
        QString error;
        DavNode *node = remote().find(path);
        return node && remote().remove(node, &error);
    }

    QByteArray idOf(const QString &path)
    {
        const DavNode *node = remote().find(path);
        return node ? QByteArray::number(node->id) : QByteArray();
    }

    // Leaves an encrypted folder on the server as another client would:
    // contents encrypted and metadata written by the independent
    // implementation.
    // `drops`: entries other users dropped, encrypted to this user's key; a
    // drop whose content is null cannot be decrypted.
    void seedEncryptedFolder(const QString &folder, const QVector<PlainFile> &entries, const QVector<PlainFile> &drops = {})
    {
        DavNode *node = remote().mkpath(folder);
        node->encrypted = true;
        QJsonArray files;
        QJsonArray dropped;
        for (const auto &d : drops) {
            const QString key = QString::fromLatin1(QByteArray(16, 'd').toHex());
            const QString iv = QStringLiteral("0f0e0d0c0b0a09080706050403020100");
            const QString in = scratch.filePath(QStringLiteral("plain"));
            const QString out = scratch.filePath(QStringLiteral("cipher"));
            writeFile(in, d.content.isNull() ? QByteArray("unreadable") : d.content);
            QVERIFY(!crosscheck({ QStringLiteral("file-encrypt"), key, iv, in, out }).isNull());
            const QByteArray cipher = readFile(out);
            remote().putFile(folder + QLatin1Char('/') + d.encryptedName, cipher, 1500000000);
            dropped.append(QJsonObject {
                { QStringLiteral("encryptedName"), d.encryptedName },
                { QStringLiteral("plainName"), d.plainName },
                { QStringLiteral("key"), key },
                { QStringLiteral("mimetype"), QStringLiteral("text/plain") },
                { QStringLiteral("iv"), iv },
                { QStringLiteral("tag"), QString::fromLatin1(cipher.right(16).toHex()) },
                { QStringLiteral("undecryptable"), d.content.isNull() },
            });
        }
        for (const auto &e : entries) {
            const QString key = QString::fromLatin1(QByteArray(16, char('a' + e.plainName.size() % 20)).toHex());
            const QString iv = QStringLiteral("000102030405060708090a0b0c0d0e0f");
            QString tag = QString(32, QLatin1Char('0'));
            if (e.content.isNull()) {
                remote().mkpath(folder + QLatin1Char('/') + e.encryptedName)->encrypted = true;
            } else {
                const QString in = scratch.filePath(QStringLiteral("plain"));
                const QString out = scratch.filePath(QStringLiteral("cipher"));
                writeFile(in, e.content);
                QVERIFY(!crosscheck({ QStringLiteral("file-encrypt"), key, iv, in, out }).isNull());
                const QByteArray cipher = readFile(out);
                tag = QString::fromLatin1(cipher.right(16).toHex());
                remote().putFile(folder + QLatin1Char('/') + e.encryptedName, cipher, 1500000000);
            }
            files.append(QJsonObject {
                { QStringLiteral("encryptedName"), e.encryptedName },
                { QStringLiteral("plainName"), e.plainName },
                { QStringLiteral("key"), key },
                { QStringLiteral("mimetype"), e.content.isNull() ? QStringLiteral("httpd/unix-directory") : QStringLiteral("text/plain") },
                { QStringLiteral("iv"), iv },
                { QStringLiteral("tag"), tag },
            });
        }
        const QByteArray document = metadataByOtherImplementation(QJsonObject {
            { QStringLiteral("version"), QStringLiteral("1.2") },
            { QStringLiteral("metadataKey"), QStringLiteral("00112233445566778899aabbccddeeff") },
            { QStringLiteral("mnemonic"), katMnemonic() },
            { QStringLiteral("files"), files },
            { QStringLiteral("filedrop"), dropped },
        });
        QVERIFY(!document.isEmpty());
        e2eApi().setMetadata(idOf(folder), document);
    }

    // The entries of a folder's stored metadata as the independent
    // implementation reads them: plain name -> entry.
    QMap<QString, QJsonObject> storedEntries(const QString &folder)
    {
        QMap<QString, QJsonObject> out;
        const QByteArray document = e2eApi().metadata(idOf(folder));
        if (document.isEmpty())
            return out;
        const QJsonObject read = metadataReadByOtherImplementation(document);
        if (read.isEmpty()) {
            out.insert(QStringLiteral("<unreadable>"), QJsonObject());
            return out;
        }
        for (const auto &v : read.value(QStringLiteral("files")).toArray())
            out.insert(v.toObject().value(QStringLiteral("plainName")).toString(), v.toObject());
        return out;
    }

    // A file's server bytes decrypted by the independent implementation.
    QByteArray decryptedOnServer(const QString &folder, const QJsonObject &entry)
    {
        const QString in = scratch.filePath(QStringLiteral("fromserver"));
        const QString out = scratch.filePath(QStringLiteral("decrypted"));
        writeFile(in, remote().readFile(folder + QLatin1Char('/') + entry.value(QStringLiteral("encryptedName")).toString()));
        QFile::remove(out);
        if (crosscheck({ QStringLiteral("file-decrypt"), entry.value(QStringLiteral("key")).toString(),
                entry.value(QStringLiteral("iv")).toString(), in, out })
                .isNull())
            return QByteArray("<undecryptable>");
        return readFile(out);
    }

    // A second sync folder of the same account, on the same server.
    struct SecondFolder
    {
        QTemporaryDir localDir;
        QTemporaryDir journalDir;
        std::unique_ptr<SyncJournalDb> journal;
        std::unique_ptr<SyncEngine> engine;

        bool sync()
        {
            QSignalSpy finished(engine.get(), &SyncEngine::finished);
            engine->startSync();
            if (finished.isEmpty() && !finished.wait(30000))
                return false;
            return finished.first().first().toBool();
        }
        TreeContents tree() const { return localTree(localDir.path()); }
    };

    std::unique_ptr<SecondFolder> secondFolder()
    {
        auto second = std::make_unique<SecondFolder>();
        second->journal = std::make_unique<SyncJournalDb>(second->journalDir.path() + QStringLiteral("/journal.db"));
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        second->engine = std::make_unique<SyncEngine>(
            f->account, second->localDir.path() + QLatin1Char('/'), options, QStringLiteral("/"), second->journal.get());
        second->engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        second->engine->excludedFiles().reloadExcludeFiles();
        return second;
    }

    // The server side of an encrypted folder holds only random names.
    void verifyOnlyRandomNames(const QString &folder)
    {
        const QRegularExpression random(QStringLiteral("^[0-9a-f]{32}/?$"));
        const TreeContents tree = serverTree(remote(), folder);
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            const QString last = it.key().section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
            QVERIFY2(random.match(last).hasMatch(), qPrintable(it.key()));
        }
    }

    // The changing requests since `from`, in order: lock, unlock, metadata
    // stores, flag changes and WebDAV deletes (with their paths).
    QStringList changesSince(int from)
    {
        QStringList out;
        const auto log = f->server->requestLog();
        const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
        const QString dav = QStringLiteral("/remote.php/dav/files/alice/");
        for (int i = from; i < log.size(); ++i) {
            const auto &r = log.at(i);
            const QString kind = r.path.startsWith(api) ? r.path.mid(api.size()).section(QLatin1Char('/'), 0, 0) : QString();
            if (kind == QLatin1String("lock"))
                out.append(r.method == "POST" ? QStringLiteral("lock") : QStringLiteral("unlock"));
            else if (kind == QLatin1String("meta-data") && r.method != "GET")
                out.append(r.method == "PUT" ? QStringLiteral("update metadata") : QStringLiteral("store metadata"));
            else if (kind == QLatin1String("encrypted"))
                out.append(r.method == "PUT" ? QStringLiteral("set flag") : QStringLiteral("clear flag"));
            else if (r.path.startsWith(dav) && r.method == "DELETE")
                out.append(QStringLiteral("delete ") + r.path.mid(dav.size())
                    + (r.hasHeader("e2e-token") ? QStringLiteral(" with token") : QString()));
        }
        return out;
    }

    void verifyNoLocksLeft()
    {
        QVERIFY2(e2eApi().heldLocks().isEmpty(), "a lock outlived the run");
        QVERIFY(f->journal->e2EeLockedFolders().isEmpty());
    }

    // Writes `content` as `plainName` into an encrypted folder as another
    // device does: the entry's key is kept (a new one for a new name), the
    // IV is new, the blob goes up with the checksum that device sent, and
    // the whole metadata is written anew.
    void putAsAnotherDevice(const QString &folder, const QString &plainName, const QByteArray &content, qint64 mtime)
    {
        QJsonArray files;
        QJsonObject entry { { QStringLiteral("plainName"), plainName }, { QStringLiteral("encryptedName"), hexName(77) },
            { QStringLiteral("key"), QString::fromLatin1(QByteArray(16, 'k').toHex()) },
            { QStringLiteral("mimetype"), QStringLiteral("text/plain") } };
        const QByteArray document = e2eApi().metadata(idOf(folder));
        const QJsonObject read = document.isEmpty() ? QJsonObject() : metadataReadByOtherImplementation(document);
        QVERIFY(document.isEmpty() || !read.isEmpty());
        for (const auto &v : read.value(QStringLiteral("files")).toArray()) {
            if (v.toObject().value(QStringLiteral("plainName")).toString() == plainName)
                entry = v.toObject();
            else
                files.append(v);
        }
        const QString iv = QStringLiteral("f0e0d0c0b0a090807060504030201000");
        const QString in = scratch.filePath(QStringLiteral("plain"));
        const QString out = scratch.filePath(QStringLiteral("cipher"));
        writeFile(in, content);
        QVERIFY(!crosscheck({ QStringLiteral("file-encrypt"), entry.value(QStringLiteral("key")).toString(), iv, in, out }).isNull());
        const QByteArray cipher = readFile(out);
        DavNode *node = remote().putFile(folder + QLatin1Char('/') + entry.value(QStringLiteral("encryptedName")).toString(), cipher, mtime);
        QVERIFY(node);
        node->checksums = "SHA1:" + QCryptographicHash::hash(cipher, QCryptographicHash::Sha1).toHex();
        entry.insert(QStringLiteral("iv"), iv);
        entry.insert(QStringLiteral("tag"), QString::fromLatin1(cipher.right(16).toHex()));
        files.append(entry);
        const QByteArray written = metadataByOtherImplementation(QJsonObject {
            { QStringLiteral("version"), QStringLiteral("1.2") },
            { QStringLiteral("metadataKey"), QStringLiteral("00112233445566778899aabbccddeeff") },
            { QStringLiteral("mnemonic"), katMnemonic() },
            { QStringLiteral("files"), files },
        });
        QVERIFY(!written.isEmpty());
        e2eApi().setMetadata(idOf(folder), written);
    }

private slots:
    void init()
    {
        f = std::make_unique<SyncFixture>();
        f->server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
        f->account->setCapabilities(capabilitiesOf(*f->server));
        giveKeys(f->account);
        // Tests remove whole folders; the engine's question is answered yes.
        QObject::connect(f->engine.get(), &SyncEngine::aboutToRemoveAllFiles, f->engine.get(),
            [](SyncFileItem::Direction, std::function<void(bool)> answer) { answer(false); });
    }

    void cleanup() { f.reset(); }

    // What another client left is downloaded decrypted under its plain names.
    void downloadsWhatAnotherClientEncrypted()
    {
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("hello.txt"), "hello world", hexName(1) },
                { QStringLiteral("Grüße.txt"), QByteArray(70000, 'x'), hexName(2) },
                { QStringLiteral("sub"), QByteArray(), hexName(3) } });
        seedEncryptedFolder(QStringLiteral("enc/") + hexName(3), { { QStringLiteral("inner.txt"), "inner", hexName(4) } });
        remote().putFile(QStringLiteral("plain.txt"), "plain", 1500000000);

        QVERIFY(f->sync());
        const TreeContents expected {
            { QStringLiteral("enc/"), QByteArray() },
            { QStringLiteral("enc/hello.txt"), "hello world" },
            { QStringLiteral("enc/Grüße.txt"), QByteArray(70000, 'x') },
            { QStringLiteral("enc/sub/"), QByteArray() },
            { QStringLiteral("enc/sub/inner.txt"), "inner" },
            { QStringLiteral("plain.txt"), "plain" },
        };
        TreeContents local = localTree(f->localPath);
        QCOMPARE(local, expected);
        verifyNoLocksLeft();

        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc/sub/inner.txt"), &rec) && rec.isValid());
        QCOMPARE(rec.e2eMangledName(), QStringLiteral("enc/") + hexName(3) + QLatin1Char('/') + hexName(4));
        QCOMPARE(rec._fileSize, qint64(5));

        // Nothing changed: the next run has nothing to do.
        QVERIFY(f->syncUntilStable());
        QCOMPARE(localTree(f->localPath), expected);
    }

    // Files and folders made locally reach the server only encrypted, under
    // random names, described by metadata the other implementation reads;
    // another sync folder gets them back; an edit keeps the file's name.
    void uploadsEncryptedAndAnotherFolderReadsThem()
    {
        seedEncryptedFolder(QStringLiteral("enc"), {});
        QVERIFY(f->sync());
        QVERIFY(QFileInfo(f->local(QStringLiteral("enc"))).isDir());

        const QByteArray big(3 * 1000 * 1000 + 7, 'b');
        // Written a while ago, so that the edit below, saved now, is newer
        // than what was synced.
        writeFile(f->local(QStringLiteral("enc/a.txt")), "alpha", QDateTime::currentSecsSinceEpoch() - 200);
        writeFile(f->local(QStringLiteral("enc/big.bin")), big);
        writeFile(f->local(QStringLiteral("enc/newdir/inner.txt")), "inner");
        writeFile(f->local(QStringLiteral("plain.txt")), "plain");
        // Large files go up in chunks, like any upload.
        SyncOptions options = f->engine->syncOptions();
        options._initialChunkSize = options._minChunkSize = options._maxChunkSize = 1000 * 1000;
        f->engine->setSyncOptions(options);
        QVERIFY(f->syncUntilStable());
        verifyNoLocksLeft();
        verifyOnlyRandomNames(QStringLiteral("enc"));
        QCOMPARE(remote().readFile(QStringLiteral("plain.txt")), QByteArray("plain"));

        auto entries = storedEntries(QStringLiteral("enc"));
        QCOMPARE(entries.keys(), (QStringList { QStringLiteral("a.txt"), QStringLiteral("big.bin"), QStringLiteral("newdir") }));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), entries.value(QStringLiteral("a.txt"))), QByteArray("alpha"));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), entries.value(QStringLiteral("big.bin"))), big);
        QCOMPARE(entries.value(QStringLiteral("newdir")).value(QStringLiteral("mimetype")).toString(), QStringLiteral("httpd/unix-directory"));
        const QString newdir = QStringLiteral("enc/") + entries.value(QStringLiteral("newdir")).value(QStringLiteral("encryptedName")).toString();
        QVERIFY(remote().find(newdir) && remote().find(newdir)->encrypted);
        const auto inner = storedEntries(newdir);
        QCOMPARE(inner.keys(), QStringList { QStringLiteral("inner.txt") });
        QCOMPARE(decryptedOnServer(newdir, inner.value(QStringLiteral("inner.txt"))), QByteArray("inner"));

        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc/newdir"), &rec) && rec.isValid());
        QCOMPARE(rec._encryptionStatus, EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2);
        QCOMPARE(rec.e2eMangledName(), newdir);

        auto second = secondFolder();
        QVERIFY(second->sync());
        const TreeContents expected {
            { QStringLiteral("enc/"), QByteArray() },
            { QStringLiteral("enc/a.txt"), "alpha" },
            { QStringLiteral("enc/big.bin"), big },
            { QStringLiteral("enc/newdir/"), QByteArray() },
            { QStringLiteral("enc/newdir/inner.txt"), "inner" },
            { QStringLiteral("plain.txt"), "plain" },
        };
        QCOMPARE(second->tree(), expected);

        // An edit keeps the entry's name and key, with a new IV.
        const QJsonObject before = entries.value(QStringLiteral("a.txt"));
        writeFile(f->local(QStringLiteral("enc/a.txt")), "alpha, edited");
        QVERIFY(f->syncUntilStable());
        entries = storedEntries(QStringLiteral("enc"));
        const QJsonObject after = entries.value(QStringLiteral("a.txt"));
        QCOMPARE(after.value(QStringLiteral("encryptedName")), before.value(QStringLiteral("encryptedName")));
        QCOMPARE(after.value(QStringLiteral("key")), before.value(QStringLiteral("key")));
        QVERIFY(after.value(QStringLiteral("iv")) != before.value(QStringLiteral("iv")));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), after), QByteArray("alpha, edited"));
        QVERIFY(second->sync());
        QCOMPARE(second->tree().value(QStringLiteral("enc/a.txt")), QByteArray("alpha, edited"));
        verifyNoLocksLeft();
        QVERIFY(QDir(PropagateUploadEncrypted::temporaryDirectory()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // A file recorded in the very second it was uploaded or downloaded is
    // compared by content before it counts as unchanged. In an encrypted
    // folder that compare reads the plaintext here, and the record must
    // describe that: a change of the server alone comes down without a
    // conflict copy, a copy put back from a backup goes nowhere, and an
    // edit of the same size goes up.
    void recordOfTheRunsSecondDescribesTheFileHere_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("cameDown"); // else it went up
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("then");

        QTest::newRow("plain folder, uploaded, changed on the server") << false << false << QStringLiteral("hello.txt") << QStringLiteral("server edit");
        QTest::newRow("uploaded, changed on the server") << true << false << QStringLiteral("hello.txt") << QStringLiteral("server edit");
        QTest::newRow("downloaded, changed on the server") << true << true << QStringLiteral("hello.txt") << QStringLiteral("server edit");
        QTest::newRow("uploaded, put back from a backup") << true << false << QStringLiteral("hello.txt") << QStringLiteral("backup");
        QTest::newRow("downloaded, put back from a backup") << true << true << QStringLiteral("hello.txt") << QStringLiteral("backup");
        // Mail files are compared by content when only their time changed.
        QTest::newRow("uploaded mail, edited here") << true << false << QStringLiteral("hello.eml") << QStringLiteral("local edit");
    }

    void recordOfTheRunsSecondDescribesTheFileHere()
    {
        QFETCH(bool, encrypted);
        QFETCH(bool, cameDown);
        QFETCH(QString, name);
        QFETCH(QString, then);

        const QString folder = encrypted ? QStringLiteral("enc") : QStringLiteral("plain");
        const QString path = folder + QLatin1Char('/') + name;
        if (encrypted)
            seedEncryptedFolder(folder, {});
        else
            remote().mkpath(folder);
        QVERIFY(f->syncUntilStable());

        const qint64 second = QDateTime::currentSecsSinceEpoch() - 1000;
        qint64 now = second;
        f->engine->setSecondsClock([&now] { return now; });
        const QByteArray first("hello");
        if (!cameDown)
            writeFile(f->local(path), first, second);
        else if (encrypted)
            putAsAnotherDevice(folder, name, first, second);
        else
            remote().putFile(path, first, second);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(f->syncUntilStable());
        QCOMPARE(readFile(f->local(path)), first);

        // What the server holds of the file, read as another device would.
        const auto onServer = [&] {
            if (!encrypted)
                return remote().readFile(path);
            return decryptedOnServer(folder, storedEntries(folder).value(name));
        };
        QCOMPARE(onServer(), first);

        QByteArray expected = first;
        if (then == QLatin1String("server edit")) {
            expected = "HELLO";
            if (encrypted) {
                putAsAnotherDevice(folder, name, expected, second + 5);
            } else {
                DavNode *node = remote().putFile(path, expected, second + 5);
                node->checksums = "SHA1:" + QCryptographicHash::hash(expected, QCryptographicHash::Sha1).toHex();
            }
            QVERIFY(!QTest::currentTestFailed());
        } else if (then == QLatin1String("backup")) {
            // A new file, time kept, moved into the old one's place.
            const QString restored = f->local(folder + QStringLiteral("/restored.tmp"));
            QVERIFY(QFile::copy(f->local(path), restored));
            QFile copy(restored);
            QVERIFY(copy.open(QIODevice::ReadWrite));
            QVERIFY(copy.setFileTime(QDateTime::fromSecsSinceEpoch(second), QFileDevice::FileModificationTime));
            copy.close();
            QVERIFY(::rename(QFile::encodeName(restored).constData(), QFile::encodeName(f->local(path)).constData()) == 0);
        } else {
            // Saved: its times are those of the write, past the engine's
            // clock (a time set afterwards lets the content decide).
            expected = "jello";
            writeFile(f->local(path), expected);
        }

        now = second + 10;
        f->server->clearRequestLog();
        QVERIFY(f->syncUntilStable());

        const TreeContents wanted { { folder + QLatin1Char('/'), QByteArray() }, { path, expected } };
        QCOMPARE(localTree(f->localPath), wanted);
        QCOMPARE(onServer(), expected);
        if (encrypted)
            QCOMPARE(storedEntries(folder).keys(), QStringList { name });
        int uploads = 0;
        for (const auto &r : f->server->requestLog())
            uploads += r.method == "PUT" && r.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(uploads, then == QLatin1String("local edit") ? 1 : 0);
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(path, &rec) && rec.isValid());
        QCOMPARE(rec._checksumHeader, "SHA1:" + QCryptographicHash::hash(expected, QCryptographicHash::Sha1).toHex());
        verifyNoLocksLeft();
    }

    // An older version put back from a backup, its old time kept, is kept
    // beside the server's version in an encrypted folder as in any other:
    // the server's comes down as it is stored there (encrypted, so larger
    // than the record says), and nothing goes up over it.
    // Where the folder's ETag is unchanged since, the folder is not listed
    // at first: the copy waits until it is.
    void olderCopyPutBackIsKeptBesideTheServersVersion_data()
    {
        QTest::addColumn<bool>("folderUnchanged");
        QTest::newRow("folder listed") << false;
        QTest::newRow("folder not listed") << true;
    }

    void olderCopyPutBackIsKeptBesideTheServersVersion()
    {
        QFETCH(bool, folderUnchanged);
        seedEncryptedFolder(QStringLiteral("enc"), {});
        QVERIFY(f->syncUntilStable());
        const qint64 second = QDateTime::currentSecsSinceEpoch() - 1000;
        writeFile(f->local(QStringLiteral("enc/hello.txt")), "hello, synced", second);
        QVERIFY(f->syncUntilStable());
        if (folderUnchanged) {
            QVERIFY(f->syncUntilStable());
            f->server->clearRequestLog();
            QVERIFY(f->syncUntilStable());
            for (const auto &r : f->server->requestLog())
                QVERIFY2(r.method != "PROPFIND" || !r.path.endsWith(QLatin1String("/enc")), qPrintable(r.path));
        }

        const QString restored = f->local(QStringLiteral("enc/restored.tmp"));
        writeFile(restored, "older", second - 100);
        QVERIFY(::rename(QFile::encodeName(restored).constData(), QFile::encodeName(f->local(QStringLiteral("enc/hello.txt"))).constData()) == 0);
        f->server->clearRequestLog();
        QVERIFY(f->syncUntilStable());

        QCOMPARE(readFile(f->local(QStringLiteral("enc/hello.txt"))), QByteArray("hello, synced"));
        const QStringList copies = QDir(f->local(QStringLiteral("enc"))).entryList({ QStringLiteral("hello (conflicted copy*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(f->local(QStringLiteral("enc/") + copies.first())), QByteArray("older"));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), storedEntries(QStringLiteral("enc")).value(QStringLiteral("hello.txt"))),
            QByteArray("hello, synced"));
        verifyNoLocksLeft();
    }

    // A server may prefer a checksum type this client cannot compute: an
    // encrypted file still goes up, its record without a checksum.
    void uploadsWhenThePreferredChecksumIsUnknownHere()
    {
        f->server->mergeCapabilities(QJsonObject { { QStringLiteral("checksums"),
            QJsonObject { { QStringLiteral("supportedTypes"), QJsonArray { QStringLiteral("ADLER32") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("ADLER32") } } } });
        f->account->setCapabilities(capabilitiesOf(*f->server));
        seedEncryptedFolder(QStringLiteral("enc"), {});
        writeFile(f->local(QStringLiteral("enc/a.txt")), "alpha");
        QVERIFY(f->syncUntilStable());
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), storedEntries(QStringLiteral("enc")).value(QStringLiteral("a.txt"))),
            QByteArray("alpha"));
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc/a.txt"), &rec) && rec.isValid());
        QVERIFY(rec._checksumHeader.isEmpty());
        verifyNoLocksLeft();
    }

    // Deletes follow the folder's lock: a file's entry leaves the metadata
    // before the file goes; an encrypted top-level folder is emptied, its
    // flag cleared and then deleted. A rename is an upload and a delete.
    void deletesFollowTheFolderLock()
    {
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("a.txt"), "alpha", hexName(1) }, { QStringLiteral("b.txt"), "beta", hexName(2) },
                { QStringLiteral("sub"), QByteArray(), hexName(3) } });
        seedEncryptedFolder(QStringLiteral("enc/") + hexName(3), { { QStringLiteral("inner.txt"), "inner", hexName(4) } });
        QVERIFY(f->sync());

        int mark = f->server->requestLog().size();
        QVERIFY(QFile::remove(f->local(QStringLiteral("enc/a.txt"))));
        QVERIFY(f->syncUntilStable());
        QCOMPARE(changesSince(mark),
            (QStringList { QStringLiteral("lock"), QStringLiteral("update metadata"),
                QStringLiteral("delete enc/") + hexName(1) + QStringLiteral(" with token"), QStringLiteral("unlock") }));
        QVERIFY(!remote().find(QStringLiteral("enc/") + hexName(1)));
        QCOMPARE(storedEntries(QStringLiteral("enc")).keys(), (QStringList { QStringLiteral("b.txt"), QStringLiteral("sub") }));
        verifyNoLocksLeft();

        QVERIFY(QDir(f->local(QStringLiteral("enc/sub"))).removeRecursively());
        QVERIFY(QFile::rename(f->local(QStringLiteral("enc/b.txt")), f->local(QStringLiteral("enc/c.txt"))));
        QVERIFY(f->syncUntilStable());
        QVERIFY(!remote().find(QStringLiteral("enc/") + hexName(3)));
        QVERIFY(!remote().find(QStringLiteral("enc/") + hexName(2)));
        const auto entries = storedEntries(QStringLiteral("enc"));
        QCOMPARE(entries.keys(), QStringList { QStringLiteral("c.txt") });
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), entries.value(QStringLiteral("c.txt"))), QByteArray("beta"));
        verifyNoLocksLeft();

        auto second = secondFolder();
        QVERIFY(second->sync());
        QCOMPARE(second->tree(), (TreeContents { { QStringLiteral("enc/"), QByteArray() }, { QStringLiteral("enc/c.txt"), "beta" } }));

        mark = f->server->requestLog().size();
        QVERIFY(QDir(f->local(QStringLiteral("enc"))).removeRecursively());
        QVERIFY(f->syncUntilStable());
        const QString cName = entries.value(QStringLiteral("c.txt")).value(QStringLiteral("encryptedName")).toString();
        QCOMPARE(changesSince(mark),
            (QStringList { QStringLiteral("lock"), QStringLiteral("update metadata"),
                QStringLiteral("delete enc/") + cName + QStringLiteral(" with token"), QStringLiteral("unlock"),
                QStringLiteral("clear flag"), QStringLiteral("delete enc") }));
        QVERIFY(!remote().find(QStringLiteral("enc")));
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc"), &rec) && !rec.isValid());
        verifyNoLocksLeft();
    }

    // One nested delete failing: the others still go, only their records
    // leave the journal, the folder stays, and the item fails after unlock.
    void failedNestedDeleteKeepsItsRecordAndTheFolder()
    {
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("a.txt"), "alpha", hexName(1) }, { QStringLiteral("b.txt"), "beta", hexName(2) } });
        QVERIFY(f->sync());
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("DELETE %1$ status=500").arg(hexName(2)), &rule, &error), qPrintable(error));
        f->server->addFault(rule);

        QVERIFY(QDir(f->local(QStringLiteral("enc"))).removeRecursively());
        QVERIFY(!f->sync());
        QVERIFY(remote().find(QStringLiteral("enc")));
        QVERIFY(!remote().find(QStringLiteral("enc/") + hexName(1)));
        QVERIFY(remote().find(QStringLiteral("enc/") + hexName(2)));
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc/a.txt"), &rec) && !rec.isValid());
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc/b.txt"), &rec) && rec.isValid());
        verifyNoLocksLeft();
    }

    // Files other users dropped appear once merged into the metadata; a
    // drop entry that does not decrypt stays in the drop.
    void droppedFilesAppearAfterTheMerge()
    {
        seedEncryptedFolder(QStringLiteral("enc"), { { QStringLiteral("a.txt"), "alpha", hexName(1) } },
            { { QStringLiteral("dropped.txt"), "dropped by bob", hexName(2) }, { QStringLiteral("lost.txt"), QByteArray(), hexName(3) } });
        QVERIFY(f->syncUntilStable());
        verifyNoLocksLeft();
        const TreeContents local = localTree(f->localPath);
        QCOMPARE(local.value(QStringLiteral("enc/dropped.txt")), QByteArray("dropped by bob"));
        QCOMPARE(local.value(QStringLiteral("enc/a.txt")), QByteArray("alpha"));
        QVERIFY(!local.contains(QStringLiteral("enc/lost.txt")));
        const QJsonObject read = metadataReadByOtherImplementation(e2eApi().metadata(idOf(QStringLiteral("enc"))));
        QCOMPARE(read.value(QStringLiteral("filedrop")).toArray(), QJsonArray { hexName(3) });
        QCOMPARE(storedEntries(QStringLiteral("enc")).keys(), (QStringList { QStringLiteral("a.txt"), QStringLiteral("dropped.txt") }));
    }

    // A drop that cannot be written back is the folder's error, not a
    // success; the lock is released all the same.
    void failedDropMergeIsAnError()
    {
        seedEncryptedFolder(QStringLiteral("enc"), {}, { { QStringLiteral("dropped.txt"), "dropped", hexName(2) } });
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("PUT ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/ status=500"), &rule, &error),
            qPrintable(error));
        f->server->addFault(rule);
        QVERIFY(!f->sync());
        verifyNoLocksLeft();
        QCOMPARE(storedEntries(QStringLiteral("enc")).keys(), QStringList());
    }

    void unreadableMetadataRemovesNothing_data()
    {
        QTest::addColumn<QString>("answer"); // of the metadata request
        QTest::addColumn<bool>("fileGoneOnServer");
        QTest::newRow("500") << QStringLiteral("status=500") << false;
        QTest::newRow("404, the file listed") << QStringLiteral("status=404") << false;
        QTest::newRow("404, the file only in the journal") << QStringLiteral("status=404") << true;
        QTest::newRow("no JSON") << QStringLiteral("status=200 body=not-a-document") << false;
    }

    // A metadata request that fails (but for "none yet" in a folder where
    // nothing is known) leaves the folder unread: nothing in it is taken
    // for removed on the server or comes down under its random name, and
    // the run is a failure.
    void unreadableMetadataRemovesNothing()
    {
        QFETCH(QString, answer);
        QFETCH(bool, fileGoneOnServer);
        seedEncryptedFolder(QStringLiteral("enc"), { { QStringLiteral("a.txt"), "alpha", hexName(1) } });
        QVERIFY(f->syncUntilStable());
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/ ") + answer, &rule, &error),
            qPrintable(error));
        f->server->addFault(rule);
        // A change on the server makes the folder be listed again.
        if (fileGoneOnServer)
            QVERIFY(removeOnServer(QStringLiteral("enc/") + hexName(1)));
        else
            remote().putFile(QStringLiteral("enc/") + hexName(1), remote().readFile(QStringLiteral("enc/") + hexName(1)), 1600000000);
        MessageCapture log;
        QVERIFY(!f->sync());
        QCOMPARE(localTree(f->localPath),
            (TreeContents { { QStringLiteral("enc/"), QByteArray() }, { QStringLiteral("enc/a.txt"), "alpha" } }));
        QCOMPARE(remote().find(QStringLiteral("enc/") + hexName(1)) != nullptr, !fileGoneOnServer);
        QVERIFY(log.contains(QStringLiteral("The metadata of the encrypted folder could not be read"))
            || log.contains(QStringLiteral("E2EE Metadata job error")));
    }

    void unusableEncryptionTakesNoPlainRoad_data()
    {
        QTest::addColumn<bool>("capabilityOff"); // else the keys are missing
        QTest::addColumn<bool>("serverChanged"); // the folder is listed again
        QTest::newRow("capability off") << true << false;
        QTest::newRow("capability off, folder listed") << true << true;
        QTest::newRow("keys missing") << false << false;
        QTest::newRow("keys missing, folder listed") << false << true;
    }

    // A folder the journal knows as encrypted keeps that road when the
    // server stops offering the encryption or the keys are gone: nothing
    // goes up plainly, nothing comes down under its random name, nothing
    // is removed on either side; the folder fails and waits.
    void unusableEncryptionTakesNoPlainRoad()
    {
        QFETCH(bool, capabilityOff);
        QFETCH(bool, serverChanged);
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("a.txt"), "alpha", hexName(1) }, { QStringLiteral("sub"), QByteArray(), hexName(2) } });
        seedEncryptedFolder(QStringLiteral("enc/") + hexName(2), { { QStringLiteral("inner.txt"), "inner", hexName(3) } });
        QVERIFY(f->syncUntilStable());
        const TreeContents synced = localTree(f->localPath);

        if (capabilityOff) {
            f->server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
                QJsonObject { { QStringLiteral("enabled"), false }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
            f->account->setCapabilities(capabilitiesOf(*f->server));
        } else {
            f->account->e2e()->_privateKey.clear();
            f->account->e2e()->_publicKey = QSslKey();
        }
        writeFile(f->local(QStringLiteral("enc/new.txt")), "secret");
        writeFile(f->local(QStringLiteral("enc/sub/new.txt")), "secret too");
        writeFile(f->local(QStringLiteral("enc/newdir/x.txt")), "x");
        writeFile(f->local(QStringLiteral("plain.txt")), "plain");
        if (serverChanged) {
            remote().putFile(QStringLiteral("enc/") + hexName(4), "ciphertext of someone else", 1600000000);
            QVERIFY(removeOnServer(QStringLiteral("enc/") + hexName(1)));
        }

        const int mark = f->server->requestLog().size();
        for (int run = 0; run < 2; ++run)
            QVERIFY(!f->sync());
        const auto log = f->server->requestLog();
        for (int i = mark; i < log.size(); ++i) {
            const auto &r = log.at(i);
            const QString what = QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
            if (r.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/enc")))
                QVERIFY2(r.method == "PROPFIND", qPrintable(what));
            // Neither a name nor the content, also not in a bulk upload.
            QVERIFY2(!r.path.contains(QStringLiteral("new.txt")) && !r.path.contains(QStringLiteral("newdir")), qPrintable(what));
            QVERIFY2(!r.body.contains("secret") && !r.body.contains("new.txt"), qPrintable(what));
        }
        verifyOnlyRandomNames(QStringLiteral("enc"));
        QCOMPARE(remote().readFile(QStringLiteral("plain.txt")), QByteArray("plain"));
        TreeContents expected = synced;
        expected.insert(QStringLiteral("enc/new.txt"), "secret");
        expected.insert(QStringLiteral("enc/sub/new.txt"), "secret too");
        expected.insert(QStringLiteral("enc/newdir/"), QByteArray());
        expected.insert(QStringLiteral("enc/newdir/x.txt"), "x");
        expected.insert(QStringLiteral("plain.txt"), "plain");
        QCOMPARE(localTree(f->localPath), expected);
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("enc"), &rec) && rec.isE2eEncrypted());
        verifyNoLocksLeft();

        // Once the encryption is usable again, everything goes up encrypted.
        if (capabilityOff) {
            f->server->mergeCapabilities(e2eCapability());
            f->account->setCapabilities(capabilitiesOf(*f->server));
        } else {
            giveKeys(f->account);
        }
        if (serverChanged)
            QVERIFY(removeOnServer(QStringLiteral("enc/") + hexName(4)));
        QVERIFY(f->syncUntilStable());
        verifyOnlyRandomNames(QStringLiteral("enc"));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), storedEntries(QStringLiteral("enc")).value(QStringLiteral("new.txt"))),
            QByteArray("secret"));
        verifyNoLocksLeft();
    }

    void skippedEncryptedFolderEndsOnce_data()
    {
        QTest::addColumn<bool>("unticked"); // taken out of the sync, as disabling the encryption does
        QTest::newRow("keys missing") << false;
        QTest::newRow("keys missing, folder unticked") << true;
    }

    // An encrypted folder that cannot be read now ends its discovery once,
    // also when an unchanged folder before it ends at once; unticked by the
    // user, it is no error at all: its local copy goes, the server keeps it.
    void skippedEncryptedFolderEndsOnce()
    {
        QFETCH(bool, unticked);
        remote().putFile(QStringLiteral("a/kept.txt"), "kept", 1500000000);
        seedEncryptedFolder(QStringLiteral("enc"), { { QStringLiteral("a.txt"), "alpha", hexName(1) } });
        QVERIFY(f->syncUntilStable());
        const TreeContents serverBefore = serverTree(remote(), QStringLiteral("enc"));

        f->account->e2e()->_privateKey.clear();
        f->account->e2e()->_publicKey = QSslKey();
        if (unticked)
            f->journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncListType::BlackList, { QStringLiteral("enc/") });
        // Only what the folder watcher reported is listed here, so the
        // unchanged folder "a" ends as soon as it starts.
        std::set<QString> listed;
        if (unticked)
            listed.insert(QStringLiteral("enc"));
        f->engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem, listed);
        QStringList completed;
        connect(f->engine.get(), &SyncEngine::itemCompleted, this, [&completed](const SyncFileItemPtr &item) {
            if (item->_file == QLatin1String("enc"))
                completed << QString::number(item->_status);
        });
        MessageCapture capture;
        const bool ok = f->sync();
        QVERIFY2(!capture.contains(QStringLiteral("ASSERT")), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QCOMPARE(completed.size(), 1);
        if (unticked) {
            QVERIFY(ok);
            QVERIFY(!capture.contains(QStringLiteral("Skipping the end-to-end encrypted folder")));
            QVERIFY(!QFileInfo::exists(f->local(QStringLiteral("enc"))));
            QVERIFY(f->syncUntilStable());
        } else {
            QVERIFY(!ok);
            QCOMPARE(completed.first(), QString::number(SyncFileItem::NormalError));
            QCOMPARE(localTree(f->localPath).value(QStringLiteral("enc/a.txt")), QByteArray("alpha"));
        }
        QCOMPARE(serverTree(remote(), QStringLiteral("enc")), serverBefore);
        QCOMPARE(localTree(f->localPath).value(QStringLiteral("a/kept.txt")), QByteArray("kept"));
        verifyNoLocksLeft();
    }

    // Encrypting an empty folder: flagged on the server, empty metadata
    // that the other implementation reads, the record marked, no lock.
    void encryptingAnEmptyFolder()
    {
        remote().mkpath(QStringLiteral("empty"));
        QVERIFY(f->sync());
        EncryptFolderJob job(f->account, f->journal.get(), QStringLiteral("empty"), idOf(QStringLiteral("empty")));
        QSignalSpy finished(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().first().toInt(), int(EncryptFolderJob::Success));
        QVERIFY(job.errorString().isEmpty());
        QVERIFY(remote().find(QStringLiteral("empty"))->encrypted);
        const QJsonObject read = metadataReadByOtherImplementation(e2eApi().metadata(idOf(QStringLiteral("empty"))));
        QVERIFY(read.contains(QStringLiteral("files")));
        QVERIFY(read.value(QStringLiteral("files")).toArray().isEmpty());
        SyncJournalFileRecord rec;
        QVERIFY(f->journal->getFileRecord(QStringLiteral("empty"), &rec) && rec.isValid());
        QCOMPARE(rec._encryptionStatus, EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2);
        verifyNoLocksLeft();

        // Files put into it afterwards go up encrypted.
        writeFile(f->local(QStringLiteral("empty/new.txt")), "new");
        QVERIFY(f->syncUntilStable());
        verifyOnlyRandomNames(QStringLiteral("empty"));
        QCOMPARE(decryptedOnServer(QStringLiteral("empty"), storedEntries(QStringLiteral("empty")).value(QStringLiteral("new.txt"))),
            QByteArray("new"));
    }

    // A run over HTTP killed while it holds a folder lock: the next run
    // releases the lock, finishes the changes and loses nothing.
    void killedRunHoldingALockIsRepaired_data()
    {
        QTest::addColumn<int>("killAt"); // the n-th request made under a lock
        for (int k : { 1, 2, 3, 4, 5, 7, 9, 12 })
            QTest::newRow(qPrintable(QStringLiteral("at %1").arg(k))) << k;
    }

    void killedRunHoldingALockIsRepaired()
    {
        QFETCH(int, killAt);
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("a.txt"), "alpha", hexName(1) }, { QStringLiteral("b.txt"), "beta", hexName(2) } });
        QVERIFY(f->syncUntilStable());
        writeFile(f->local(QStringLiteral("enc/up1.txt")), "up one");
        writeFile(f->local(QStringLiteral("enc/up2.txt")), "up two");
        writeFile(f->local(QStringLiteral("enc/dir/x.txt")), "x");
        QVERIFY(QFile::remove(f->local(QStringLiteral("enc/a.txt"))));

        f->journal->close();
        HttpFrontEnd frontEnd(f->server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BRENNOVA_E2E_CHILD"),
            frontEnd.url().toString() + QLatin1Char('|') + f->localPath + QLatin1Char('|') + f->journal->databaseFilePath());
        int underLock = 0;
        connect(f->server.get(), &TestServer::requestHandled, &child, [&](const LoggedRequest &r) {
            // A request handled after the child ended has no process id; 0
            // would name our own process group.
            if (isUnderLock(r) && ++underLock == killAt && child.processId() > 0)
                ::kill(pid_t(child.processId()), SIGKILL);
        });
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 60000);
        f->server->disconnect(&child);

        QVERIFY(f->syncUntilStable());
        verifyNoLocksLeft();
        verifyOnlyRandomNames(QStringLiteral("enc"));
        const auto entries = storedEntries(QStringLiteral("enc"));
        QCOMPARE(entries.keys(), (QStringList { QStringLiteral("b.txt"), QStringLiteral("dir"), QStringLiteral("up1.txt"), QStringLiteral("up2.txt") }));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), entries.value(QStringLiteral("up1.txt"))), QByteArray("up one"));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), entries.value(QStringLiteral("up2.txt"))), QByteArray("up two"));
        const QString dir = QStringLiteral("enc/") + entries.value(QStringLiteral("dir")).value(QStringLiteral("encryptedName")).toString();
        QCOMPARE(decryptedOnServer(dir, storedEntries(dir).value(QStringLiteral("x.txt"))), QByteArray("x"));
        const TreeContents local = localTree(f->localPath);
        QCOMPARE(local.value(QStringLiteral("enc/b.txt")), QByteArray("beta"));
        QVERIFY(!local.contains(QStringLiteral("enc/a.txt")));
    }

    // A local folder that matches an encrypted server folder before the
    // first run: its files never go up in the clear.
    void firstRunIntoAnExistingEncryptedFolderEncrypts()
    {
        seedEncryptedFolder(QStringLiteral("enc"), {});
        writeFile(f->local(QStringLiteral("enc/x.txt")), "secret");
        QVERIFY(f->syncUntilStable());
        verifyOnlyRandomNames(QStringLiteral("enc"));
        QCOMPARE(decryptedOnServer(QStringLiteral("enc"), storedEntries(QStringLiteral("enc")).value(QStringLiteral("x.txt"))),
            QByteArray("secret"));
        verifyNoLocksLeft();
    }

    // Names from the metadata are refused like hostile server names; a
    // file whose bytes do not match its tag leaves nothing behind.
    void hostileNamesAndForgedContentLeaveNothing_data()
    {
        QTest::addColumn<QString>("plainName");
        QTest::addColumn<bool>("forged");
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("escape") << QStringLiteral("../escape.txt") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b.txt") << false;
        QTest::newRow("forged content") << QStringLiteral("forged.txt") << true;
    }

    void hostileNamesAndForgedContentLeaveNothing()
    {
        QFETCH(QString, plainName);
        QFETCH(bool, forged);
        seedEncryptedFolder(QStringLiteral("enc"),
            { { QStringLiteral("good.txt"), "good", hexName(1) }, { plainName, "evil", hexName(2) } });
        if (forged) {
            QByteArray bytes = remote().readFile(QStringLiteral("enc/") + hexName(2));
            bytes[0] = char(bytes[0] ^ 1);
            remote().putFile(QStringLiteral("enc/") + hexName(2), bytes, 1500000000);
        }

        f->sync();
        const TreeContents local = localTree(f->localPath);
        QCOMPARE(local.value(QStringLiteral("enc/good.txt")), QByteArray("good"));
        // Only the good file, and nothing decrypted or encrypted beside it.
        QCOMPARE(local.keys(), (QStringList { QStringLiteral("enc/"), QStringLiteral("enc/good.txt") }));
        QVERIFY(!QFileInfo::exists(f->localDir.path() + QStringLiteral("/../escape.txt")));
        verifyNoLocksLeft();
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("BRENNOVA_E2E_CHILD"))
        return runChildSync();
    TestE2eFolders test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "teste2efolders.moc"
