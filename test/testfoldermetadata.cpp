// Encrypted folder metadata: documents of every version written by an
// independent implementation are read, migrated and refused as they must,
// and what the client writes is read back by that implementation.

#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>

#include "e2etesting.h"
#include "foldermetadata.h"
#include "syncenginefixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Builds the plain description of one entry, which metadataByOtherImplementation() turns into an
// encrypted one. The key is derived from the length of the encrypted name: "aaaa" has 4
// characters, so its key is sixteen bytes of 0x04, while "cc" gives sixteen of 0x02. A test can
// therefore recompute the expected key from the entry it got back. Names of equal length share a
// key, and the iv and tag are the same for every entry.
QJsonObject entry(const QString &encryptedName, const QString &plainName, const QString &mimetype = QStringLiteral("text/plain"))
{
    return QJsonObject {
        { QStringLiteral("encryptedName"), encryptedName },
        { QStringLiteral("plainName"), plainName },
        { QStringLiteral("key"), QString::fromLatin1(QByteArray(16, char(encryptedName.size())).toHex()) },
        { QStringLiteral("mimetype"), mimetype },
        { QStringLiteral("iv"), QStringLiteral("000102030405060708090a0b0c0d0e0f") },
        { QStringLiteral("tag"), QStringLiteral("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") },
    };
}

// Sixteen bytes in hex. decryptedContentNeverLogged() searches the log for this exact text, so
// documents have to be built with this constant and not with a literal of their own.
const QString currentKey = QStringLiteral("11223344556677889900aabbccddeeff");

// Base description that the tests copy and then change one member at a time. The mnemonic goes
// into the document's checksum, so reading succeeds only while the account holds the same phrase.
QJsonObject spec12(const QJsonArray &files)
{
    return QJsonObject {
        { QStringLiteral("version"), QStringLiteral("1.2") },
        { QStringLiteral("metadataKey"), currentKey },
        { QStringLiteral("mnemonic"), katMnemonic() },
        { QStringLiteral("files"), files },
    };
}

QStringList plainNames(const QVector<EncryptedFile> &files)
{
    QStringList out;
    for (const auto &f : files)
        out.append(f.plainName);
    return out;
}

}

// Qt Test calls a _data function once, before init(), and then runs init(), the test and cleanup()
// for each row. The _data functions must therefore not use account, which is null at that point;
// they store descriptions, and the documents are built inside the tests.
class TestFolderMetadata : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    AccountPtr account;

