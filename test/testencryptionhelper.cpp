// Known-answer tests of the end-to-end encryption text forms and the file
// layout. The vectors in test/e2e/kat-vectors.json come from an independent
// implementation (test/e2e/crosscheck.py on Debian's python3-cryptography),
// which also reads back what this code writes.

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "encryptionhelper.h"

using namespace VYC;
using namespace VYC::EncryptionHelper;

namespace {

// Reads the file anew on each call, so the tests share no parsed state. A file that cannot be
// opened or parsed gives an empty object instead of an error, which is what initTestCase looks
// for.
QJsonObject vectors()
{
    QFile f(QStringLiteral(E2E_TEST_DATA "/kat-vectors.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// An absent name yields an empty array, not an error: value() gives an undefined value and
// toString() an empty string. A mistyped name therefore shows up only through the comparison that
// uses it.
QByteArray hexOf(const QJsonObject &v, const char *name)
{
    return QByteArray::fromHex(v.value(QLatin1String(name)).toString().toLatin1());
}

// For values stored as finished text, such as Base64 parts with their separator. They are passed
// on undecoded, since splitting and decoding is the job of the functions under test.
QByteArray textOf(const QJsonObject &v, const char *name)
{
    return v.value(QLatin1String(name)).toString().toLatin1();
}

// The PEM bytes exactly as stored, because decrypted key blobs are compared with them byte for
// byte, line ends included.
QByteArray katPrivateKey()
{
    QFile f(QStringLiteral(E2E_TEST_DATA "/kat-key.pem"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Derives the public half from the private key by piping it through the openssl command, so no
// second key file has to be kept in step. The command must be found on the PATH; without its
// output the returned key is null.
QSslKey katPublicKey()
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-pubout")});
    openssl.write(katPrivateKey());
    // Signals end of input to openssl. A reader that waits for the end of its input would
    // otherwise keep running until waitForFinished() gives up.
    openssl.closeWriteChannel();
    openssl.waitForFinished();
    return QSslKey(openssl.readAllStandardOutput(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
}

// Returns the path so that a call can stand directly inside a QFile constructor, or an empty
// string if opening or writing fails. The local QFile closes on return, so the content is there
// before the caller opens the path again.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return {};
    return path;
}

// A missing file and an empty one both read as an empty array. The tests for leftover plaintext
// accept either outcome.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Flips one bit of the byte at `index` (negative: from the end).
QByteArray flipped(QByteArray bytes, int index)
{
    // Counts from the end for negative values: with 3016 bytes, -1 becomes 3015, the last byte.
    // The adjusted index has to lie inside the array, so empty input is not allowed.
    if (index < 0)
        index += bytes.size();
    // XOR with 1 changes the byte whatever its value, so the result can never equal the input by
    // chance.
    bytes[index] = char(bytes.at(index) ^ 0x01);
    return bytes;
}

// One Base64 part of a "|"-joined text, altered in its decoded form.
QByteArray alterPart(const QByteArray &text, int part, int byteIndex)
{
    // Decoding, flipping and encoding again keeps the part valid Base64 of the same decoded
    // length, so a rejection comes from the cryptographic check and not from the text parser. A
    // text without the separator counts as a single part 0.
    auto parts = text.split('|');
    parts[part] = flipped(QByteArray::fromBase64(parts.at(part)), byteIndex).toBase64();
    return parts.join('|');
}

}

// Tests the helper in three directions: reading stored vectors, reading back its own output, and
// having the Python script read that output. Qt runs the private slots, and a slot ending in _data
// supplies the rows for the slot of the same name.
class TestEncryptionHelper : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other tests and stops them if it fails. The loaders above turn missing data
    // into empty values, and a test that expects an empty result would then prove nothing.
    void initTestCase()
    {
        QVERIFY2(!vectors().isEmpty(), "known-answer vectors missing");
        QVERIFY(!katPrivateKey().isEmpty());
    }

    void symmetricTextsOfTheOtherImplementationDecrypt_data()
    {
        QTest::addColumn<QByteArray>("text");
        const auto v = vectors();
        QTest::newRow("pipe separator") << textOf(v, "symmetric");
        QTest::newRow("old separator") << textOf(v, "symmetricOld");
        // The + operators bind tighter than <<, so the row receives one joined text. Decryption
        // has to work from the first two parts and pass over the one behind them.
        QTest::newRow("third part ignored") << textOf(v, "symmetric") + "|" + QByteArray("c2FsdA==");
    }

    // The expected value is the raw data, although the ciphertext holds its Base64 form:
    // decryption has to undo that inner encoding too.
    void symmetricTextsOfTheOtherImplementationDecrypt()
    {
        QFETCH(QByteArray, text);
        const auto v = vectors();
        QCOMPARE(decryptStringSymmetric(hexOf(v, "key16"), text), hexOf(v, "data"));
    }

    // Encrypts the same data twice under one key. The two texts may differ only if something fresh
    // goes into each call, which here is the IV; a fixed IV would make them equal.
    void symmetricTextHasTwoPartsAndAFreshIv()
    {
        const auto v = vectors();
        const QByteArray key = hexOf(v, "key16");
        const QByteArray data = hexOf(v, "data");
        const QByteArray first = encryptStringSymmetric(key, data);
        const QByteArray second = encryptStringSymmetric(key, data);
        // Part 0 holds the ciphertext followed by its tag, part 1 the IV. For 10 bytes of data the
        // inner Base64 has 16 characters, so part 0 would decode to 16 + 16 = 32 bytes.
        const auto parts = first.split('|');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(QByteArray::fromBase64(parts.at(1)).size(), 16);
        // ciphertext of Base64(data) plus the tag
        QCOMPARE(QByteArray::fromBase64(parts.at(0)).size(), data.toBase64().size() + 16);
        QVERIFY(first != second);
        QCOMPARE(decryptStringSymmetric(key, first), data);
    }

    // Each row spoils one thing and leaves the rest valid, so a failure points at one check.
    void alteredOrUnreadableTextsGiveNothing_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("text");
        const auto v = vectors();
        const QByteArray key = hexOf(v, "key16");
        const QByteArray text = textOf(v, "symmetric");
        QTest::newRow("other key") << flipped(key, 0) << text;
        QTest::newRow("ciphertext changed") << key << alterPart(text, 0, 3);
        // The tag sits at the end of part 0, so index -1 hits its last byte, while index 3 in the
        // row above hits the ciphertext.
        QTest::newRow("tag changed") << key << alterPart(text, 0, -1);
        QTest::newRow("iv changed") << key << alterPart(text, 1, 0);
        QTest::newRow("no separator") << key << QByteArray("QUJD");
        QTest::newRow("empty first part") << key << QByteArray("|QUJD");
        // Four Base64 characters without padding carry 3 bytes, fewer than the 16 of a tag.
        // Subtracting the tag length without a check would give a negative ciphertext length.
        QTest::newRow("shorter than a tag") << key << QByteArray("QUJD|QUJD");
        QTest::newRow("key too short") << key.left(8) << text;
        QTest::newRow("empty") << key << QByteArray();
    }

    void alteredOrUnreadableTextsGiveNothing()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, text);
        QVERIFY(decryptStringSymmetric(key, text).isEmpty());
    }

    // PBKDF2 output depends on passphrase, salt, digest, iteration count and length. Changing the
    // helper's choice of any of these fails here, and would also make private key blobs written
    // earlier unreadable. Hex on both sides keeps a mismatch legible.
    void keyDerivationMatchesTheOtherImplementation()
    {
        const auto v = vectors();
        const QByteArray key = generatePassword(v.value(QLatin1String("passphrase")).toString(), hexOf(v, "salt"));
        QCOMPARE(key.toHex(), hexOf(v, "pbkdf2").toHex());
    }

    void privateKeyBlobOfTheOtherImplementationDecrypts_data()
    {
        QTest::addColumn<QByteArray>("blob");
        const auto v = vectors();
        QTest::newRow("pipe separator") << textOf(v, "blob");
        QTest::newRow("old separator") << textOf(v, "blobOld");
    }

    // Uses the stored derived key instead of calling generatePassword, so a fault in key
    // derivation does not fail this test as well. The last check flips one key bit: a wrong
    // passphrase must end in an empty result, not in garbage.
    void privateKeyBlobOfTheOtherImplementationDecrypts()
    {
        QFETCH(QByteArray, blob);
        const auto v = vectors();
        QCOMPARE(extractPrivateKeySalt(blob), hexOf(v, "salt"));
        QCOMPARE(decryptPrivateKey(hexOf(v, "pbkdf2"), blob), katPrivateKey());
        QVERIFY(decryptPrivateKey(flipped(hexOf(v, "pbkdf2"), 5), blob).isEmpty());
    }

    // Follows the path of a real key: salt and passphrase give the key, the key encrypts the PEM,
    // and the salt travels as the third part. It can be read without the key, which it has to be,
    // since the key is derived from it.
    void privateKeyBlobRoundTrip()
    {
        const QByteArray salt = generateRandom(40);
        const QByteArray key = generatePassword(QStringLiteral("abandonability"), salt);
        const QByteArray blob = encryptPrivateKey(key, katPrivateKey(), salt);
        const auto parts = blob.split('|');
        QCOMPARE(parts.size(), 3);
        // The IV is 12 bytes here, against 16 in the symmetric texts.
        QCOMPARE(QByteArray::fromBase64(parts.at(1)).size(), 12);
        QCOMPARE(extractPrivateKeySalt(blob), salt);
        QCOMPARE(decryptPrivateKey(key, blob), katPrivateKey());
        QVERIFY(decryptPrivateKey(key, alterPart(blob, 0, -3)).isEmpty());
        // a two-part text carries no salt
        QVERIFY(extractPrivateKeySalt(parts.mid(0, 2).join('|')).isEmpty());
    }

    // OAEP padding is random, so encrypting the same data twice gives different texts and the
    // output cannot be compared with a vector. The stored text is decrypted instead, and our own
    // encryption is checked by a round trip.
    void asymmetricTextOfTheOtherImplementationDecrypts()
    {
        const auto v = vectors();
        QCOMPARE(decryptStringAsymmetric(katPrivateKey(), textOf(v, "rsa")), hexOf(v, "data"));
        const QByteArray token("a lock token");
        QCOMPARE(decryptStringAsymmetric(katPrivateKey(), encryptStringAsymmetric(katPublicKey(), token)), token);
    }

    // Null keys, unparsable keys, altered ciphertext and oversized data all have to end in an
    // empty result. A 2048-bit RSA block is 256 bytes including padding, so 400 bytes cannot fit
    // under any OAEP digest.
    void asymmetricFailuresGiveNothing()
    {
        const auto v = vectors();
        QVERIFY(encryptStringAsymmetric(QSslKey(), QByteArray("x")).isEmpty());
        // The cast selects the overload taking an OpenSSL key pointer, which needs its own null
        // check.
        QVERIFY(encryptStringAsymmetric(static_cast<EVP_PKEY *>(nullptr), QByteArray("x")).isEmpty());
        QVERIFY(decryptStringAsymmetric(QByteArray(), textOf(v, "rsa")).isEmpty());
        QVERIFY(decryptStringAsymmetric(QByteArray("not a key"), textOf(v, "rsa")).isEmpty());
        QVERIFY(decryptStringAsymmetric(katPrivateKey(), alterPart(textOf(v, "rsa"), 0, 10)).isEmpty());
        // data longer than OAEP allows for a 2048-bit key
        QVERIFY(encryptStringAsymmetric(katPublicKey(), QByteArray(400, 'a')).isEmpty());
    }

    void fileLayoutMatchesTheOtherImplementation_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("cipher");
        const auto v = vectors();
        QTest::newRow("3000 bytes") << hexOf(v, "filePlain") << hexOf(v, "fileCipher");
        QTest::newRow("empty") << QByteArray() << hexOf(v, "fileEmptyCipher");
    }

    // With key and IV fixed the output is fully determined, so the file can be compared byte for
    // byte with the vector: ciphertext first, then the tag. The tag is also handed back through
    // the last argument and must equal those final 16 bytes.
    void fileLayoutMatchesTheOtherImplementation()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, cipher);
        const auto v = vectors();
        QTemporaryDir dir;
        // Neither file is opened here; the file functions open both themselves.
        QFile in(writeFile(dir, QStringLiteral("plain"), plain));
        QFile out(dir.filePath(QStringLiteral("cipher")));
        QByteArray tag;
        QVERIFY(fileEncryption(hexOf(v, "key16"), hexOf(v, "fileIv"), &in, &out, tag));
        QCOMPARE(readFile(out.fileName()).toHex(), cipher.toHex());
        QCOMPARE(tag, cipher.right(16));

