/*
 * Checks the answers Capabilities gives for a server's capabilities map, with no server involved:
 * a test builds a nested QVariantMap, mostly through capsWith(), wraps it in a Capabilities object
 * and compares the getters. Qt Test runs the private slots in the order they are declared, and
 * runs a slot once per row when a function of the same name plus _data fills a table for it.
 * Environment variables can outrank the map, so some results hold only while those are unset; two
 * tests skip themselves unless theirs is set, and checksumTypeEnvironmentWins() sets and clears
 * its own.
 */
#include <QtTest>

#include <QMimeDatabase>

#include "capabilities.h"

using namespace VYC;

namespace {

// Builds a nested map from "a.b.c" = value pairs.
QVariantMap capsWith(const QList<QPair<QString, QVariant>> &entries)
{
    QVariantMap root;
    for (const auto &entry : entries) {
        const auto keys = entry.first.split(QLatin1Char('.'));
        // The lambda calls itself, which needs a named type, hence std::function instead of auto.
        // The index i says which key belongs in the given map; split() returns at least one part,
        // so a key without a dot is stored directly in the root.
        std::function<void(QVariantMap &, int)> put = [&](QVariantMap &map, int i) {
            if (i == keys.size() - 1) {
                map.insert(keys.at(i), entry.second);
                return;
            }
            // toMap() returns a copy, or an empty map when the key is absent. The copy is filled
            // one level down and then has to be inserted again, or the nested value would be lost.
            // With dav.chunking followed by dav.bulkupload, the second pass fetches the dav map
            // that already holds chunking, so both end up side by side.
            QVariantMap child = map.value(keys.at(i)).toMap();
            put(child, i + 1);
            map.insert(keys.at(i), child);
        };
        put(root, 0);
    }
    return root;
}

}

class TestCapabilities : public QObject
{
    Q_OBJECT

private slots:
    void emptyMapGivesDefaults()
    {
        // The braces matter: with parentheses around QVariantMap() this line would declare a
        // function instead of an object.
        const Capabilities caps{ QVariantMap() };
        QVERIFY(!caps.isValid());
        // A missing key does not mean "off" everywhere: the share API and public links default to
        // on, which publicLinkNeedsTheShareApi() relies on when it leaves api_enabled out.
        QVERIFY(caps.shareAPI());
        QVERIFY(caps.sharePublicLink());
        QVERIFY(!caps.sharePublicLinkAllowUpload());
        QVERIFY(!caps.shareResharing());
        QVERIFY(!caps.notificationsAvailable());
        QVERIFY(!caps.hasActivities());
        QVERIFY(!caps.bulkUpload());
        QVERIFY(!caps.filesLockAvailable());
        QVERIFY(!caps.userStatus());
        // Holds only while FERNWOLD_UPLOAD_CONFLICT_FILES is unset or zero, since that variable
        // wins even over an empty map.
        QVERIFY(!caps.uploadConflictFiles());
        QVERIFY(!caps.clientSideEncryptionAvailable());
        QCOMPARE(caps.preferredUploadChecksumType(), QByteArray("SHA1"));
        QCOMPARE(caps.uploadChecksumType(), QByteArray("SHA1"));
        // The version is 1.0 although encryption is unavailable, because a missing api-version
        // counts as 1.0. An explicitly disabled section gives 0.0 instead.
        QCOMPARE(caps.clientSideEncryptionVersion(), 1.0);
        QCOMPARE(int(caps.availablePushNotifications()), 0);
        QVERIFY(caps.pushNotificationsWebSocketUrl().isEmpty());
        QVERIFY(!caps.serverColor().isValid());
        QCOMPARE(caps.shareDefaultPermissions(), 0);
    }

