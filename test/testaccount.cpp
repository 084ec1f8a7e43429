/*
 * Exercises Account: version parsing, DAV paths, stored settings, its network manager, certificate
 * decisions, capabilities and lock lookups in the sync journal. Tests that involve traffic script
 * the FakeServer's handler, build an account on it with fakeAccount and then read server->requests
 * to see what was sent. The others mostly use a bare Account::create(), which has no credentials.
 * Signal spies count announcements, so where they are created relative to the calls matters. One
 * test runs a separate program, because what it checks happens while a process ends.
 */
#include <QtTest>

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStandardPaths>

#include "cookiejar.h"
#include "creds/httpcredentials.h"
#include "fakenetwork.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Gives fixed answers and counts how often it was asked, which lets a test tell a remembered
// decision from a new question. The list in certs is overwritten on each call, also when the
// answer is a refusal.
class ScriptedSslHandler : public AbstractSslErrorHandler
{
public:
    bool accept = false;
    QList<QSslCertificate> approve;
    int calls = 0;
    bool handleErrors(QList<QSslError>, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        ++calls;
        *certs = approve;
        return accept;
    }
};

QSslCertificate someCertificate()
{
    // A self-signed certificate made for these tests only.
    static const QByteArray pem =
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBfjCCASOgAwIBAgIUdGEmHPTdsrLBlvP8BslJEVqO5ZEwCgYIKoZIzj0EAwIw\n"
        "FDESMBAGA1UEAwwJdGVzdC5jZXJ0MB4XDTI2MTIxMjEzNDEyN1oXDTM2MTIwOTEz\n"
        "NDEyN1owFDESMBAGA1UEAwwJdGVzdC5jZXJ0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
        "AQcDQgAE/PgNlG6C0b/+UASXSYJQ6cKqpb4VABL8EgCq6oWQYYa92PM8RxX5JZFt\n"
        "SaK/NsuGCg/25zoE+o3yaw+3O/BA+6NTMFEwHQYDVR0OBBYEFMfaY8L/tr0k+DeP\n"
        "NpOFrk9Ze+1GMB8GA1UdIwQYMBaAFMfaY8L/tr0k+DePNpOFrk9Ze+1GMA8GA1Ud\n"
        "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAMjE4UYOigfCPUisgZha23bZ\n"
        "+N9MUhFS7BBmxoptKMwBAiEAtg38/pULv3LieoyETOzeK3Hd94TZyU7SLCV7AeN6\n"
        "WjY=\n"
        "-----END CERTIFICATE-----\n";
    // Text that cannot be parsed gives a null certificate rather than an error, which is why
    // sslErrorDecisions checks isNull() before relying on it.
    return QSslCertificate(pem);
}

}

class TestAccount : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;