private slots:
    // Gives every row a fresh server and account, so a change such as the mnemonic overwritten in
    // mnemonicAsTypedGivesTheSameChecksum() does not reach the next row.
    void init()
    {
        server = std::make_unique<TestServer>();
        server->addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
        // The account is made from a server that already has its user and its encryption
        // capability. giveKeys() comes last because it needs the account.
        account = accountFor(server.get());
        giveKeys(account);
    }

    void cleanup()
    {
        // The account was made from a raw pointer to the server, so this reference to it is
        // dropped before the server is destroyed.
        account.clear();
        server.reset();
    }

    // One table of documents as another client leaves them on the server.
    void readingDocuments_data()
    {
        QTest::addColumn<QJsonObject>("spec");
        QTest::addColumn<int>("required"); // RequiredMetadataVersion
        QTest::addColumn<bool>("setUp");
        QTest::addColumn<bool>("needsUpdate");
        QTest::addColumn<QStringList>("names");

        // The second entry is a folder with a mimetype that differs from the one expected after
        // reading, which exercises the conversion checked at the end of readingDocuments().
        const QJsonArray two { entry(QStringLiteral("aaaa"), QStringLiteral("a.txt")),
            entry(QStringLiteral("bbbb"), QStringLiteral("sub"), QStringLiteral("inode/directory")) };
        // The enum travels through the table as an int, which needs no metatype declaration, and
        // is cast back when the metadata is constructed.
        const int any = int(FolderMetadata::RequiredMetadataVersion::AnyVersion);
        const int v12 = int(FolderMetadata::RequiredMetadataVersion::Version1_2);
        const QStringList both { QStringLiteral("a.txt"), QStringLiteral("sub") };

        QTest::newRow("1.2") << spec12(two) << v12 << true << false << both;
        QTest::newRow("1.2 read allowing any version") << spec12(two) << any << true << false << both;

        // A refused document must expose no entries at all, hence the empty name list here,
        // although the entries themselves are the same as in the accepted rows.
        QJsonObject wrongChecksum = spec12(two);
        wrongChecksum[QStringLiteral("checksum")] = QString(64, QLatin1Char('0'));
        QTest::newRow("1.2 wrong checksum refused") << wrongChecksum << v12 << false << false << QStringList();

        // The account keeps its own phrase while the document's checksum is made from another. The
        // row allows any version, which shows that the checksum of a 1.2 document is checked even
        // when 1.2 is not demanded.
        QJsonObject otherMnemonic = spec12(two);
        otherMnemonic[QStringLiteral("mnemonic")] = QStringLiteral("zoo zoo zoo");
        QTest::newRow("1.2 checksum of another mnemonic") << otherMnemonic << any << false << false << QStringList();

        // Each old version gives two rows from the same document. Allowing any version, it is read
        // and flagged for an update; requiring 1.2, it is refused, and a refused document must not
        // ask for an update either.
        for (const QString &version : { QStringLiteral("1.0"), QStringLiteral("1.1") }) {
            QJsonObject old = spec12(two);
            old[QStringLiteral("version")] = version;
            old[QStringLiteral("keyIndexes")] = QJsonArray { QStringLiteral("0"), QStringLiteral("1") };
            old[QStringLiteral("keyIndex")] = QStringLiteral("1");
            QTest::newRow(qPrintable(version + QStringLiteral(" migrated"))) << old << any << true << true << both;
            QTest::newRow(qPrintable(version + QStringLiteral(" refused when 1.2 is required")))
                << old << v12 << false << false << QStringList();
        }

        // Old documents hold several keys, and the last index in text order selects the one in
        // use. Between "9" and "10" the first characters decide: '1' sorts before '9', so "9" is
        // last and the entries encrypted with it can be read.
        QJsonObject textOrder = spec12(two);
        textOrder[QStringLiteral("version")] = QStringLiteral("1.1");
        textOrder[QStringLiteral("keyIndexes")] = QJsonArray { QStringLiteral("9"), QStringLiteral("10") };
        textOrder[QStringLiteral("keyIndex")] = QStringLiteral("9");
        QTest::newRow("indexes compared as text") << textOrder << any << true << true << both;

        // The counterpart: the entries are now encrypted under "10", but the client still picks
        // "9". No entry decrypts, yet the document is not refused: it stays set up and flagged for
        // an update, with an empty file list.
        QJsonObject textOrderWrong = textOrder;
        textOrderWrong[QStringLiteral("keyIndex")] = QStringLiteral("10");
        QTest::newRow("numerically last index is not the key") << textOrderWrong << any << true << true << QStringList();
    }

    void readingDocuments()
    {
        QFETCH(QJsonObject, spec);
        QFETCH(int, required);
        QFETCH(bool, setUp);
        QFETCH(bool, needsUpdate);
        QFETCH(QStringList, names);

        // An empty result here means the helper failed to build the document, which should not be
        // mistaken for the client refusing it.
        const QByteArray document = metadataByOtherImplementation(spec);
        QVERIFY(!document.isEmpty());
        const FolderMetadata metadata(
            account, FolderMetadata::RequiredMetadataVersion(required), metadataEnvelope(document), 200);
        QCOMPARE(metadata.isMetadataSetup(), setUp);
        QCOMPARE(metadata.encryptedMetadataNeedUpdate(), needsUpdate);
        QCOMPARE(plainNames(metadata.files()), names);
        // Does nothing for rows that expect no names. For the others, the comparison of names
        // above has already established that there are entries to check.
        for (const auto &f : metadata.files()) {
            QCOMPARE(f.fileKey, QByteArray(16, char(f.encryptedName.size())));
            QCOMPARE(f.initializationVector.toHex(), QByteArray("000102030405060708090a0b0c0d0e0f"));
            QCOMPARE(f.authenticationTag.toHex(), QByteArray("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
            // A directory entry is written back in the form other clients know.
            QCOMPARE(f.mimetype, f.plainName == QLatin1String("sub") ? QByteArray("httpd/unix-directory") : QByteArray("text/plain"));
        }
    }

    void emptyOrMissingDocumentGivesEmptyMetadata_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::newRow("empty reply") << QByteArray() << 200;
        // The body is a well-formed envelope, so this row depends on the status passed to the
        // constructor, while the row above depends on the empty body.
        QTest::newRow("404") << metadataEnvelope("{\"metadata\":{}}") << 404;
    }

    void emptyOrMissingDocumentGivesEmptyMetadata()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        const FolderMetadata metadata(account, FolderMetadata::RequiredMetadataVersion::Version1_2, reply, status);
        QVERIFY(metadata.isMetadataSetup());
        QVERIFY(metadata.files().isEmpty());
        const QJsonObject written = QJsonDocument::fromJson(metadata.encryptedMetadata()).object();
        // With no entries and no drop, the written object must consist of "metadata" alone: an
        // empty "files" or "filedrop" member would add a key and fail here.
        QCOMPARE(written.keys(), QStringList { QStringLiteral("metadata") });
        QVERIFY(!metadataReadByOtherImplementation(metadata.encryptedMetadata()).isEmpty());
    }

    // What the client writes is a 1.2 document the other implementation
    // reads, checksum included; each reading rotates the metadata key.
    void writtenDocumentIsReadByOtherImplementation()
    {
        // The second name has letters outside ASCII, so it has to survive encoding and decoding in
        // both directions.
        const QByteArray document = metadataByOtherImplementation(
            spec12({ entry(QStringLiteral("aaaa"), QStringLiteral("a.txt")), entry(QStringLiteral("cc"), QStringLiteral("Grüße.txt")) }));
        FolderMetadata first(account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(document), 200);
        // A second reading of the same document, left unchanged, to compare its metadata key with
        // that of the first reading below.
        FolderMetadata second(account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(document), 200);
        QVERIFY(first.isMetadataSetup());

        EncryptedFile added;
        added.encryptedName = QStringLiteral("0123456789abcdef0123456789abcdef");
        added.plainName = QStringLiteral("new.bin");
        // Key, iv and tag are filled with different letters, so that two of them swapped on the
        // way out would show up in the comparisons below.
        added.fileKey = QByteArray(16, 'k');
        added.mimetype = "application/octet-stream";
        added.initializationVector = QByteArray(16, 'i');
        added.authenticationTag = QByteArray(16, 't');
        first.addEncryptedFile(added);
        // Same plain name: replaces the entry and moves it to the end.
        EncryptedFile replaced = first.files().first();
        // Only the encrypted name changes, so the match can come from the plain name alone. The
        // list goes from a.txt, Grüße.txt, new.bin to Grüße.txt, new.bin, a.txt, and "aaaa"
        // disappears from the written document.
        replaced.encryptedName = QStringLiteral("ffff");
        first.addEncryptedFile(replaced);
        QCOMPARE(plainNames(first.files()), (QStringList { QStringLiteral("Grüße.txt"), QStringLiteral("new.bin"), QStringLiteral("a.txt") }));

        const QByteArray written = first.encryptedMetadata();
        const QJsonObject read = metadataReadByOtherImplementation(written);
        QVERIFY2(!read.isEmpty(), "the other implementation refused the document");
        // The map sorts by encrypted name, which makes the comparison independent of the order in
        // which the other implementation returns the files.
        QMap<QString, QJsonObject> byName;
        for (const auto &v : read.value(QStringLiteral("files")).toArray())
            byName.insert(v.toObject().value(QStringLiteral("encryptedName")).toString(), v.toObject());
        QCOMPARE(byName.keys(), (QStringList { QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("cc"), QStringLiteral("ffff") }));
        QCOMPARE(byName.value(QStringLiteral("cc")).value(QStringLiteral("plainName")).toString(), QStringLiteral("Grüße.txt"));
        const QJsonObject n = byName.value(QStringLiteral("0123456789abcdef0123456789abcdef"));
        QCOMPARE(n.value(QStringLiteral("plainName")).toString(), QStringLiteral("new.bin"));
        QCOMPARE(n.value(QStringLiteral("key")).toString(), QString::fromLatin1(QByteArray(16, 'k').toHex()));
        QCOMPARE(n.value(QStringLiteral("iv")).toString(), QString::fromLatin1(QByteArray(16, 'i').toHex()));
        QCOMPARE(n.value(QStringLiteral("tag")).toString(), QString::fromLatin1(QByteArray(16, 't').toHex()));

        // The client reads its own document back.
        const FolderMetadata again(account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(written), 200);
        QVERIFY(again.isMetadataSetup());
        QCOMPARE(again.files().size(), 3);

        // A new key per reading: the same entries encrypt differently.
        const QJsonObject a = QJsonDocument::fromJson(written).object();
        const QJsonObject b = QJsonDocument::fromJson(second.encryptedMetadata()).object();
        // A missing member reads as an empty string. If both documents lacked it, the two values
        // would be equal and the inequality checks below would fail, so absence cannot pass for a
        // difference.
        const auto meta = [](const QJsonObject &o, const char *key) {
            return o.value(QStringLiteral("metadata")).toObject().value(QLatin1String(key)).toString();
        };
        QVERIFY(meta(a, "metadataKey") != meta(b, "metadataKey"));
        QVERIFY(meta(a, "checksum") != meta(b, "checksum"));
        QCOMPARE(a.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("version")).toDouble(), 1.2);
    }

    void mnemonicAsTypedGivesTheSameChecksum_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("as generated") << katMnemonic();
        QTest::newRow("capitals") << katMnemonic().toUpper();
        QTest::newRow("first letters capital") << QStringLiteral(
            "Abandon Ability Able About Above Absent Absorb Abstract Absurd Abuse Access Accident");
        QTest::newRow("extra blanks") << QStringLiteral("  ") + katMnemonic().toUpper() + QStringLiteral("  ");
    }

    // The key derivation ignores capitals and blanks, so a mnemonic typed
    // that way unlocks the key; the metadata checksum must read the phrase
    // the same way, both when reading and when writing.
    void mnemonicAsTypedGivesTheSameChecksum()
    {
        QFETCH(QString, typed);
        // Replaces the phrase that the account got in init(), while the document below is still
        // built from katMnemonic(). In the "capitals" row the client thus holds the phrase in
        // upper case and must accept a checksum made from the original spelling.
        account->e2e()->_mnemonic = typed;
        const QByteArray document = metadataByOtherImplementation(spec12({ entry(QStringLiteral("aaaa"), QStringLiteral("a.txt")) }));
        const FolderMetadata metadata(
            account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(document), 200);
        QVERIFY(metadata.isMetadataSetup());
        QCOMPARE(plainNames(metadata.files()), QStringList { QStringLiteral("a.txt") });
        QVERIFY2(!metadataReadByOtherImplementation(metadata.encryptedMetadata()).isEmpty(),
            "the other implementation refused the checksum");
    }

    // Decrypted names and keys stay out of the log, whatever its level.
    void decryptedContentNeverLogged()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*=true"));
        QStringList logged;
        // A message handler is a plain function pointer, so the lambda cannot capture the list. It
        // reaches it through this static pointer, which needs no capture.
        static QStringList *sink = nullptr;
        sink = &logged;
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) { sink->append(msg); });
        const QByteArray document = metadataByOtherImplementation(spec12({ entry(QStringLiteral("aaaa"), QStringLiteral("secretname.txt")) }));
        {
            // The inner scope destroys the metadata while the handler is still installed, so
            // messages from its destructor are collected too.
            FolderMetadata metadata(account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(document), 200);
            QVERIFY(metadata.isMetadataSetup());
            QVERIFY(!metadata.encryptedMetadata().isEmpty());
        }
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        const QString all = logged.join(QLatin1Char('\n'));
        QVERIFY(!all.contains(QLatin1String("secretname")));
        QVERIFY(!all.contains(currentKey));
        // The same key in a second spelling: the hex text is decoded to its raw bytes and these
        // are encoded in base64, which a search for the hex form would miss.
        QVERIFY(!all.contains(QString::fromLatin1(QByteArray::fromHex(currentKey.toLatin1()).toBase64())));
    }

    // Entries other users dropped: those that decrypt to a usable name are
    // merged; the others stay in the drop and are written back with it.
    void fileDropMerge()
    {
        QJsonObject spec = spec12({ entry(QStringLiteral("aaaa"), QStringLiteral("a.txt")) });
        QJsonObject bad = entry(QStringLiteral("dddd"), QStringLiteral("lost.txt"));
        bad[QStringLiteral("undecryptable")] = true;
        // One entry for each outcome: "cccc" is usable, "dddd" does not decrypt, and "eeee" and
        // "ffff" decrypt to names containing a slash or a backslash.
        spec[QStringLiteral("filedrop")] = QJsonArray {
            entry(QStringLiteral("cccc"), QStringLiteral("dropped.txt")),
            bad,
            entry(QStringLiteral("eeee"), QStringLiteral("../escape.txt")),
            entry(QStringLiteral("ffff"), QStringLiteral("back\\slash")),
        };
        const QByteArray document = metadataByOtherImplementation(spec);
        FolderMetadata metadata(account, FolderMetadata::RequiredMetadataVersion::Version1_2, metadataEnvelope(document), 200);
        QVERIFY(metadata.isMetadataSetup());
        QVERIFY(metadata.isFileDropPresent());
        QVERIFY(metadata.moveFromFileDropToFiles());
        QCOMPARE(plainNames(metadata.files()), (QStringList { QStringLiteral("a.txt"), QStringLiteral("dropped.txt") }));
        // Merging does not remove "cccc" from fileDrop(), which still lists all four. The merged
        // entry is left out when the document is written, as the next check shows.
        QCOMPARE(metadata.fileDrop().keys(), (QStringList { QStringLiteral("cccc"), QStringLiteral("dddd"), QStringLiteral("eeee"), QStringLiteral("ffff") }));

        const QJsonObject read = metadataReadByOtherImplementation(metadata.encryptedMetadata());
        // The other implementation reports the drop as a list of encrypted names, so three strings
        // are compared here and not entries.
        QCOMPARE(read.value(QStringLiteral("filedrop")).toArray(),
            (QJsonArray { QStringLiteral("dddd"), QStringLiteral("eeee"), QStringLiteral("ffff") }));
        QCOMPARE(read.value(QStringLiteral("files")).toArray().size(), 2);

        // Metadata constructed from the account alone has no drop, and the merge reports that
        // nothing was moved.
        FolderMetadata noDrop(account);
        QVERIFY(!noDrop.moveFromFileDropToFiles());
    }

    void plainNamesThatAreNoSingleComponent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("usable");
        QTest::newRow("plain") << QStringLiteral("a.txt") << true;
        // Two dots are refused when they are the whole name, not when they occur within one.
        QTest::newRow("dots inside") << QStringLiteral("a..b") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        // The zero character is added as a QChar, so the string really has three characters and
        // does not end after "a".
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false;
    }

    void plainNamesThatAreNoSingleComponent()
    {
        QFETCH(QString, name);
        QFETCH(bool, usable);
        // Called without any metadata object. The names of "eeee" and "ffff" in fileDropMerge()
        // fall under the slash and backslash rows of this table.
        QCOMPARE(FolderMetadata::isUsablePlainName(name), usable);
    }
};

// Runs the tests with a QCoreApplication, which provides an event loop without needing a display.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestFolderMetadata)
#include "testfoldermetadata.moc"