    void featureVersionsCompareAsText_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("1.0") << QVariant(QStringLiteral("1.0")) << true;
        QTest::newRow("1.1") << QVariant(QStringLiteral("1.1")) << true;
        // A higher major version passes too, so 1.0 is a minimum here, unlike the encryption
        // version, where 2.0 is refused.
        QTest::newRow("2.0") << QVariant(QStringLiteral("2.0")) << true;
        QTest::newRow("0.9") << QVariant(QStringLiteral("0.9")) << false;
        QTest::newRow("missing") << QVariant() << false;
    }
    void featureVersionsCompareAsText()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, expected);
        QVariantMap map;
        // The "missing" row carries an invalid QVariant, which leaves the map empty, so it tests
        // absent keys and not keys with a null value.
        if (value.isValid())
            map = capsWith({ { QStringLiteral("dav.chunking"), value }, { QStringLiteral("dav.bulkupload"), value },
                { QStringLiteral("files.locking"), value } });
        const Capabilities caps(map);
        QCOMPARE(caps.chunkingNg(), expected);
        QCOMPARE(caps.bulkUpload(), expected);
        QCOMPARE(caps.filesLockAvailable(), expected);
    }

    // Run in processes of their own (see CMakeLists.txt): the variables are
    // read once per process.
    void chunkingFollowsEnvironment()
    {
        // A variable that is set but empty still counts as set; it then ends up in the last branch
        // below.
        if (!qEnvironmentVariableIsSet("FERNWOLD_CHUNKING_NG"))
            QSKIP("needs FERNWOLD_CHUNKING_NG");
        const auto value = qgetenv("FERNWOLD_CHUNKING_NG");
        const Capabilities supported(capsWith({ { QStringLiteral("dav.chunking"), QStringLiteral("1.0") } }));
        const Capabilities unsupported{ QVariantMap() };
        // "0" turns chunking off even when the server offers it, "1" turns it on even when the
        // server doesn't, and any other value leaves the decision to the server's dav.chunking
        // version.
        if (value == "0") {
            QVERIFY(!supported.chunkingNg());
            QVERIFY(!unsupported.chunkingNg());
        } else if (value == "1") {
            QVERIFY(supported.chunkingNg());
            QVERIFY(unsupported.chunkingNg());
        } else {
            QVERIFY(supported.chunkingNg());
            QVERIFY(!unsupported.chunkingNg());
        }
    }

    void conflictUploadFollowsEnvironment()
    {
        if (!qEnvironmentVariableIsSet("FERNWOLD_UPLOAD_CONFLICT_FILES"))
            QSKIP("needs FERNWOLD_UPLOAD_CONFLICT_FILES");
        // toInt() gives 0 for text that is not a number, so such a value expects the feature to be
        // off. Both objects must agree with the variable whatever their maps say.
        const bool expected = qgetenv("FERNWOLD_UPLOAD_CONFLICT_FILES").toInt() != 0;
        const Capabilities on(capsWith({ { QStringLiteral("uploadConflictFiles"), true } }));
        const Capabilities off{ QVariantMap() };
        QCOMPARE(on.uploadConflictFiles(), expected);
        QCOMPARE(off.uploadConflictFiles(), expected);
    }

    void publicLinkNeedsTheShareApi()
    {
        // The public link section is enabled, yet the disabled API above it has to win.
        const Capabilities caps(capsWith({ { QStringLiteral("files_sharing.api_enabled"), false },
            { QStringLiteral("files_sharing.public.enabled"), true } }));
        QVERIFY(!caps.shareAPI());
        QVERIFY(!caps.sharePublicLink());

        const Capabilities enabled(capsWith({ { QStringLiteral("files_sharing.public.enabled"), true },
            { QStringLiteral("files_sharing.public.expire_date.days"), 7 },
            { QStringLiteral("files_sharing.default_permissions"), 31 } }));
        QVERIFY(enabled.sharePublicLink());
        QCOMPARE(enabled.sharePublicLinkExpireDateDays(), 7);
        QCOMPARE(enabled.shareDefaultPermissions(), 31);
    }

    void encryptionNeedsApiOneDotOneOrLater_data()
    {
        QTest::addColumn<QVariant>("apiVersion");
        QTest::addColumn<bool>("available");
        QTest::addColumn<double>("version");
        // The version column is what the getter parses, the available column whether the client
        // may use it. The rows accept 1.1 and 1.2 but neither 1.0 nor 2.0, so the major version
        // has to be 1 and a newer one does not count as compatible.
        QTest::newRow("missing means 1.0") << QVariant() << false << 1.0;
        QTest::newRow("1.0") << QVariant(QStringLiteral("1.0")) << false << 1.0;
        QTest::newRow("1.1") << QVariant(QStringLiteral("1.1")) << true << 1.1;
        QTest::newRow("1.2") << QVariant(QStringLiteral("1.2")) << true << 1.2;
        QTest::newRow("2.0") << QVariant(QStringLiteral("2.0")) << false << 2.0;
        // Without a minor part the version reads as 1.0, one step below the first accepted one. A
        // major part that is no number makes the whole version 0.0, even with a valid minor behind
        // it.
        QTest::newRow("bare major") << QVariant(QStringLiteral("1")) << false << 1.0;
        QTest::newRow("no number") << QVariant(QStringLiteral("x.1")) << false << 0.0;
    }
    void encryptionNeedsApiOneDotOneOrLater()
    {
        QFETCH(QVariant, apiVersion);
        QFETCH(bool, available);
        QFETCH(double, version);
        QList<QPair<QString, QVariant>> entries{ { QStringLiteral("end-to-end-encryption.enabled"), true } };
        if (apiVersion.isValid())
            entries.append({ QStringLiteral("end-to-end-encryption.api-version"), apiVersion });
        const Capabilities caps(capsWith(entries));
        QCOMPARE(caps.clientSideEncryptionAvailable(), available);
        // QCOMPARE compares doubles with a relative tolerance, so a parsed 1.1 need not match to
        // the last bit. Against 0.0 that tolerance shrinks to nothing and the value must be
        // exactly zero.
        QCOMPARE(caps.clientSideEncryptionVersion(), version);
    }

    void disabledEncryptionHasVersionZero()
    {
        // A usable api-version is given on purpose: the 0.0 below can then only come from the
        // section being disabled.
        const Capabilities caps(capsWith({ { QStringLiteral("end-to-end-encryption.enabled"), false },
            { QStringLiteral("end-to-end-encryption.api-version"), QStringLiteral("1.2") } }));
        QVERIFY(!caps.clientSideEncryptionAvailable());
        QCOMPARE(caps.clientSideEncryptionVersion(), 0.0);
    }

    void pushTypesMatchCaseSensitively()
    {
        const Capabilities caps(capsWith({ { QStringLiteral("notify_push.type"),
                                               QStringList{ QStringLiteral("files"), QStringLiteral("Notifications") } },
            { QStringLiteral("notify_push.endpoints.websocket"), QStringLiteral("wss://cloud.example/push/ws") } }));
        // "files" sets its flag, while "Notifications" with a capital N adds none. Matching
        // without regard to case would show up here as an additional flag.
        QCOMPARE(caps.availablePushNotifications(), PushNotificationTypes(PushNotificationType::Files));
        QCOMPARE(caps.pushNotificationsWebSocketUrl(), QUrl(QStringLiteral("wss://cloud.example/push/ws")));
    }

    void checksumTypes_data()
    {
        QTest::addColumn<QVariantMap>("caps");
        QTest::addColumn<QByteArray>("preferred");
        QTest::addColumn<QByteArray>("upload");
        QTest::newRow("preferred given") << capsWith({ { QStringLiteral("checksums.preferredUploadType"), QStringLiteral("MD5") } })
                                         << QByteArray("MD5") << QByteArray("MD5");
        // An entry that is present but empty differs from one that is absent. Present and empty,
        // the preferred type stays empty and the upload type takes SHA256, the first supported
        // one. Absent, as in the next row, both are SHA1 although the server lists only MD5.
        QTest::newRow("empty preferred falls back to first supported")
            << capsWith({ { QStringLiteral("checksums.preferredUploadType"), QString() },
                   { QStringLiteral("checksums.supportedTypes"), QStringList{ QStringLiteral("SHA256"), QStringLiteral("MD5") } } })
            << QByteArray() << QByteArray("SHA256");
        QTest::newRow("missing preferred is SHA1")
            << capsWith({ { QStringLiteral("checksums.supportedTypes"), QStringList{ QStringLiteral("MD5") } } })
            << QByteArray("SHA1") << QByteArray("SHA1");
    }
    void checksumTypes()
    {
        QFETCH(QVariantMap, caps);
        QFETCH(QByteArray, preferred);
        QFETCH(QByteArray, upload);
        const Capabilities c(caps);
        QCOMPARE(c.preferredUploadChecksumType(), preferred);
        QCOMPARE(c.uploadChecksumType(), upload);
    }

    void checksumTypeEnvironmentWins()
    {
        qputenv("FERNWOLD_CONTENT_CHECKSUM_TYPE", "Adler32");
        const Capabilities caps(capsWith({ { QStringLiteral("checksums.preferredUploadType"), QStringLiteral("MD5") } }));
        QCOMPARE(caps.preferredUploadChecksumType(), QByteArray("Adler32"));
        qunsetenv("FERNWOLD_CONTENT_CHECKSUM_TYPE");
        // The same object now answers MD5, so the variable is looked up on every call and not
        // remembered at construction. That is why this test, unlike the two that follow the
        // environment, can change the variable within the shared process.
        QCOMPARE(caps.preferredUploadChecksumType(), QByteArray("MD5"));
    }

    void listsKeepOrder()
    {
        const Capabilities caps(capsWith({ { QStringLiteral("dav.httpErrorCodesThatResetFailingChunkedUploads"),
                                               QVariantList{ 500, QStringLiteral("412"), QStringLiteral("x") } },
            { QStringLiteral("files.blacklisted_files"), QStringList{ QStringLiteral(".htaccess") } },
            { QStringLiteral("dav.invalidFilenameRegex"), QStringLiteral("[\\\\:]") } }));
        // Entries are converted one by one and none is dropped: 500 stays, the string "412"
        // becomes 412, and "x", which is no number, becomes 0 in its place.
        QCOMPARE(caps.httpErrorCodesThatResetFailingChunkedUploads(), (QList<int>{ 500, 412, 0 }));
        QCOMPARE(caps.blacklistedFiles(), QStringList{ QStringLiteral(".htaccess") });
        QCOMPARE(caps.invalidFilenameRegex(), QStringLiteral("[\\\\:]"));
    }

    void presenceOnlyFeatures()
    {
        // Both lists are empty, so the features are recognised by the key being there and not by
        // its content. The second map shows that a notifications section without ocs-endpoints is
        // not enough.
        const Capabilities caps(capsWith({ { QStringLiteral("notifications.ocs-endpoints"), QStringList() },
            { QStringLiteral("activity.apiv2"), QStringList() } }));
        QVERIFY(caps.notificationsAvailable());
        QVERIFY(caps.hasActivities());
        const Capabilities without(capsWith({ { QStringLiteral("notifications.other"), 1 } }));
        QVERIFY(!without.notificationsAvailable());
    }

    void userStatusNeedsItsSection()
    {
        const Capabilities caps(capsWith({ { QStringLiteral("user_status.enabled"), true },
            { QStringLiteral("user_status.supports_emoji"), true } }));
        QVERIFY(caps.userStatus());
        QVERIFY(caps.userStatusSupportsEmoji());
        // Emoji support is still announced here, but it must not be reported once the status
        // feature itself is disabled.
        const Capabilities disabled(capsWith({ { QStringLiteral("user_status.enabled"), false },
            { QStringLiteral("user_status.supports_emoji"), true } }));
        QVERIFY(!disabled.userStatusSupportsEmoji());
    }

    void themingColours()
    {
        const Capabilities caps(capsWith({ { QStringLiteral("theming.color"), QStringLiteral("#3a6e9c") },
            { QStringLiteral("theming.color-text"), QStringLiteral("#ffffff") } }));
        QCOMPARE(caps.serverColor(), QColor(0x3a, 0x6e, 0x9c));
        QCOMPARE(caps.serverTextColor(), QColor(Qt::white));
    }

    void directEditorsFirstAddedWins()
    {
        Capabilities caps{ QVariantMap() };
        // The editors live on the stack and the lookups hand back these same pointers, so
        // Capabilities must not delete what is added to it.
        DirectEditor first(QStringLiteral("text"), QStringLiteral("Text"));
        DirectEditor second(QStringLiteral("office"), QStringLiteral("Office"));
        first.addMimetype("text/markdown");
        second.addMimetype("text/markdown");
        second.addOptionalMimetype("text/plain");
        caps.addDirectEditor(&first);
        caps.addDirectEditor(&second);
        // A null editor has to be ignored; the lookups below run after it and would stumble over a
        // stored null.
        caps.addDirectEditor(nullptr);

        QMimeDatabase db;
        // Both editors claim text/markdown, and the one added first is returned. A type that no
        // editor claims gives a null pointer.
        QCOMPARE(caps.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown"))), &first);
        QCOMPARE(caps.getDirectEditorForOptionalMimetype(db.mimeTypeForName(QStringLiteral("text/plain"))), &second);
        QCOMPARE(caps.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("image/png"))), nullptr);
    }
};

// Needs no GUI application: QColor, used for the theming checks, is a plain value type that works
// without one.
QTEST_GUILESS_MAIN(TestCapabilities)
#include "testcapabilities.moc"
