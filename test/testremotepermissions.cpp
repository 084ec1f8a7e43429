/*
 * Checks two small value types through their text forms, with no server or journal involved.
 * Permissions are converted between the server's letters, the stored bytes and single permission
 * values, and the tests insist that unknown (null) stays distinct from known but empty. File
 * statuses are turned into the words of the socket API and passed through QVariant. Most cases are
 * rows in a _data slot that feeds the test of the same name.
 */
#include <QtTest>

#include "remotepermissions.h"
#include "syncfilestatus.h"

using namespace VYC;

class TestRemotePermissions : public QObject
{
    Q_OBJECT

private slots:
    // The server may send letters in any order and may include unknown ones. Storing them in one
    // fixed order gives equal permissions equal bytes.
    void serverStringIsStoredInBitOrder_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("stored");

        // A single blank stands for "known, nothing allowed", because empty bytes are already
        // taken for null.
        QTest::newRow("empty is known but allows nothing") << QString() << QByteArray(" ");
        QTest::newRow("only unknown letters") << QStringLiteral("GXz ") << QByteArray(" ");
        // G is dropped and the remaining R, D, N, V, W are written in bit order, giving WDNVR.
        QTest::newRow("unknown letter dropped, bit order kept") << QStringLiteral("RGDNVW") << QByteArray("WDNVR");
        QTest::newRow("every letter") << QStringLiteral("mMSRKCVNDW") << QByteArray("WDNVCKRSMm");
        QTest::newRow("mounted is case-sensitive") << QStringLiteral("m") << QByteArray("m");
        // é fits into Latin-1 and € does not; neither may be mistaken for a permission letter or
        // stop the scan before D.
        QTest::newRow("non-latin letters ignored") << QStringLiteral("Wé€D") << QByteArray("WD");
    }
    void serverStringIsStoredInBitOrder()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, stored);

        const auto perm = RemotePermissions::fromServerString(server);
        // Anything that came from the server counts as known, even an empty string.
        QVERIFY(!perm.isNull());
        QCOMPARE(perm.toDbValue(), stored);
        QCOMPARE(perm.toString(), QString::fromUtf8(stored));
        QCOMPARE(RemotePermissions::fromDbValue(stored), perm);
    }

    void dbValueRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("db");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<QByteArray>("back");

        QTest::newRow("empty is null") << QByteArray() << true << QByteArray();
        QTest::newRow("blank is not null") << QByteArray(" ") << false << QByteArray(" ");
        QTest::newRow("letters") << QByteArray("WDNVR") << false << QByteArray("WDNVR");
        // The explicit length is needed: without it QByteArray would itself stop at the zero byte,
        // and the parser would never see the C and K that it must ignore.
        QTest::newRow("stops at zero byte") << QByteArray("WD\0CK", 5) << false << QByteArray("WD");
        // The input is not empty, so the result is not null, but reading stops before W and no
        // permission is set. It is therefore written back as a blank.
        QTest::newRow("leading zero byte") << QByteArray("\0W", 2) << false << QByteArray(" ");
        // Where char is signed these bytes are negative, so using them directly as a table index
        // would read out of bounds. They must be skipped and W still found.
        QTest::newRow("high bytes ignored") << QByteArray("\xff\x80W") << false << QByteArray("W");
    }
    void dbValueRoundTrip()
    {
        QFETCH(QByteArray, db);
        QFETCH(bool, isNull);
        QFETCH(QByteArray, back);

        const auto perm = RemotePermissions::fromDbValue(db);
        QCOMPARE(perm.isNull(), isNull);
        QCOMPARE(perm.toDbValue(), back);
    }

    // Ties each enum value to its letter, so that reordering either one without the other fails
    // here.
    void permissionBitsFollowTheirLetters_data()
    {
        QTest::addColumn<int>("permission");
        QTest::addColumn<QString>("letter");

        QTest::newRow("Write") << int(RemotePermissions::Write) << QStringLiteral("W");
        QTest::newRow("Delete") << int(RemotePermissions::Delete) << QStringLiteral("D");
        QTest::newRow("Rename") << int(RemotePermissions::Rename) << QStringLiteral("N");
        QTest::newRow("Move") << int(RemotePermissions::Move) << QStringLiteral("V");
        QTest::newRow("AddFile") << int(RemotePermissions::AddFile) << QStringLiteral("C");
        QTest::newRow("AddSubdirectory") << int(RemotePermissions::AddSubdirectory) << QStringLiteral("K");
        QTest::newRow("Reshare") << int(RemotePermissions::Reshare) << QStringLiteral("R");
        QTest::newRow("Shared") << int(RemotePermissions::Shared) << QStringLiteral("S");
        QTest::newRow("Mounted") << int(RemotePermissions::Mounted) << QStringLiteral("M");
        QTest::newRow("MountedSub") << int(RemotePermissions::MountedSub) << QStringLiteral("m");
    }
    void permissionBitsFollowTheirLetters()
    {
        QFETCH(int, permission);
        QFETCH(QString, letter);
        const auto p = static_cast<RemotePermissions::Permissions>(permission);

        const auto perm = RemotePermissions::fromServerString(letter);
        QVERIFY(perm.hasPermission(p));
        // The upper bound is inclusive because the numbers start at 1; with a plain less-than the
        // highest permission would go unchecked.
        for (int other = 1; other <= RemotePermissions::PermissionsCount; ++other) {
            if (other != permission)
                QVERIFY(!perm.hasPermission(static_cast<RemotePermissions::Permissions>(other)));
        }

        RemotePermissions set;
        set.setPermission(p);
        // Equality also covers the null state: setting a permission on a null value must make it
        // known, just as parsing the letter does.
        QCOMPARE(set, perm);
    }

    void setAndUnsetKeepTheNotNullBit()
    {
        RemotePermissions perm;
        QVERIFY(perm.isNull());
        QCOMPARE(perm.toDbValue(), QByteArray());

        perm.setPermission(RemotePermissions::Delete);
        QVERIFY(!perm.isNull());
        QCOMPARE(perm.toDbValue(), QByteArray("D"));

        // Removing the last permission must leave "known but empty", stored as a blank, and not
        // fall back to null.
        perm.unsetPermission(RemotePermissions::Delete);
        QVERIFY(!perm.isNull());
        QVERIFY(!perm.hasPermission(RemotePermissions::Delete));
        QCOMPARE(perm.toDbValue(), QByteArray(" "));

        RemotePermissions stillNull;
        // Unsetting is not knowledge: a null value has to remain null.
        stillNull.unsetPermission(RemotePermissions::Write);
        QVERIFY(stillNull.isNull());
    }

    // The tags are given as raw numbers, so renumbering the enum would break these rows.
    void socketApiWords_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("word");

        QTest::newRow("none") << 0 << false << QStringLiteral("NOP");
        // The +SWM suffix marks shared items, but NOP never takes it.
        QTest::newRow("none shared stays NOP") << 0 << true << QStringLiteral("NOP");
        QTest::newRow("syncing") << 1 << false << QStringLiteral("SYNC");
        QTest::newRow("syncing shared") << 1 << true << QStringLiteral("SYNC+SWM");
        // Warning and excluded share the word IGNORE, so a reader of the socket API cannot tell
        // them apart.
        QTest::newRow("warning") << 2 << false << QStringLiteral("IGNORE");
        QTest::newRow("up to date") << 3 << false << QStringLiteral("OK");
        QTest::newRow("up to date shared") << 3 << true << QStringLiteral("OK+SWM");
        QTest::newRow("error") << 4 << false << QStringLiteral("ERROR");
        QTest::newRow("error shared") << 4 << true << QStringLiteral("ERROR+SWM");
        QTest::newRow("excluded") << 5 << false << QStringLiteral("IGNORE");
        // A number outside the enum gives an empty string rather than some other status's word.
        QTest::newRow("unknown tag") << 42 << false << QString();
    }
    void socketApiWords()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, word);

        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), word);
    }

    void statusTravelsThroughQueuedSignals()
    {
        // Queued connections copy their arguments by metatype, so the type must be registered
        // under the name used in signal signatures. The QVariant round trip shows that both tag
        // and shared flag survive such a copy.
        qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
        SyncFileStatus status(SyncFileStatus::TagError);
        status.setShared(true);
        const QVariant v = QVariant::fromValue(status);
        QCOMPARE(v.value<SyncFileStatus>(), status);
        QVERIFY(QMetaType::type("SyncFileStatus") != QMetaType::UnknownType);
        QCOMPARE(SyncFileStatus().tag(), SyncFileStatus::TagNone);
        QVERIFY(!SyncFileStatus().shared());
    }
};

QTEST_GUILESS_MAIN(TestRemotePermissions)
#include "testremotepermissions.moc"
