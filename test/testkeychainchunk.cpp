/*
 * Writes, reads and deletes values through the KeychainChunk jobs and compares the outcome with
 * the single entries that rawEntry and writeRaw reach through QKeychain directly. A value of up to
 * 20480 bytes is spread over at most ten entries of 2048 bytes, the first under the plain key and
 * the others under numbered names. For the failure case, a hook on the inner keychain jobs locks
 * the keyring over D-Bus in the middle of a write. Entries outlive the test that made them, since
 * cleanup resets the hook and nothing else, so the tests use separate keys.
 */
#include <QtTest>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <qt5keychain/keychain.h>

#include "creds/keychainchunk.h"
#include "fakenetwork.h"
#include "theme.h"

using namespace VYC;
using namespace VYC::Test;

// Values stored in the keychain as runs of entries. Runs in a D-Bus session
// of its own with a fresh keyring (test/common/with-keyring.sh); the entries
// are checked one by one with plain keychain reads.
namespace {

struct RawEntry
{
    // Starts as NoError, but rawEntry overwrites it with the job's result; data means something
    // when this is still NoError.
    QKeychain::Error error = QKeychain::NoError;
    QByteArray data;
};

// Takes the full entry name, prefix and chunk number included, and turns the asynchronous job into
// a blocking call with a local event loop.
RawEntry rawEntry(const QString &key)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    // The job lives on the stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    // Without this, QKeychain may fall back to plain-text storage where no keychain is available,
    // and the tests would pass without touching the keyring.
    job.setInsecureFallback(false);
    job.setKey(key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return { job.error(), job.binaryData() };
}

// QCOMPARE at the end returns from this function alone, so callers have to look at
// QTest::currentTestFailed() before going on.
void writeRaw(const QString &key, const QByteArray &data)
{
    QKeychain::WritePasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setBinaryData(data);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    QCOMPARE(job.error(), QKeychain::NoError);
}

// The jobs put the application name before the key by themselves, so readValue and writeValue take
// the bare key while raw access needs this form.
QString prefixed(const QString &key)
{
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}

// Chunk 0 has no number: for the base app_gap the names run app_gap, app_gap.1, app_gap.2. This
// doesn't fit account-bound keys, where the number stands before the URL.
QString chunkName(const QString &base, int n)
{
    return n == 0 ? base : base + QLatin1Char('.') + QString::number(n);
}

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
QByteArray patterned(int size)
{
    // The bytes may start uninitialized because the loop sets each one. With chunks of 2048 bytes,
    // byte 0 is 'a' and byte 2048 is 'f': 'a' + 1 for the chunk + 4 for 2048 % 7.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i / KeychainChunk::ChunkSize) % 26 + (i % 7));
    return data;
}

// A started job deletes itself after finishing, as asyncJobDeletesItselfAfterFinished checks. It
// is therefore made on the heap, gets no delete here, and its error text is copied right after
// exec.
bool writeValue(const QString &key, const QByteArray &data, QString *errorString = nullptr)
{
    auto *job = new KeychainChunk::WriteJob(key, data);
    const bool ok = job->exec();
    if (errorString)
        *errorString = job->errorString();
    return ok;
}

// Returns the job's data even when the read failed, so a caller that must tell a missing value
// from an empty one has to pass ok or error.
QByteArray readValue(const QString &key, bool *ok = nullptr, QKeychain::Error *error = nullptr)
{
    auto *job = new KeychainChunk::ReadJob(key);
    const bool result = job->exec();
    if (ok)
        *ok = result;
    if (error)
        *error = job->error();
    return job->binaryData();
}

// The keyring's default collection, locked and unlocked through the Secret
// Service's D-Bus interface as another program would. Unlocking takes the
// password with-keyring.sh gave the keyring, over a plain session of this
// process's bus connection.
struct PlainSecret
{
    // The order of the fields is that of the Secret Service's secret structure, D-Bus signature
    // (oayays). A plain session uses no encryption parameters, so that field stays empty.
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// Writes the fields in the order in which the operator below reads them; both have to change
// together, or the signature no longer matches what the service expects.
QDBusArgument &operator<<(QDBusArgument &arg, const PlainSecret &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, PlainSecret &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

QDBusMessage callSecrets(const QString &interface, const QString &method, const QVariantList &args)
{
    auto msg = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets"), interface, method);
    msg.setArguments(args);
    // Blocks for at most ten seconds. A failure or timeout comes back as a message of type
    // ErrorMessage, which is why the callers test for ReplyMessage.
    return QDBusConnection::sessionBus().call(msg, QDBus::Block, 10000);
}

QDBusObjectPath defaultCollection()
{
    const auto reply = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"),
        { QStringLiteral("default") });
    // value(0) gives an invalid variant rather than an out-of-range access if the reply has no
    // arguments, so the result is then an empty path too.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).value<QDBusObjectPath>() : QDBusObjectPath();
}

// True means that the service answered the call. That the lock took hold shows in the write that
// fails afterwards.
bool lockKeyring()
{
    const auto reply = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
        { QVariant::fromValue(QList<QDBusObjectPath> { defaultCollection() }) });
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool unlockKeyring()
{
    const auto session = callSecrets(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
        { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
    if (session.type() != QDBusMessage::ReplyMessage)
        return false;
    PlainSecret secret;
    // OpenSession answers with two values, the algorithm's output and then the session path, so
    // the path is argument 1.
    secret.session = session.arguments().value(1).value<QDBusObjectPath>();
    secret.value = "keyring-test";
    secret.contentType = QStringLiteral("text/plain");
    // This interface belongs to GNOME Keyring and takes the password in the call, so no prompt has
    // to be answered during the test.
    const auto reply = callSecrets(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"), { QVariant::fromValue(defaultCollection()), QVariant::fromValue(secret) });
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning() << "unlocking the keyring failed:" << reply.errorMessage();
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Entries present under the key's chunk names, counted up to the first gap.
int entriesOf(const QString &prefixedKey)
{
    int n = 0;
    // The limit of 12 lies above the ten chunks a value may have, so surplus entries would still
    // be counted. Any read error ends the count, not just a missing entry.
    while (n < 12 && rawEntry(chunkName(prefixedKey, n)).error == QKeychain::NoError)
        ++n;
    return n;
}

}

// Qt wants this macro outside any namespace, so it stands after the anonymous one.
Q_DECLARE_METATYPE(PlainSecret)

class TestKeychainChunk : public QObject
{
    Q_OBJECT

private slots:
    // Qt D-Bus can't marshal PlainSecret before its operators are registered, and unlockKeyring
    // sends one.
    void initTestCase() { qDBusRegisterMetaType<PlainSecret>(); }

    void cleanup()
    {
        // A failed check leaves a test early and skips its own reset. The hook would then stay
        // installed with a reference to a local variable that no longer exists.
        KeychainChunk::setInnerJobHookForTests({});
    }

    // A write the keychain refuses keeps the value stored before it: the
    // new chunks go in first and only then do the old ones go. (Here the
    // keyring is locked the moment the first chunk is to be written.)
    void failedWriteKeepsTheOldValue_data()
    {
        QTest::addColumn<int>("oldSize");
        QTest::addColumn<int>("newSize");
        QTest::newRow("one entry over one") << 300 << 200;
        QTest::newRow("one entry over three") << 2 * 2048 + 5 << 100;
        // The old value has 2057 bytes in two entries, the new one 6143 bytes in three, so the new
        // run is longer than the one it replaces.
        QTest::newRow("two entries, then three") << 2048 + 9 << 3 * 2048 - 1;
    }

    void failedWriteKeepsTheOldValue()
    {
        QFETCH(int, oldSize);
        QFETCH(int, newSize);
        const QString key = QStringLiteral("failing-write-%1-%2").arg(oldSize).arg(newSize);
        const QByteArray old = patterned(oldSize);
        QVERIFY(writeValue(key, old));

        // Makes the hook lock the keyring once, and afterwards proves that the write got as far as
        // an inner write job.
        bool locked = false;
        KeychainChunk::setInnerJobHookForTests([&locked](QKeychain::Job *job) {
            if (!locked && qobject_cast<QKeychain::WritePasswordJob *>(job))
                locked = lockKeyring();
        });
        QString error;
        const bool written = writeValue(key, QByteArray(newSize, 'n'), &error);
        KeychainChunk::setInnerJobHookForTests({});
        QVERIFY(locked);
        // Unlocked before the result of the write is checked; otherwise a failure there would
        // leave the keyring locked for the tests that follow.
        QVERIFY(unlockKeyring());
        QVERIFY(!written);
        QVERIFY(!error.isEmpty());

        bool ok = false;
        QCOMPARE(readValue(key, &ok), old);
        QVERIFY(ok);
    }

    void valueIsSplitIntoEntriesOfAtMost2048Bytes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("entries");

        QTest::newRow("one byte") << 1 << 1;
        QTest::newRow("exactly one entry") << 2048 << 1;
        QTest::newRow("one byte more") << 2049 << 2;
        QTest::newRow("three and a bit") << 3 * 2048 + 17 << 4;
        QTest::newRow("the most that fits") << 20480 << 10;
    }

    void valueIsSplitIntoEntriesOfAtMost2048Bytes()
    {
        QFETCH(int, size);
        QFETCH(int, entries);
        const QString key = QStringLiteral("split-%1").arg(size);
        const QByteArray value = patterned(size);

        QVERIFY(writeValue(key, value));

        QCOMPARE(entriesOf(prefixed(key)), entries);
        const auto last = rawEntry(chunkName(prefixed(key), entries - 1));
        // With 6161 bytes in four entries, 6161 - 3 * 2048 leaves 17 for the last. At exactly 2048
        // bytes the single entry is full and no empty one follows.
        QCOMPARE(last.data.size(), size - (entries - 1) * 2048);
        bool ok = false;
        QCOMPARE(readValue(key, &ok), value);
        QVERIFY(ok);
    }

    void valueTooLongIsRefusedAndLeavesTheOldValue()
    {
        const QString key = QStringLiteral("too-long");
        const QByteArray old = patterned(3000);
        QVERIFY(writeValue(key, old));

        QString errorString;
        // One byte over the limit of 10 * 2048. The two entries counted below are those of the old
        // 3000 bytes, 2048 and 952.
        QVERIFY(!writeValue(key, patterned(20481), &errorString));
        QVERIFY(errorString.contains(QStringLiteral("20481")));

        QCOMPARE(readValue(key), old);
        QCOMPARE(entriesOf(prefixed(key)), 2);
    }

    void shorterValueReplacesLongerOneWhole()
    {
        const QString key = QStringLiteral("shrink");
        QVERIFY(writeValue(key, patterned(5 * 2048)));
        const QByteArray shorter("short");
        // The old value filled five entries. If .1 to .4 stayed, they would continue the run right
        // behind the new first entry.
        QVERIFY(writeValue(key, shorter));

        QCOMPARE(readValue(key), shorter);
        QCOMPARE(entriesOf(prefixed(key)), 1);
    }

    void strayChunkBeyondAGapIsNotAppended()
    {
        // A run broken by an earlier failed write: chunk 3 without chunk 2.
        const QString key = QStringLiteral("gap");
        writeRaw(chunkName(prefixed(key), 3), "stale");
        if (QTest::currentTestFailed())
            return;
        // Four full chunks use the numbers 0 to 3, so the write has to replace the stale entry at
        // 3.
        const QByteArray value = patterned(4 * 2048);

        QVERIFY(writeValue(key, value));

        QCOMPARE(readValue(key), value);
    }

    void emptyWriteFinishesAtOnceAndKeepsTheEntries()
    {
        const QString key = QStringLiteral("empty");
        QVERIFY(writeValue(key, "kept"));

        auto *job = new KeychainChunk::WriteJob(key, QByteArray());
        QSignalSpy finished(job, &KeychainChunk::WriteJob::finished);
        job->start();
        // No event loop has run since start(), so finished must have been emitted from inside it.
        // The spy has to exist before the start for that reason.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(job->error(), QKeychain::NoError);

        QVERIFY(writeValue(key, QByteArray()));
        QCOMPARE(readValue(key), QByteArray("kept"));
    }

    void missingValueReadsAsEntryNotFound()
    {
        // Both results start with the opposite of what is expected, so the checks can't pass on
        // untouched variables.
        bool ok = true;
        QKeychain::Error error = QKeychain::NoError;
        QCOMPARE(readValue(QStringLiteral("never-written"), &ok, &error), QByteArray());
        QVERIFY(!ok);
        QCOMPARE(error, QKeychain::EntryNotFound);
    }

    void tenFullChunksAreReadWithoutAnEleventh()
    {
        const QString key = QStringLiteral("ten");
        const QByteArray value = patterned(20480);
        QVERIFY(writeValue(key, value));
        // Number 10 is the eleventh name. It is planted after the write, so the read is what has
        // to stop after ten chunks.
        writeRaw(chunkName(prefixed(key), 10), "eleventh");
        if (QTest::currentTestFailed())
            return;

        bool ok = false;
        QCOMPARE(readValue(key, &ok), value);
        QVERIFY(ok);
    }

    void textDataEndsAtTheFirstZeroByte()
    {
        const QString key = QStringLiteral("text");
        // The explicit length of 10 keeps the bytes behind the zero, which a plain C string would
        // lose. The two bytes c3 a4 are one UTF-8 character.
        QVERIFY(writeValue(key, QByteArray("p\xc3\xa4ss\0tail", 10)));

        auto *job = new KeychainChunk::ReadJob(key);
        QVERIFY(job->exec());
        QCOMPARE(job->textData(), QStringLiteral("p\u00e4ss"));
    }

    void deleteRemovesTheWholeRun()
    {
        const QString key = QStringLiteral("delete");
        QVERIFY(writeValue(key, patterned(3 * 2048)));

        auto *job = new KeychainChunk::DeleteJob(key);
        QVERIFY(job->exec());

        QCOMPARE(entriesOf(prefixed(key)), 0);
        // entriesOf stops at the first missing entry and can't see leftovers behind it, so the
        // last chunk is looked up by name.
        QCOMPARE(rawEntry(chunkName(prefixed(key), 2)).error, QKeychain::EntryNotFound);
    }

    void asyncJobDeletesItselfAfterFinished()
    {
        // The QPointer turns null when the job is destroyed, which happens while the QTRY macros
        // run the event loop.
        QPointer<KeychainChunk::WriteJob> job = new KeychainChunk::WriteJob(QStringLiteral("async"), "value");
        QSignalSpy finished(job.data(), &KeychainChunk::WriteJob::finished);
        job->start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(readValue(QStringLiteral("async")), QByteArray("value"));
    }

    void accountBoundKeysCarryTheAccountId()
    {
        auto server = std::make_shared<FakeServer>();
        auto account = fakeAccount(server, QUrl(QStringLiteral("https://cloud.example/sub")));
        // The id becomes part of the entry names, so it is set before the first job is made.
        account->setProperty("id", QStringLiteral("7"));
        const QByteArray value = patterned(2049);

        auto *write = new KeychainChunk::WriteJob(account.data(), QStringLiteral("cert"), value);
        QVERIFY(write->exec());

        const QString withId = QCoreApplication::applicationName() + QStringLiteral("_cert:https://cloud.example/sub/:7");
        // The chunk number follows the key, ahead of the URL and the id. The 2049 bytes leave a
        // single one for this second entry.
        const QString secondWithId = QCoreApplication::applicationName() + QStringLiteral("_cert.1:https://cloud.example/sub/:7");
        QCOMPARE(rawEntry(withId).data, value.left(2048));
        QCOMPARE(rawEntry(secondWithId).data, value.mid(2048));

        auto *read = new KeychainChunk::ReadJob(account.data(), QStringLiteral("cert"), false);
        QVERIFY(read->exec());
        QCOMPARE(read->binaryData(), value);

        // The migration pass looks only at the older keys without the id.
        auto *legacyRead = new KeychainChunk::ReadJob(account.data(), QStringLiteral("cert"), true);
        // The value is stored under the key with the id at this point, and the legacy read must
        // still fail.
        QVERIFY(!legacyRead->exec());
        const QString legacy = QCoreApplication::applicationName() + QStringLiteral("_cert:https://cloud.example/sub/");
        writeRaw(legacy, "old");
        if (QTest::currentTestFailed())
            return;
        // A job serves for one run, so the second attempt needs a new one.
        legacyRead = new KeychainChunk::ReadJob(account.data(), QStringLiteral("cert"), true);
        QVERIFY(legacyRead->exec());
        QCOMPARE(legacyRead->binaryData(), QByteArray("old"));
    }
};

QTEST_GUILESS_MAIN(TestKeychainChunk)
#include "testkeychainchunk.moc"