private slots:
    // Qt Test calls init() before each test function and again before each data row, so a handler
    // or recorded requests from one run do not reach the next.
    void init() { server = std::make_shared<FakeServer>(); }

    // The number packs major, minor and patch into one byte each: 25.99.1 is 0x19, 0x63 and 0x01,
    // hence 0x196301. Missing parts count as zero, so "16" is 0x100000.
    void serverVersionNumbers_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("unsupported");
        QTest::addColumn<bool>("prefill");
        QTest::addColumn<bool>("secureFileDrop");
        // An unknown version has the number 0. It is not reported as unsupported and gets no
        // username prefill, yet secure file drop counts as supported. "abc" in the last row also
        // parses to 0 and so gets the same answers.
        QTest::newRow("empty") << "" << 0 << false << false << true;
        // The rows come in pairs around the limits: 15.9.9 and 16 for unsupported, 23.9 and 24.0.0
        // for prefill, 25.99.1 and 26 for secure file drop. Moving a limit in the code means
        // moving its pair here.
        QTest::newRow("15.9.9") << "15.9.9" << 0x0F0909 << true << false << false;
        QTest::newRow("16") << "16" << 0x100000 << false << false << false;
        QTest::newRow("23.9") << "23.9" << 0x170900 << false << false << false;
        QTest::newRow("24.0.0") << "24.0.0" << 0x180000 << false << true << false;
        QTest::newRow("25.99.1") << "25.99.1" << 0x196301 << false << true << false;
        QTest::newRow("26") << "26" << 0x1A0000 << false << true << true;
        // The empty part keeps its place as zero, so the 2 lands in the patch byte and not in the
        // minor one.
        QTest::newRow("empty middle part") << "1..2" << 0x010002 << true << false << false;
        QTest::newRow("fourth part ignored") << "27.1.3.4" << 0x1B0103 << false << true << true;
        QTest::newRow("letters") << "abc" << 0 << false << false << true;
    }
    void serverVersionNumbers()
    {
        QFETCH(QString, version);
        QFETCH(int, number);
        QFETCH(bool, unsupported);
        QFETCH(bool, prefill);
        QFETCH(bool, secureFileDrop);
        auto account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), number);
        QCOMPARE(account->serverVersionUnsupported(), unsupported);
        QCOMPARE(account->isUsernamePrefillSupported(), prefill);
        // Checksum recalculation has no column of its own: it is expected to follow the same
        // version limit as the prefill.
        QCOMPARE(account->isChecksumRecalculateRequestSupported(), prefill);
        QCOMPARE(account->secureFileDropSupported(), secureFileDrop);
    }

    void serverVersionChangeIsAnnounced()
    {
        auto account = Account::create();
        // Setting 27.0 a second time must stay silent, so three calls give two signals. In the
        // second signal, argument 1 is the version before the change and argument 2 the new one.
        QSignalSpy changed(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(QStringLiteral("27.0"));
        account->setServerVersion(QStringLiteral("27.0"));
        account->setServerVersion(QStringLiteral("28.0"));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(1).toString(), QStringLiteral("27.0"));
        QCOMPARE(changed.at(1).at(2).toString(), QStringLiteral("28.0"));
    }

    void davPaths()
    {
        auto account = Account::create();
        QCOMPARE(account->davPathRoot(), QStringLiteral("/remote.php/dav/files/"));
        // With neither a DAV user nor credentials the user segment is empty, which leaves two
        // slashes at the end.
        QCOMPARE(account->davPath(), QStringLiteral("/remote.php/dav/files//"));

        account->setUrl(QUrl(QStringLiteral("https://cloud.example/cloud")));
        account->setDavUser(QStringLiteral("jdoe"));
        QCOMPARE(account->davUrl().path(), QStringLiteral("/cloud/remote.php/dav/files/jdoe/"));

        // The user id is one path segment whatever it holds; "." and ".."
        // are refused and the id stays as it was.
        account->setDavUser(QStringLiteral("team/a b?#%"));
        // Compared fully encoded, because the decoded form would hide the difference that matters:
        // a bare slash in the id would split it into two segments, and a bare ? or # would end the
        // path. The id's own percent sign becomes %25.
        QCOMPARE(account->davUrl().path(QUrl::FullyEncoded), QStringLiteral("/cloud/remote.php/dav/files/team%2Fa%20b%3F%23%25/"));
        // Appending must keep the existing escapes as they are: %2F may turn neither into a slash
        // nor into %252F.
        QCOMPARE(Utility::concatUrlPath(account->davUrl(), QStringLiteral("x/y.txt")).path(QUrl::FullyEncoded),
            QStringLiteral("/cloud/remote.php/dav/files/team%2Fa%20b%3F%23%25/x/y.txt"));
        // As a path segment, ".." would lead out of the files folder once the path is normalised.
        account->setDavUser(QStringLiteral(".."));
        account->setDavUser(QStringLiteral("."));
        QCOMPARE(account->davUser(), QStringLiteral("team/a b?#%"));
        QCOMPARE(account->davUploadsUrl().path(QUrl::FullyEncoded), QStringLiteral("/cloud/remote.php/dav/uploads/team%2Fa%20b%3F%23%25/"));
        // Destinations of moves are built as plain text from the root.
        QCOMPARE(account->encodedDavPath(account->davUrl().path(QUrl::FullyDecoded) + QStringLiteral("d/ü #.txt")),
            QByteArray("/cloud/remote.php/dav/files/team%2Fa%20b%3F%23%25/d/%C3%BC%20%23.txt"));

        // Without a DAV user, the credentials' user stands in.
        auto withCreds = fakeAccount(server);
        QCOMPARE(withCreds->davPath(), QStringLiteral("/remote.php/dav/files/admin/"));
        QCOMPARE(withCreds->davUser(), QStringLiteral("admin"));
    }

    // Ports 80 and 443 are left out even when the URL spells them out. A URL without a port makes
    // QUrl::port() return -1, which must not show up in the name either.
    void displayNameShowsUnusualPorts_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("8443") << QUrl(QStringLiteral("https://cloud.example:8443/")) << "admin@cloud.example:8443";
        QTest::newRow("443") << QUrl(QStringLiteral("https://cloud.example:443/")) << "admin@cloud.example";
        QTest::newRow("80") << QUrl(QStringLiteral("http://cloud.example:80/")) << "admin@cloud.example";
        QTest::newRow("no port") << QUrl(QStringLiteral("https://cloud.example/")) << "admin@cloud.example";
    }
    void displayNameShowsUnusualPorts()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, name);
        auto account = fakeAccount(server, url);
        QCOMPARE(account->displayName(), name);
        account->setDavUser(QStringLiteral("jane"));
        QCOMPARE(account->userIdAtHostWithPort(), QString(name).replace(QStringLiteral("admin"), QStringLiteral("jane")));
    }

    void davUserChangeIsAnnouncedOnce()
    {
        auto account = Account::create();
        QStringList order;
        // Both lambdas write into one list because the order of the two signals is checked, which
        // two separate spies could not show. The second, identical call must add nothing to it.
        connect(account.data(), &Account::wantsAccountSaved, this, [&] { order << QStringLiteral("save"); });
        connect(account.data(), &Account::prettyNameChanged, this, [&] { order << QStringLiteral("pretty"); });
        account->setDavUser(QStringLiteral("jane"));
        account->setDavUser(QStringLiteral("jane"));
        QCOMPARE(order, (QStringList{ QStringLiteral("save"), QStringLiteral("pretty") }));
        QCOMPARE(account->prettyName(), QStringLiteral("jane"));
        // Until a display name is set, prettyName() falls back to the DAV user; afterwards the
        // display name wins.
        account->setDavDisplayName(QStringLiteral("Jane Doe"));
        QCOMPARE(account->prettyName(), QStringLiteral("Jane Doe"));
    }

    void cookieJarPathUsesId()
    {
        auto account = Account::create();
        QVERIFY(account->cookieJarPath().endsWith(QLatin1String("/cookies.db")));
        QVERIFY(account->cookieJarPath().startsWith(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
    }

    void credentialSettingsArePrefixedByAuthType()
    {
        auto account = Account::create();
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("ignored"));
        // Without credentials there is no auth type to file the value under, so it is dropped and
        // reading it gives a null QVariant. A key that was not set reads as null too, as the last
        // check shows.
        QVERIFY(account->credentialSetting(QStringLiteral("user")).isNull());

        account = fakeAccount(server);
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("jane"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("jane"));
        QVERIFY(account->credentialSetting(QStringLiteral("other")).isNull());
    }

    void cookiesAndProxySurviveNewCredentials()
    {
        auto account = fakeAccount(server);
        QNetworkCookie cookie("sid", "abc");
        cookie.setDomain(QStringLiteral("cloud.example"));
        // The date has to lie in the future, since a cookie jar takes the insertion of an expired
        // cookie as a request to delete it.
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        account->networkAccessManager()->cookieJar()->insertCookie(cookie);
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128);
        account->networkAccessManager()->setProxy(proxy);
        // Kept for its address only. It must not be dereferenced after setCredentials, when the
        // old manager may already be gone.
        const auto *oldManager = account->networkAccessManager();

        // New credentials bring a new network manager, so the cookies and the proxy have to be
        // carried over from the old one. Without that, a change of credentials would lose the
        // session cookies and bypass the configured proxy.
        account->setCredentials(new FakeCredentials(server, QStringLiteral("other")));
        QVERIFY(account->networkAccessManager() != oldManager);
        auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar());
        QVERIFY(jar);
        QCOMPARE(jar->allCookies().size(), 1);
        QCOMPARE(account->networkAccessManager()->proxy(), proxy);
        QCOMPARE(account->credentials()->user(), QStringLiteral("other"));

        account->resetNetworkAccessManager();
        // A cookie jar is deleted with its parent. If it still belonged to the replaced manager,
        // it would go down with that one and leave the new manager with a dangling jar.
        QCOMPARE(account->networkAccessManager()->cookieJar()->parent(), account->networkAccessManager());
        QCOMPARE(qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar())->allCookies().size(), 1);
        QCOMPARE(account->networkAccessManager()->proxy(), proxy);

        // Created only now, so that the count covers clearCookieJar() and not the changes of
        // credentials and manager above.
        QSignalSpy save(account.data(), &Account::wantsAccountSaved);
        account->clearCookieJar();
        QCOMPARE(save.count(), 1);
        QVERIFY(qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar())->allCookies().isEmpty());
    }

    void rawRequestVerbs_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("operation");
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << int(QNetworkAccessManager::HeadOperation);
        // QNetworkAccessManager::head() has no parameter for a body, so a HEAD that carries one
        // must go out as a custom request.
        QTest::newRow("HEAD with body") << QByteArray("HEAD") << QByteArray("x") << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("GET") << QByteArray("GET") << QByteArray() << int(QNetworkAccessManager::GetOperation);
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("x") << int(QNetworkAccessManager::PostOperation);
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("x") << int(QNetworkAccessManager::PutOperation);
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << int(QNetworkAccessManager::DeleteOperation);
        QTest::newRow("MOVE") << QByteArray("MOVE") << QByteArray() << int(QNetworkAccessManager::CustomOperation);
        // Verbs are matched with their case: "get" is not turned into a GET but sent as a custom
        // verb, spelled as given.
        QTest::newRow("lower-case get") << QByteArray("get") << QByteArray() << int(QNetworkAccessManager::CustomOperation);
    }
    void rawRequestVerbs()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(int, operation);
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK"); };
        auto account = fakeAccount(server);
        auto *reply = account->sendRawRequest(verb, QUrl(QStringLiteral("https://cloud.example/x")), QNetworkRequest(), body);
        // The fake server has recorded the request by the time sendRawRequest returns, so no event
        // loop turn is needed before reading it. The verb is compared as well, because several
        // rows share CustomOperation and would otherwise look alike.
        QCOMPARE(int(server->requests.first().op), operation);
        QCOMPARE(server->requests.first().verb, verb);
        // No job takes over a raw request's reply here, so the test deletes it.
        delete reply;
    }

    void clientCertificateStaysWithTheAccountsOrigin()
    {
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK"); };
        auto account = fakeAccount(server);
        auto config = QSslConfiguration::defaultConfiguration();
        config.setPeerVerifyDepth(7); // marks the account's configuration
        account->setSslConfiguration(config);

        delete account->sendRawRequest("GET", QUrl(QStringLiteral("https://cloud.example/a")));
        // Only the host differs from the first request. That is enough to withhold both the
        // account's TLS configuration, so the depth is not 7, and its credentials, which the
        // attribute set to true switches off.
        delete account->sendRawRequest("GET", QUrl(QStringLiteral("https://elsewhere.example/a")));
        QCOMPARE(server->requests.at(0).request.sslConfiguration().peerVerifyDepth(), 7);
        QVERIFY(!server->requests.at(0).request.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool());
        QVERIFY(server->requests.at(1).request.sslConfiguration().peerVerifyDepth() != 7);
        QVERIFY(server->requests.at(1).request.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool());
    }

    void privateLinkUsesUserVisibleHost()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://internal.example/cloud")));
        account->setUserVisibleHost(QStringLiteral("cloud.example"));
        // Only the host is exchanged: the /cloud path of the account's URL stays in the link. The
        // account's own URL keeps the internal host.
        QCOMPARE(account->deprecatedPrivateLinkUrl("42").toString(), QStringLiteral("https://cloud.example/cloud/index.php/f/42"));
        QCOMPARE(account->url().host(), QStringLiteral("internal.example"));
    }

    // The number of calls to the handler is the thread through the steps: 0 after the empty list,
    // 1 after the plain acceptance, 2 after the refusal, still 2 for the repeat and 3 after the
    // reset. The steps build on each other and cannot be reordered without changing these numbers.
    void sslErrorDecisions()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.hang = true;
            return r;
        };
        auto account = fakeAccount(server);
        // The test keeps this pointer to change the scripted answers between the steps.
        auto *handler = new ScriptedSslHandler;
        account->setSslErrorHandler(handler);
        QSignalSpy save(account.data(), &Account::wantsAccountSaved);

        // Each step gets a new reply, as sslErrorsIgnored would otherwise still be set from an
        // earlier one. The errors are passed to slotHandleSslErrors by hand instead of arriving
        // through a signal of the reply.
        auto send = [&] { return qobject_cast<FakeReply *>(account->sendRawRequest("GET", QUrl(QStringLiteral("https://cloud.example/")))); };
        QVERIFY(!someCertificate().isNull());
        const QList<QSslError> errors{ QSslError(QSslError::SelfSignedCertificate, someCertificate()) };

        // An empty list accepts nothing and asks nobody.
        auto *reply = send();
        account->slotHandleSslErrors(reply, {});
        QVERIFY(!reply->sslErrorsIgnored);
        QCOMPARE(handler->calls, 0);

        // Accepted without approving: the request goes on, nothing to save.
        handler->accept = true;
        reply = send();
        account->slotHandleSslErrors(reply, errors);
        QVERIFY(reply->sslErrorsIgnored);
        QCOMPARE(save.count(), 0);

        // Refused: remembered, and not asked again until reset.
        handler->accept = false;
        reply = send();
        account->slotHandleSslErrors(reply, errors);
        QVERIFY(!reply->sslErrorsIgnored);
        // This second question also shows that the acceptance before it was not remembered,
        // because no certificate had been approved with it.
        QCOMPARE(handler->calls, 2);
        reply = send();
        account->slotHandleSslErrors(reply, errors);
        QCOMPARE(handler->calls, 2);
        // Without the reset the same certificate would be turned down unasked, and the count below
        // would stay at 2.
        account->resetRejectedCertificates();

        // Accepted with the certificate approved: kept and saved.
        handler->accept = true;
        handler->approve = { someCertificate() };
        reply = send();
        account->slotHandleSslErrors(reply, errors);
        QCOMPARE(handler->calls, 3);
        QVERIFY(reply->sslErrorsIgnored);
        // Counted since the start of the test, so this one save comes from the approved
        // certificate alone.
        QCOMPARE(save.count(), 1);
        QCOMPARE(account->approvedCerts().size(), 1);
    }

    // In the first row the id in the answer becomes the DAV user. In the second the answer carries
    // no data and davUser() falls back to the credentials' user, admin; the credentials still have
    // to be reported as fetched.
    void userIdIsFetchedAfterCredentials_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("davUser");
        QTest::newRow("found") << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"jane.doe\"}}}") << "jane.doe";
        QTest::newRow("failed") << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":997}}}") << "admin";
    }
    void userIdIsFetchedAfterCredentials()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, davUser);
        // Captures body by reference, which holds because requests are made only while this
        // function runs.
        server->handler = [&](const SentRequest &) { return statusResponse(200, "OK", body); };
        auto account = fakeAccount(server);
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        account->credentials()->fetchFromKeychain();
        // The signal has to come after fetchFromKeychain() returns, as wait() only notices
        // emissions from its own start on. It is held back until the request for the user id has
        // been answered.
        QVERIFY(fetched.wait());
        QCOMPARE(account->davUser(), davUser);
        QCOMPARE(server->requests.first().request.url().path(), QStringLiteral("/ocs/v1.php/cloud/user"));

        // Known user: no second request.
        account->setDavUser(QStringLiteral("known"));
        account->credentials()->fetchFromKeychain();
        // There is no wait this time: with the user known there is nothing to ask the server, so
        // the second signal is out before fetchFromKeychain() returns.
        QCOMPARE(fetched.count(), 2);
        QCOMPARE(server->requests.size(), 1);
    }

    void appTokenIsRevokedThroughOcs()
    {
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK"); };
        auto account = fakeAccount(server, QUrl(QStringLiteral("https://cloud.example/sub")));
        account->deleteAppToken();
        // Turns the event loop until the request shows up, so it need not be sent within
        // deleteAppToken() itself.
        QTRY_COMPARE(server->requests.size(), 1);
        const auto &sent = server->requests.first();
        QCOMPARE(sent.verb, QByteArray("DELETE"));
        // The /sub path of the account's URL must stay in front of the OCS path, or the request
        // would miss a server installed in a subfolder.
        QCOMPARE(sent.request.url(), QUrl(QStringLiteral("https://cloud.example/sub/ocs/v2.php/core/apppassword")));
        QCOMPARE(sent.request.rawHeader("OCS-APIREQUEST"), QByteArray("true"));
    }

    void capabilitiesAndColours()
    {
        auto account = Account::create();
        QCOMPARE(account->headerColor(), QColor(Qt::white));
        // Text that can be read on the white header of an account whose
        // server's theming is not known yet.
        QCOMPARE(account->headerTextColor(), QColor(0, 0, 0, 255));
        // The factor is 189, so the brightness is divided by 1.89 and white becomes a grey of
        // about 135. This keeps an accent visible on a light background, whereas the dark #1c1c1c
        // further down is returned unchanged.
        QCOMPARE(account->accentColor(), QColor(Qt::white).darker(8 * 8 + 125));

        QSignalSpy changed(account.data(), &Account::capabilitiesChanged);
        account->setCapabilities({ { QStringLiteral("theming"),
            QVariantMap{ { QStringLiteral("color"), QStringLiteral("#1c1c1c") }, { QStringLiteral("color-text"), QStringLiteral("#000000") } } } });
        QCOMPARE(changed.count(), 1);
        QVERIFY(account->capabilities().isValid());
        QCOMPARE(account->headerColor(), QColor(0x1c, 0x1c, 0x1c));
        QCOMPARE(account->accentColor(), QColor(0x1c, 0x1c, 0x1c)); // dark colours stay
        // A text colour named by the server is used as it is, even black on a dark header. The
        // choice by brightness applies only when the server names none, as in the next step.
        QCOMPARE(account->headerTextColor(), QColor(Qt::black));
        // A dark server colour without a text colour: white text.
        account->setCapabilities({ { QStringLiteral("theming"), QVariantMap{ { QStringLiteral("color"), QStringLiteral("#1c1c1c") } } } });
        QCOMPARE(account->headerTextColor(), QColor(255, 255, 255, 255));
        // These capabilities say nothing about push notifications, so no object for them is
        // created.
        QVERIFY(!account->pushNotifications());
    }

    void directEditorsFromServer()
    {
        server->handler = [](const SentRequest &) {
            // Two editors are offered. The one with an empty id has to be discarded, so its
            // image/png must find no editor afterwards. The optional type text/plain is looked up
            // through a method of its own.
            return statusResponse(200, "OK",
                "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"editors\":{"
                "\"text\":{\"id\":\"text\",\"name\":\"Text\",\"mimetypes\":[\"text/markdown\"],\"optionalMimetypes\":[\"text/plain\"]},"
                "\"broken\":{\"id\":\"\",\"name\":\"No id\",\"mimetypes\":[\"image/png\"]}}}}}");
        };
        auto account = fakeAccount(server);
        account->fetchDirectEditors(QUrl(QStringLiteral("https://cloud.example/ocs/v2.php/apps/files/api/v1/directEditing")),
            QStringLiteral("etag"));
        QMimeDatabase db;
        // The answer arrives through the event loop, so this first lookup is repeated until it
        // succeeds. The checks after it can be direct, and the negative one for image/png only
        // means something once the list is in.
        QTRY_VERIFY(account->capabilities().getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown"))));
        QCOMPARE(account->capabilities().getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown")))->name(),
            QStringLiteral("Text"));
        QVERIFY(!account->capabilities().getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("image/png"))));
        QVERIFY(account->capabilities().getDirectEditorForOptionalMimetype(db.mimeTypeForName(QStringLiteral("text/plain"))));
    }

    void lockStatusComesFromTheJournal_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("canUnlock");
        // Unlocking takes both a matching owner and a lock of the user kind. The "theirs" row
        // fails on the owner, and the "app" row has the right owner but fails on the kind.
        QTest::newRow("locked by me") << "mine.txt" << true << true;
        QTest::newRow("locked by someone else") << "theirs.txt" << true << false;
        QTest::newRow("app lock in my name") << "app.txt" << true << false;
        QTest::newRow("not locked") << "free.txt" << false << false;
        // No record is written for this path, so the lookup comes up empty and has to read as
        // unlocked.
        QTest::newRow("unknown path") << "missing.txt" << false << false;
    }
    void lockStatusComesFromTheJournal()
    {
        QFETCH(QString, path);
        QFETCH(bool, locked);
        QFETCH(bool, canUnlock);
        // Declared before the journal so that it is destroyed after it; the folder is then not
        // removed while the journal still uses its database file.
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_test.db")));
        // The records differ only in path and lock state. They can share one file id because the
        // lookups below go by path.
        auto addRecord = [&](const QByteArray &name, bool isLocked, const QString &owner, SyncFileItem::LockOwnerType type) {
            SyncJournalFileRecord rec;
            rec._path = name;
            rec._type = ItemTypeFile;
            rec._etag = "e";
            rec._fileId = "1";
            rec._modtime = 1700000000;
            rec._lockstate._locked = isLocked;
            rec._lockstate._lockOwnerId = owner;
            rec._lockstate._lockOwnerType = static_cast<qint64>(type);
            // Inside a lambda QVERIFY returns only from the lambda. A failed write is still
            // recorded as a failure of the test, but the lines after the call go on running.
            QVERIFY(journal.setFileRecord(rec));
        };
        addRecord("mine.txt", true, QStringLiteral("jane"), SyncFileItem::LockOwnerType::UserLock);
        addRecord("theirs.txt", true, QStringLiteral("bob"), SyncFileItem::LockOwnerType::UserLock);
        addRecord("app.txt", true, QStringLiteral("jane"), SyncFileItem::LockOwnerType::AppLock);
        addRecord("free.txt", false, QString(), SyncFileItem::LockOwnerType::UserLock);

        auto account = Account::create();
        // This is the name the stored lock owner is compared with; without it, the jane locks
        // would not count as the account's own.
        account->setDavUser(QStringLiteral("jane"));
        QCOMPARE(account->fileLockStatus(&journal, path),
            locked ? SyncFileItem::LockStatus::LockedItem : SyncFileItem::LockStatus::UnlockedItem);
        QCOMPARE(account->fileCanBeUnlocked(&journal, path), canUnlock);
    }

    // The program may end while a request of an account is on its way, the
    // account held by a job whose deletion waits for a turn of the event
    // loop that never comes. The account's network manager goes with the
    // application, rather than its connection thread running on while the
    // rest of the program is torn down.
    void networkManagerEndsWithTheApplication()
    {
        QProcess program;
        // ACCOUNT_AT_EXIT has to be defined by the build as a string literal, because
        // QStringLiteral accepts nothing else.
        program.start(QStringLiteral(ACCOUNT_AT_EXIT), QStringList());
        // False if the program could not be started or is still running after two minutes, so a
        // hang during its exit fails here. A crash passes this line and is caught by exitStatus()
        // below, with the program's error output as the message.
        QVERIFY(program.waitForFinished(120000));
        const QByteArray told = program.readAllStandardError();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, told.constData());
        QVERIFY2(program.exitCode() == 0, told.constData());
    }

    void e2eHolderIsAlwaysThere()
    {
        auto account = Account::create();
        QVERIFY(account->e2e());
        // The holder exists from the start, before any key has been loaded, so callers can reach
        // its members without testing the pointer first.
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(!account->shouldSkipE2eeMetadataChecksumValidation());
        QSignalSpy ask(account.data(), &Account::askUserForMnemonicChanged);
        account->setAskUserForMnemonic(true);
        QVERIFY(account->askUserForMnemonic());
        QCOMPARE(ask.count(), 1);
    }
};

QTEST_MAIN(TestAccount)
#include "testaccount.moc"
