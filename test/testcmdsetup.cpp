#include <QFile>
#include <QSslCertificate>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>

#include "account.h"
#include "cmdsetup.h"
#include "simplesslerrorhandler.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

using namespace VYC;

namespace {

// Two unrelated self-signed certificates.
QSslCertificate certA()
{
    return QSslCertificate(QByteArrayLiteral(
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBgzCCASmgAwIBAgIUI2e/i2et8llBPa13Exp1166TXY0wCgYIKoZIzj0EAwIw\n"
        "FjEUMBIGA1UEAwwLaG9zdC1hLnRlc3QwIBcNMjYxMjEyMTQwNzI3WhgPMjEyNjEx\n"
        "MTgxNDA3MjdaMBYxFDASBgNVBAMMC2hvc3QtYS50ZXN0MFkwEwYHKoZIzj0CAQYI\n"
        "KoZIzj0DAQcDQgAEMC43GF5KlhE1Tlpjo5YALYi9YB4ODyvwn8hdrn+u8/ghDID0\n"
        "9HQbTWZRvC60k3NuZzLT+lLrHn97aatoL30GTqNTMFEwHQYDVR0OBBYEFIMoO3Wj\n"
        "BOCTo9sCWChyJwK+3E1KMB8GA1UdIwQYMBaAFIMoO3WjBOCTo9sCWChyJwK+3E1K\n"
        "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgEtyFpLqdVcqkltp7\n"
        "zjeGpZtV2/0lFeQVNMtUu2ZhvU8CIQCH6iQogAayQyGIjkBTjn8ryyeAAdQGd3yg\n"
        "V1prO1Rg5A==\n"
        "-----END CERTIFICATE-----\n"));
}

QSslCertificate certB()
{
    return QSslCertificate(QByteArrayLiteral(
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBgzCCASmgAwIBAgIUZS03jT9azMe0J5DylLt2VfnUllUwCgYIKoZIzj0EAwIw\n"
        "FjEUMBIGA1UEAwwLaG9zdC1iLnRlc3QwIBcNMjYxMjEyMTQwNzI3WhgPMjEyNjEx\n"
        "MTgxNDA3MjdaMBYxFDASBgNVBAMMC2hvc3QtYi50ZXN0MFkwEwYHKoZIzj0CAQYI\n"
        "KoZIzj0DAQcDQgAEe12XrCuVzLjHLtej9Mj+90IS1muUWA/32pnkE59SeU0bdJQg\n"
        "tGt+yDxE6IqfBMkw9pUllFxnp32U0s9ZTjF0qKNTMFEwHQYDVR0OBBYEFGgtdUP6\n"
        "xxySnLaFDjrvXGceM0hnMB8GA1UdIwQYMBaAFGgtdUP6xxySnLaFDjrvXGceM0hn\n"
        "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAOrQx15tudKcPy+f\n"
        "HbBvk502nDOuueu0UTfWxyjfhmAaAiBbmRN68oezg2v4lSAZRO/TkvEGMDNKA8hD\n"
        "3Z+ZYmd27Q==\n"
        "-----END CERTIFICATE-----\n"));
}

QList<QSslError> errorsFor(const QList<QSslCertificate> &certs)
{
    QList<QSslError> errors;
    for (const auto &c : certs)
        errors.append(QSslError(QSslError::SelfSignedCertificate, c));
    return errors;
}

SyncJournalFileRecord directoryRecord(const QByteArray &path)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = ItemTypeDirectory;
    rec._etag = "etag-" + path;
    rec._fileId = "id-" + path;
    rec._remotePerm = RemotePermissions::fromDbValue("RDNVCK");
    rec._modtime = 1600000000;
    return rec;
}

QByteArray etagOf(SyncJournalDb &db, const QString &path)
{
    SyncJournalFileRecord rec;
    if (!db.getFileRecord(path, &rec) || !rec.isValid())
        return "(none)";
    return rec._etag;
}

}

class TestCmdSetup : public QObject
{
    Q_OBJECT

private slots:
    void refusesDavPaths_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("refused");