        QFile encrypted(out.fileName());
        QFile decrypted(dir.filePath(QStringLiteral("decrypted")));
        QVERIFY(fileDecryption(hexOf(v, "key16"), hexOf(v, "fileIv"), &encrypted, &decrypted));
        QCOMPARE(readFile(decrypted.fileName()), plain);
    }

    // A truncateTo of -1 leaves the length alone. The last row cuts the file to 10 bytes, so no
    // complete tag can be read from it.
    void alteredFileFailsAndLeavesNoPlaintext_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("truncateTo");
        QTest::newRow("last byte") << -1 << -1;
        QTest::newRow("first byte") << 0 << -1;
        QTest::newRow("shorter than a tag") << 0 << 10;
    }

    void alteredFileFailsAndLeavesNoPlaintext()
    {
        QFETCH(int, index);
        QFETCH(int, truncateTo);
        const auto v = vectors();
        QByteArray cipher = flipped(hexOf(v, "fileCipher"), index);
        if (truncateTo >= 0)
            cipher.truncate(truncateTo);
        QTemporaryDir dir;
        QFile in(writeFile(dir, QStringLiteral("cipher"), cipher));
        QFile out(dir.filePath(QStringLiteral("plain")));
        QVERIFY(!fileDecryption(hexOf(v, "key16"), hexOf(v, "fileIv"), &in, &out));
        // An empty file and no file at all both satisfy this; only leftover plaintext fails.
        QCOMPARE(readFile(out.fileName()), QByteArray());
    }

    // A file of many slices: whichever slice is altered, nothing of the
    // plaintext stays behind.
    void alteredLargeFileFailsAndLeavesNoPlaintext_data()
    {
        QTest::addColumn<int>("index");
        // -2 marks the unaltered row and is never handed to flipped(), which would take it as the
        // last byte but one.
        QTest::newRow("unaltered") << -2;
        QTest::newRow("first byte") << 0;
        QTest::newRow("in a middle slice") << 1234567;
        QTest::newRow("in the tag") << -1;
    }

    void alteredLargeFileFailsAndLeavesNoPlaintext()
    {
        QFETCH(int, index);
        const QByteArray key = generateRandom(16);
        const QByteArray iv = generateRandom(12);
        // 3145733 bytes. The odd 5 keep the size from being a multiple of a power-of-two slice, so
        // a short slice at the end is covered too.
        const QByteArray plain = generateRandom(3 * 1024 * 1024 + 5);
        QByteArray cipher = encryptToBytes(key, iv, plain);
        QCOMPARE(cipher.size(), plain.size() + 16);
        if (index != -2)
            cipher = flipped(cipher, index);
        QTemporaryDir dir;
        QFile in(writeFile(dir, QStringLiteral("cipher"), cipher));
        QFile out(dir.filePath(QStringLiteral("plain")));
        QCOMPARE(fileDecryption(key, iv, &in, &out), index == -2);
        QVERIFY(readFile(out.fileName()) == (index == -2 ? plain : QByteArray()));
    }

    void fileFunctionsRefuseMissingFiles()
    {
        QTemporaryDir dir;
        QFile missing(dir.filePath(QStringLiteral("missing")));
        QFile out(dir.filePath(QStringLiteral("out")));
        QByteArray tag;
        QVERIFY(!fileEncryption(QByteArray(16, 'k'), QByteArray(12, 'i'), &missing, &out, tag));
        QVERIFY(!fileDecryption(QByteArray(16, 'k'), QByteArray(12, 'i'), &missing, &out));
        QFile in(writeFile(dir, QStringLiteral("in"), "abc"));
        // QFile does not create parent directories, so opening this path for writing fails.
        QFile unwritable(dir.filePath(QStringLiteral("no/such/dir")));
        QVERIFY(!fileEncryption(QByteArray(16, 'k'), QByteArray(12, 'i'), &in, &unwritable, tag));
    }

    // The reverse of the vector tests: this code writes, the Python script checks. Binary values
    // go into the JSON as hex, finished texts as they are, and the large file as paths. The
    // temporary directory must outlive the script, as its destructor deletes those files.
    void theOtherImplementationReadsWhatWeWrite()
    {
        // execute() returns a negative number if Python cannot be started and a non-zero exit code
        // if the import fails, so both cases lead to the skip.
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QStringLiteral("import cryptography")})
            != 0)
            QSKIP("Debian's python3-cryptography is not installed");
        const auto v = vectors();
        QTemporaryDir dir;
        const QByteArray key16 = hexOf(v, "key16");
        const QByteArray data = hexOf(v, "data");
        const QString passphrase = QStringLiteral("zoozebraabandon");
        const QByteArray salt = generateRandom(40);
        // Long enough to go through the file functions in many slices.
        const QByteArray plain = generateRandom(3 * 1024 * 1024 + 77);

        QFile in(writeFile(dir, QStringLiteral("plain"), plain));
        QFile out(dir.filePath(QStringLiteral("cipher")));
        QByteArray tag;
        QVERIFY(fileEncryption(key16, hexOf(v, "fileIv"), &in, &out, tag));

        QJsonObject written;
        written[QStringLiteral("key16")] = QString::fromLatin1(key16.toHex());
        written[QStringLiteral("data")] = QString::fromLatin1(data.toHex());
        written[QStringLiteral("symmetric")] = QString::fromLatin1(encryptStringSymmetric(key16, data));
        written[QStringLiteral("passphrase")] = passphrase;
        written[QStringLiteral("blob")] = QString::fromLatin1(
            encryptPrivateKey(generatePassword(passphrase, salt), katPrivateKey(), salt));
        written[QStringLiteral("privatePem")] = QString::fromLatin1(katPrivateKey());
        written[QStringLiteral("rsa")] = QString::fromLatin1(encryptStringAsymmetric(katPublicKey(), data));
        written[QStringLiteral("fileIv")] = v.value(QLatin1String("fileIv"));
        written[QStringLiteral("filePlainPath")] = in.fileName();
        written[QStringLiteral("fileCipherPath")] = out.fileName();
        const QString json = writeFile(dir, QStringLiteral("written.json"), QJsonDocument(written).toJson());

        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(E2E_TEST_DATA "/crosscheck.py"), QStringLiteral("check"), json});
        QVERIFY(python.waitForFinished(60000));
        // The script's error output becomes the failure message, so the value it objected to can
        // be seen in the test log.
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    }

    void randomFilenamesAreHex()
    {
        const QByteArray name = generateRandomFilename();
        QCOMPARE(name.size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(name)).hasMatch());
        QVERIFY(name != generateRandomFilename());
        QCOMPARE(generateRandom(40).size(), 40);
        QVERIFY(generateRandom(0).isEmpty());
    }

    // One stream, cut in many ways: every split yields the whole plaintext and
    // ends finished.
    void streamingDecryptionIgnoresHowTheStreamIsCut_data()
    {
        QTest::addColumn<int>("plainSize");
        // Sizes for the leading calls only. With 100 bytes of plaintext the stream has 116: {110}
        // delivers 10 tag bytes early and 6 later, {108} cuts the tag 8 and 8, and 115 ones leave
        // a single byte for the final call.
        QTest::addColumn<QList<int>>("chunks"); // the last one takes the rest
        QTest::newRow("100 in one chunk") << 100 << QList<int>{};
        QTest::newRow("100 then the tag") << 100 << QList<int>{100};
        QTest::newRow("110 then 6") << 100 << QList<int>{110};
        QTest::newRow("tag cut in two") << 100 << QList<int>{108};
        QTest::newRow("one byte at a time") << 100 << QVector<int>(115, 1).toList();
        QTest::newRow("empty file, tag only") << 0 << QList<int>{};
        QTest::newRow("empty file, tag in bytes") << 0 << QVector<int>(15, 1).toList();
        // The pieces add up to 69145 of 70016 bytes, so the final call brings 871: 855 of
        // ciphertext and the 16 tag bytes.
        QTest::newRow("70000 in odd pieces") << 70000 << QList<int>{1, 1023, 1025, 4096, 60000, 3000};
        QTest::newRow("70000 whole") << 70000 << QList<int>{};
    }

    void streamingDecryptionIgnoresHowTheStreamIsCut()
    {
        QFETCH(int, plainSize);
        QFETCH(QList<int>, chunks);
        const QByteArray key = generateRandom(16);
        const QByteArray iv = generateRandom(12);
        const QByteArray plain = generateRandom(plainSize);
        const QByteArray stream = encryptToBytes(key, iv, plain);
        QCOMPARE(stream.size(), plainSize + 16);

        // The total includes the tag. It tells the decryptor where ciphertext ends and tag begins,
        // here total - 16, since a chunk carries no such mark.
        StreamingDecryptor decryptor(key, iv, stream.size());
        QVERIFY(decryptor.isInitialized());
        QByteArray result;
        int at = 0;
        for (int size : chunks) {
            result += decryptor.chunkDecryption(stream.constData() + at, size);
            at += size;
            // As long as a byte is outstanding the tag cannot have been checked, so the stream
            // must not count as finished.
            QVERIFY(!decryptor.isFinished());
        }
        result += decryptor.chunkDecryption(stream.constData() + at, stream.size() - at);
        QVERIFY(decryptor.isFinished());
        QCOMPARE(result, plain);
        // nothing more fits
        QVERIFY(decryptor.chunkDecryption(stream.constData(), 1).isEmpty());
    }

    void streamingDecryptionRefusesBadStreams()
    {
        const QByteArray key = generateRandom(16);
        const QByteArray iv = generateRandom(12);
        const QByteArray stream = encryptToBytes(key, iv, generateRandom(100));

        {
            // a chunk beyond the total changes nothing
            StreamingDecryptor decryptor(key, iv, stream.size());
            // The buffer holds 116 bytes, so this call has to be refused by its length before
            // anything is read. The calls after it show that refusals use up no part of the
            // stream.
            QVERIFY(decryptor.chunkDecryption(stream.constData(), 200).isEmpty());
            QVERIFY(decryptor.chunkDecryption(nullptr, 10).isEmpty());
            QVERIFY(decryptor.chunkDecryption(stream.constData(), 0).isEmpty());
            QCOMPARE(decryptor.chunkDecryption(stream.constData(), stream.size()).size(), 100);
            QVERIFY(decryptor.isFinished());
        }
        {
            // an altered tag is never finished
            const QByteArray altered = flipped(stream, -1);
            StreamingDecryptor decryptor(key, iv, altered.size());
            decryptor.chunkDecryption(altered.constData(), 100);
            QVERIFY(decryptor.chunkDecryption(altered.constData() + 100, 16).isEmpty());
            // A caller must take isFinished() as the proof that the tag matched, whatever bytes
            // earlier calls returned.
            QVERIFY(!decryptor.isFinished());
        }
        {
            // the wrong key fails at the tag
            StreamingDecryptor decryptor(flipped(key, 0), iv, stream.size());
            QVERIFY(decryptor.chunkDecryption(stream.constData(), stream.size()).isEmpty());
            QVERIFY(!decryptor.isFinished());
        }
    }

    void streamingDecryptorNeedsKeyIvAndSize_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<int>("total");
        QTest::newRow("total 0") << QByteArray(16, 'k') << QByteArray(12, 'i') << 0;
        QTest::newRow("shorter than a tag") << QByteArray(16, 'k') << QByteArray(12, 'i') << 15;
        QTest::newRow("empty key") << QByteArray() << QByteArray(12, 'i') << 100;
        QTest::newRow("short key") << QByteArray(8, 'k') << QByteArray(12, 'i') << 100;
        QTest::newRow("empty iv") << QByteArray(16, 'k') << QByteArray() << 100;
    }

    // A failed setup has to leave an object that can still be called: it returns nothing and never
    // finishes.
    void streamingDecryptorNeedsKeyIvAndSize()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(int, total);
        StreamingDecryptor decryptor(key, iv, total);
        QVERIFY(!decryptor.isInitialized());
        const QByteArray data(100, 'x');
        QVERIFY(decryptor.chunkDecryption(data.constData(), 10).isEmpty());
        QVERIFY(!decryptor.isFinished());
    }

private:
    // Goes through temporary files because fileEncryption works on files; the bytes are read
    // before the directory is deleted. An empty result means failure, since even empty plaintext
    // produces a 16-byte tag.
    static QByteArray encryptToBytes(const QByteArray &key, const QByteArray &iv, const QByteArray &plain)
    {
        QTemporaryDir dir;
        QFile in(writeFile(dir, QStringLiteral("plain"), plain));
        QFile out(dir.filePath(QStringLiteral("cipher")));
        QByteArray tag;
        if (!fileEncryption(key, iv, &in, &out, tag))
            return {};
        return readFile(out.fileName());
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The .moc file is included
// below because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestEncryptionHelper)
#include "testencryptionhelper.moc"
