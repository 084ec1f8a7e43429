// Whole sync runs with end-to-end encrypted folders against the test server:
// what reaches the server is ciphertext under random names, described by
// metadata an independent implementation reads; what another client left is
// decrypted; every change happens under the folder's lock and no lock
// outlives a run.

#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>

#include "clientsideencryptionjobs.h"
#include "e2eapi.h"
#include "e2etesting.h"
#include "foldermetadata.h"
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

}

class TestE2eFolders : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFixture> f;
    QTemporaryDir scratch;

    DavTree &remote() { return f->remote(); }
    E2eApi &e2eApi() { return f->server->e2eApi(); }

    QByteArray idOf(const QString &path)
    {
        const DavNode *node = remote().find(path);
        return node ? QByteArray::number(node->id) : QByteArray();
    }

    // Leaves an encrypted folder on the server as another client would:
    // contents encrypted and metadata written by the independent
    // implementation.
    void seedEncryptedFolder(const QString &folder, const QVector<PlainFile> &entries)
    {
        DavNode *node = remote().mkpath(folder);
        node->encrypted = true;
        QJsonArray files;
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

    void verifyNoLocksLeft()
    {
        QVERIFY2(e2eApi().heldLocks().isEmpty(), "a lock outlived the run");
        QVERIFY(f->journal->e2EeLockedFolders().isEmpty());
    }

private slots:
    void init()
    {
        f = std::make_unique<SyncFixture>();
        f->server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
        f->account->setCapabilities(capabilitiesOf(*f->server));
        giveKeys(f->account);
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

QTEST_GUILESS_MAIN(TestE2eFolders)
#include "teste2efolders.moc"