        QTest::newRow("base url") << "https://cloud.example.org" << false;
        QTest::newRow("base url under a path") << "https://example.org/cloud/" << false;
        QTest::newRow("dav path") << "https://cloud.example.org/remote.php/dav" << true;
        QTest::newRow("webdav path") << "https://cloud.example.org/remote.php/webdav/" << true;
        QTest::newRow("upper case") << "https://cloud.example.org/remote.php/DAV" << true;
        QTest::newRow("mixed case") << "https://cloud.example.org/WebDav" << true;
        QTest::newRow("host starting with dav") << "https://dav.example.org" << false;
        QTest::newRow("user with dav in the name") << "https://dave@example.org" << false;
    }

    void refusesDavPaths()
    {
        QFETCH(QString, url);
        QFETCH(bool, refused);
        QCOMPARE(serverUrlNamesDavPath(url), refused);
    }

    void normalisesTheServerUrl_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QUrl>("expected");

        QTest::newRow("plain") << "https://h.example" << QUrl(QStringLiteral("https://h.example"));
        QTest::newRow("trailing slash") << "https://h.example/" << QUrl(QStringLiteral("https://h.example"));
        QTest::newRow("trailing backslash") << "https://h.example\\" << QUrl(QStringLiteral("https://h.example"));
        QTest::newRow("only one slash removed") << "https://h.example/c//" << QUrl(QStringLiteral("https://h.example/c/"));
        QTest::newRow("without scheme") << "h.example" << QUrl(QStringLiteral("http://h.example"));
        QTest::newRow("user information kept") << "https://u:p@h.example:8443/" << QUrl(QStringLiteral("https://u:p@h.example:8443"));
    }

    void normalisesTheServerUrl()
    {
        QFETCH(QString, given);
        QFETCH(QUrl, expected);
        QCOMPARE(parseServerUrl(given), expected);
    }

    void rewritesTheClientScheme_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("scheme");

        QTest::newRow("fernwold") << "fernwold://h.example" << "http";
        QTest::newRow("fernwolds") << "fernwolds://h.example" << "https";
        QTest::newRow("https stays") << "https://h.example" << "https";
        QTest::newRow("http stays") << "http://h.example" << "http";
    }

    void rewritesTheClientScheme()
    {
        QFETCH(QString, given);
        QFETCH(QString, scheme);
        QUrl url(given);
        rewriteClientScheme(&url);
        QCOMPARE(url.scheme(), scheme);
        QCOMPARE(url.host(), QStringLiteral("h.example"));
    }

    void journalNameIgnoresUserInformationInTheUrl()
    {
        // User and password in the URL or given apart name the same journal.
        const QUrl withUser = urlWithoutCredentials(parseServerUrl(QStringLiteral("https://bob:secret@h.example/")));
        const QUrl plain = parseServerUrl(QStringLiteral("https://h.example"));
        QCOMPARE(withUser, plain);
        QVERIFY(!withUser.toString().contains(QLatin1String("secret")));
        QCOMPARE(SyncJournalDb::makeDbName(QStringLiteral("/f/"), withUser, QStringLiteral("/"), QStringLiteral("bob")),
            SyncJournalDb::makeDbName(QStringLiteral("/f/"), plain, QStringLiteral("/"), QStringLiteral("bob")));
    }

    void readsTheProxy_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("scheme host port") << "http://proxy.example:3128" << true << "proxy.example" << 3128;
        QTest::newRow("other scheme is ignored") << "https://proxy.example:8080" << true << "proxy.example" << 8080;
        QTest::newRow("port not a number") << "http://proxy.example:port" << true << "proxy.example" << 0;
        QTest::newRow("host and port only") << "proxy.example:3128" << false << "" << 0;
        QTest::newRow("no port") << "http://proxy.example" << false << "" << 0;
        QTest::newRow("too many parts") << "http://u:p@proxy.example:3128" << false << "" << 0;
        QTest::newRow("empty") << "" << false << "" << 0;
    }

    void readsTheProxy()
    {
        QFETCH(QString, value);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString gotHost;
        quint16 gotPort = 0;
        QCOMPARE(parseHttpProxy(value, &gotHost, &gotPort), ok);
        if (ok) {
            QCOMPARE(gotHost, host);
            QCOMPARE(int(gotPort), port);
        }
    }

    void readsTheUnsyncedFolders_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("folders");

        QTest::newRow("folder and comment") << QByteArray("Photos\n# not this\n") << QStringList{QStringLiteral("Photos/")};
        QTest::newRow("slash kept, not doubled") << QByteArray("a/\nb/c") << QStringList{QStringLiteral("a/"), QStringLiteral("b/c/")};
        QTest::newRow("blank lines skipped") << QByteArray("\n   \n\ta\n") << QStringList{QStringLiteral("\ta/")};
        QTest::newRow("windows line ends") << QByteArray("a\r\nb\r\n") << QStringList{QStringLiteral("a/"), QStringLiteral("b/")};
        QTest::newRow("comment only") << QByteArray("# nothing\n") << QStringList();
        QTest::newRow("empty") << QByteArray() << QStringList();
        QTest::newRow("utf-8 names") << QByteArray("Fotos \xc3\xa4\n") << QStringList{QString::fromUtf8("Fotos \xc3\xa4/")};
    }

    void readsTheUnsyncedFolders()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, folders);
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("unsynced.lst")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        bool opened = false;
        QCOMPARE(readUnsyncedFolders(f.fileName(), &opened), folders);
        QVERIFY(opened);
    }

    void unreadableUnsyncedFoldersFileGivesNoList()
    {
        QTemporaryDir dir;
        bool opened = true;
        QCOMPARE(readUnsyncedFolders(dir.filePath(QStringLiteral("absent.lst")), &opened), QStringList());
        QVERIFY(!opened);
    }

    void selectiveSyncFixupStoresTheListAndRereadsChangedFolders()
    {
        QTemporaryDir dir;
        const QString dbPath = dir.filePath(QStringLiteral(".sync_test.db"));
        {
            SyncJournalDb earlierRun(dbPath);
            for (const QByteArray &path : {QByteArray("a"), QByteArray("b"), QByteArray("c")})
                QVERIFY(earlierRun.setFileRecord(directoryRecord(path)));
            earlierRun.setSelectiveSyncList(SyncJournalDb::BlackList, {QStringLiteral("a/"), QStringLiteral("b/")});
        }

        // Each run opens the journal anew and fixes the list up first.
        SyncJournalDb db(dbPath);
        selectiveSyncFixup(&db, {QStringLiteral("b/"), QStringLiteral("c/")});

        bool ok = false;
        QStringList stored = db.getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        QVERIFY(ok);
        stored.sort();
        QCOMPARE(stored, (QStringList{QStringLiteral("b/"), QStringLiteral("c/")}));
        // a left the list and c entered it: both are listed again; b is unchanged.
        QCOMPARE(etagOf(db, QStringLiteral("a")), QByteArray("_invalid_"));
        QCOMPARE(etagOf(db, QStringLiteral("c")), QByteArray("_invalid_"));
        QCOMPARE(etagOf(db, QStringLiteral("b")), QByteArray("etag-b"));
    }

    void sslHandlerAcceptsOnlyApprovedCertificates_data()
    {
        QTest::addColumn<bool>("trustAll");
        QTest::addColumn<QList<QSslCertificate>>("approved");
        QTest::addColumn<QList<QSslCertificate>>("presented");
        QTest::addColumn<bool>("accepted");

        const QList<QSslCertificate> none;
        const QList<QSslCertificate> a{certA()};
        const QList<QSslCertificate> ab{certA(), certB()};

        QTest::newRow("unknown, no trust") << false << none << a << false;
        QTest::newRow("approved") << false << a << a << true;
        QTest::newRow("one stranger among approved") << false << a << ab << false;
        QTest::newRow("trust accepts strangers") << true << none << ab << true;
    }

    void sslHandlerAcceptsOnlyApprovedCertificates()
    {
        QFETCH(bool, trustAll);
        QFETCH(QList<QSslCertificate>, approved);
        QFETCH(QList<QSslCertificate>, presented);
        QFETCH(bool, accepted);
        QVERIFY(!certA().isNull() && !certB().isNull());

        AccountPtr account = Account::create();
        account->setTrustCertificates(trustAll);
        account->setApprovedCerts(approved);
        SimpleSslErrorHandler handler;
        QList<QSslCertificate> certs;
        QCOMPARE(handler.handleErrors(errorsFor(presented), QSslConfiguration(), &certs, account), accepted);
        // Every presented certificate is listed, whatever the decision.
        QCOMPARE(certs, presented);
    }

    void sslHandlerRefusesWithoutAccountOrList()
    {
        SimpleSslErrorHandler handler;
        QList<QSslCertificate> certs;
        QVERIFY(!handler.handleErrors(errorsFor({certA()}), QSslConfiguration(), &certs, AccountPtr()));
        AccountPtr account = Account::create();
        account->setTrustCertificates(true);
        QVERIFY(!handler.handleErrors(errorsFor({certA()}), QSslConfiguration(), nullptr, account));
    }
};

QTEST_GUILESS_MAIN(TestCmdSetup)
#include "testcmdsetup.moc"
