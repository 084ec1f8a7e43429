/*
 * Drives WebFlowCredentials through an Account whose URL points at a loopback front end, and
 * checks what reached the keychain, the credentials' getters and signals, and the server's request
 * log. The slots init() and cleanup() give each case its own server and front end, and
 * newAccount() or restoredAccount() builds the account on top. The keychain and the configuration
 * directory are shared by the whole run; entries are told apart by URL, entry name and account id.
 * Results that come in through the event loop are awaited with signal spies and retrying macros.
 */
#include <QtTest>

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QThread>

#include <qt5keychain/keychain.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "creds/webflowcredentials.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

// The credentials of browser logins against the test server over loopback
// HTTP, with a keyring of the test's own: what they leave in the keychain,
// how they read older entries, how a restored account signs in with them,
// and where their password goes.
namespace {

const QString userName = QStringLiteral("alice");
const QString appPassword = QStringLiteral("app-token-webflow");
// Goes into the account's id property and into the keychain keys the cases build themselves. The
// two must agree, or the credentials look under another key.
const QString accountId = QStringLiteral("0");

// One keychain value as the chunked store keeps it: "key", "key.1", ...
QByteArray readChunked(const QString &url, const QString &keyText, const QString &id)
{
    // Joins the chunks in order until a key can't be read. For keyText "alice_clientKeyPEM" it
    // asks for that name, then "alice_clientKeyPEM.1", and so on up to ".9". If the first one is
    // absent the result is empty, which the cases take as a sign that nothing was stored.
    QByteArray value;
    for (int n = 0; n < 10; ++n) {
        const QString name = n == 0 ? keyText : keyText + QLatin1Char('.') + QString::number(n);
        QKeychain::Error error = QKeychain::NoError;
        const QString chunk = readKeychain(AbstractCredentials::keychainKey(url, name, id), &error);
        if (error != QKeychain::NoError)
            break;
        value += chunk.toLatin1();
    }
    return value;
}

// Looks at the error and drops the value, so an entry that reads back empty without an error still
// counts as present, while an error of whatever kind counts as absent.
bool keychainHas(const QString &key)
{
    QKeychain::Error error = QKeychain::NoError;
    readKeychain(key, &error);
    return error == QKeychain::NoError;
}

// Distinct certificates to stand for extra CA certificates.
QList<QSslCertificate> someCaCertificates(int count)
{
    // A system store can list one certificate twice, and the slot checks need distinct ones, so
    // duplicates are skipped. The result is shorter than count when the system has too few, which
    // the callers check. count has to be at least 1, because the size is compared only after a
    // certificate was looked at.
    QList<QSslCertificate> certs;
    for (const auto &cert : QSslConfiguration::systemCaCertificates()) {
        if (!certs.contains(cert))
            certs << cert;
        if (certs.size() == count)
            break;
    }
    return certs;
}

// The request the account's manager actually sends for a plain GET.
QNetworkRequest sentRequest(const AccountPtr &acc, const QUrl &url)
{
    // The account's manager completes the request when it makes the reply, so reply->request()
    // shows the TLS settings it added, which the QNetworkRequest passed in doesn't have.
    std::unique_ptr<QNetworkReply> reply(acc->networkAccessManager()->get(QNetworkRequest(url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    finished.wait(10000);
    return reply->request();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and leaves the helpers above
// them alone. A slot ending in _data supplies the rows for its namesake.
class TestWebFlowCredentials : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // Declared before front, which is given a pointer to it, so that it is destroyed after the
    // front end.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;

    AccountPtr newAccount(const QString &id = accountId)
    {
        auto acc = Account::create();
        acc->setUrl(front->url());
        acc->setProperty("id", id);
        return acc;
    }

    // An account as restore makes it: only the user name is known.
    AccountPtr restoredAccount()
    {
        // The password and certificates are left for fetchFromKeychain() to find. The user name
        // has to be set before that call, because it is part of every key and default-constructed
        // credentials are given none.
        auto acc = newAccount();
        acc->setCredentials(new WebFlowCredentials);
        acc->setCredentialSetting(QStringLiteral("user"), userName);
        return acc;
    }

private slots:
    void initTestCase()
    {
        // Keychain keys carry the application name, which the program sets
        // first thing.
        QCoreApplication::setApplicationName(Theme::instance()->appName());
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // A fresh keyring takes a moment before its first entries read back.
        const QString key = QStringLiteral("warm-up");
        // Each try writes again before it reads, so a write that came too early does no harm. The
        // inner parentheses make the comma an operator and not a separator of macro arguments. If
        // the keyring never answers, the failure here keeps the cases from running at all.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, QStringLiteral("secret"), QStringLiteral("Alice A.")));
        server->addAppPassword(userName, appPassword);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 lets the system pick a free port, so the URL is settled only after this call and
        // newAccount() must not be used before it.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        front.reset();
        server.reset();
    }

    void certificatesAndPasswordSurviveTheKeychain()
    {
        // The front end's own certificate and key serve as a client certificate.
        HttpFrontEnd tls(server.get());
        QString error;
        QVERIFY2(tls.enableTls(&error), qPrintable(error));
        // Eleven is one more than the ten slots, so the full range and the cut-off are both
        // covered.
        const auto caCerts = someCaCertificates(11);
        if (caCerts.size() < 11)
            QSKIP("this system has fewer than eleven CA certificates");

        MessageCapture log;
        const auto acc = newAccount();
        auto *creds = new WebFlowCredentials(userName, appPassword, tls.certificate(), tls.privateKey(), caCerts);
        acc->setCredentials(creds);
        // The count is checked right after persist() with no event loop in between, so the signal
        // has to come during the call itself.
        QSignalSpy saveWanted(acc.data(), &Account::wantsAccountSaved);
        creds->persist();
        QCOMPARE(saveWanted.count(), 1);
        QCOMPARE(acc->credentialSetting(QStringLiteral("user")).toString(), userName);

        // The password is the last link of the chain.
        const QString url = acc->url().toString();
        const QString passwordKey = AbstractCredentials::keychainKey(url, userName, accountId);
        // Waiting for this one entry is enough: once it is there, the certificate, key and CA
        // entries are too, and the checks below read them without retrying.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(passwordKey), appPassword, 60000);

        QCOMPARE(readChunked(url, userName + QStringLiteral("_clientCertificatePEM"), accountId), tls.certificate().toPem());
        QVERIFY(!readChunked(url, userName + QStringLiteral("_clientKeyPEM"), accountId).isEmpty());
        // Slot 3 is kept under "alice_clientCaCertificatePEM3", with any further chunks in
        // "alice_clientCaCertificatePEM3.1" and so on. The slot number has to match the position
        // in caCerts.
        for (int slot = 0; slot < 10; ++slot) {
            const auto stored = QSslCertificate::fromData(
                readChunked(url, userName + QStringLiteral("_clientCaCertificatePEM") + QString::number(slot), accountId));
            QCOMPARE(stored.size(), 1);
            QCOMPARE(stored.first(), caCerts.at(slot));
        }
        // Only ten slots: the eleventh certificate is dropped with a warning.
        QVERIFY(readChunked(url, userName + QStringLiteral("_clientCaCertificatePEM10"), accountId).isEmpty());
        QVERIFY(log.contains(QStringLiteral("cutting off after")));

        // A restarted client reads all of it back.
        const auto restored = restoredAccount();
        auto *restoredCreds = static_cast<WebFlowCredentials *>(restored->credentials());
        QSignalSpy fetched(restoredCreds, &AbstractCredentials::fetched);
        restoredCreds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        QVERIFY(restoredCreds->ready());
        QCOMPARE(restoredCreds->user(), userName);
        QCOMPARE(restoredCreds->password(), appPassword);

        // Every request to the account carries them.
        const auto ssl = sentRequest(restored, QUrl(front->url().toString() + QStringLiteral("/status.php"))).sslConfiguration();
        QCOMPARE(ssl.localCertificate(), tls.certificate());
        QCOMPARE(ssl.privateKey().toPem(), tls.privateKey().toPem());
        const auto trusted = ssl.caCertificates();
        // The stored certificates come after the others, at the end of the list. With 140 others
        // the list has 150 entries and the comparison starts at index 140. The size is checked
        // first because a shorter list would give mid() a negative start.
        QVERIFY(trusted.size() >= 10);
        QCOMPARE(trusted.mid(trusted.size() - 10), caCerts.mid(0, 10));
        // The same secret as it would look in a logged Authorization header. Base64 hides it from
        // a search for the plain text, so both forms are looked for.
        const QString passwordLine = QStringLiteral("Basic ") + QString::fromLatin1(QByteArray(userName.toUtf8() + ':' + appPassword.toUtf8()).toBase64());
        QVERIFY(!log.contains(appPassword));
        QVERIFY(!log.contains(passwordLine));
    }

    void oldKeychainEntriesMoveToTheNewForm()
    {
        const QString url = front->url().toString();
        const QString oldPasswordKey = AbstractCredentials::keychainKey(url, userName, QString());
        const QString newPasswordKey = AbstractCredentials::keychainKey(url, userName, accountId);
        HttpFrontEnd tls(server.get());
        QString error;
        QVERIFY2(tls.enableTls(&error), qPrintable(error));
        // An older client kept the entries without the account id.
        writeKeychain(oldPasswordKey, appPassword);
        const QString certPem = QString::fromLatin1(tls.certificate().toPem());
        writeKeychain(AbstractCredentials::keychainKey(url, userName + QStringLiteral("_clientCertificatePEM"), QString()),
            certPem);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(oldPasswordKey), appPassword, 10000);
        // The keychain outlives each case, so this makes sure that the new entry seen later comes
        // from the fetch below and not from before.
        QVERIFY(!keychainHas(newPasswordKey));

        MessageCapture log;
        const auto acc = restoredAccount();
        auto *creds = acc->credentials();
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), appPassword);

        // Written again under the new form, the old password entry gone.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(newPasswordKey), appPassword, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(
            readChunked(url, userName + QStringLiteral("_clientCertificatePEM"), accountId), certPem.toLatin1(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!keychainHas(oldPasswordKey), 20000);
        QVERIFY(log.contains(QStringLiteral("Migrated old keychain entries")));
        // Asked again only after the move has ended, so a second signal caused by the rewriting
        // would show up here.
        QCOMPARE(fetched.count(), 1);

        // A later start reads the new form at once.
        log.clear();
        const auto again = restoredAccount();
        QSignalSpy fetchedAgain(again->credentials(), &AbstractCredentials::fetched);
        again->credentials()->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetchedAgain.count(), 1, 20000);
        QCOMPARE(again->credentials()->password(), appPassword);
        QVERIFY(!log.contains(QStringLiteral("Migrated old keychain entries")));
    }

    // A failed reply is logged without the secret its URL may carry: the
    // request token of an edit-locally check sits in the path.
    void failedRepliesKeepUrlSecretsOutOfTheLog()
    {
        WebFlowCredentials creds(userName, appPassword);
        // 42 times three characters plus two makes a token of 128 characters, distinctive enough
        // to search for in the log.
        const QString token = QString(QStringLiteral("Qw9")).repeated(42) + QStringLiteral("zz");
        QNetworkAccessManager nam;
        QNetworkRequest request(QUrl(front->url().toString() + QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/") + token));
        // A valid login, so that the request fails over the token and not with a 401 for the user.
        request.setRawHeader("Authorization", "Basic " + QByteArrayLiteral("alice:secret").toBase64());
        request.setRawHeader("OCS-APIREQUEST", "true");
        // A token the server never issued: 404.
        std::unique_ptr<QNetworkReply> reply(nam.post(request, QByteArray()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        MessageCapture log;
        creds.stillValid(reply.get());
        QVERIFY(log.contains(QStringLiteral("openlocaleditor/[redacted]")));
        QVERIFY(!log.contains(token));
    }

    // A manager in another thread deletes its replies there, often before a
    // queued call could reach the credentials: they read each reply in its
    // own thread and still take the success over.
    void replyOfAnotherThreadIsReadThere()
    {
        const auto acc = newAccount();
        auto *creds = new WebFlowCredentials(userName, appPassword);
        acc->setCredentials(creds);
        const QUrl url(front->url().toString() + QStringLiteral("/ocs/v2.php/cloud/user?format=json"));
        QAtomicInt finishedReplies;
        QAtomicInt done;
        QThread worker;
        QObject context;
        // Calls invoked on context run in the thread it lives in, so the lambda below is queued
        // for the worker. It can be moved because it has no parent.
        context.moveToThread(&worker);
        worker.start();
        QMetaObject::invokeMethod(&context, [&] {
            // A manager may be used only in the thread it was created in, so createQNAM() is
            // called here, while the credentials stay in the test's thread.
            std::unique_ptr<QNetworkAccessManager> nam(creds->createQNAM());
            for (int i = 0; i < 20; ++i) {
                QNetworkRequest request(url);
                request.setRawHeader("OCS-APIREQUEST", "true");
                // Deleted at the end of every round, right after finished, when the test's thread
                // may not have run yet. What the credentials need from the reply they must read
                // before that, in this thread.
                std::unique_ptr<QNetworkReply> reply(nam->get(request));
                QEventLoop loop;
                QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
                loop.exec();
                finishedReplies += reply->error() == QNetworkReply::NoError ? 1 : 0;
            }
            done = 1;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.loadAcquire() == 1, 30000);
        worker.quit();
        QVERIFY(worker.wait(10000));
        context.moveToThread(QThread::currentThread());
        // Delivers what is still queued for this thread before ready() is asked.
        QCoreApplication::processEvents();
        QCOMPARE(finishedReplies.loadAcquire(), 20);
        QVERIFY(creds->ready());
    }

    void unreadableCaSlotEndsTheList()
    {
        HttpFrontEnd tls(server.get());
        QString error;
        QVERIFY2(tls.enableTls(&error), qPrintable(error));
        const auto caCerts = someCaCertificates(2);
        QCOMPARE(caCerts.size(), 2);
        // A client certificate and key, then CA slot 0 good, slot 1 holding
        // no certificate, slot 2 good again.
        const QString url = front->url().toString();
        const auto key = [&](const QString &suffix) {
            return AbstractCredentials::keychainKey(url, userName + suffix, accountId);
        };
        writeKeychain(key(QStringLiteral("_clientCertificatePEM")), QString::fromLatin1(tls.certificate().toPem()));
        writeKeychain(key(QStringLiteral("_clientKeyPEM")), QString::fromLatin1(tls.privateKey().toPem()));
        writeKeychain(key(QStringLiteral("_clientCaCertificatePEM0")), QString::fromLatin1(caCerts.at(0).toPem()));
        // Has a PEM header but no content that decodes and no end line, so the entry exists and
        // yet gives no certificate.
        writeKeychain(key(QStringLiteral("_clientCaCertificatePEM1")), QStringLiteral("-----BEGIN CERTIFICATE-----\nbroken\n"));
        writeKeychain(key(QStringLiteral("_clientCaCertificatePEM2")), QString::fromLatin1(caCerts.at(1).toPem()));
        writeKeychain(AbstractCredentials::keychainKey(url, userName, accountId), appPassword);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(AbstractCredentials::keychainKey(url, userName, accountId)), appPassword, 10000);

        const auto acc = restoredAccount();
        QSignalSpy fetched(acc->credentials(), &AbstractCredentials::fetched);
        acc->credentials()->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        // The reading ended at the bad slot and went on to the password.
        QVERIFY(acc->credentials()->ready());
        QCOMPARE(acc->credentials()->password(), appPassword);
        QTest::qWait(200);
        QCOMPARE(fetched.count(), 1);

        const auto trusted = sentRequest(acc, QUrl(url + QStringLiteral("/status.php"))).sslConfiguration().caCertificates();
        QCOMPARE(trusted.last(), caCerts.at(0));
        // Counts, not contains(): both certificates were taken from the system store and are in
        // the list anyway. If the system has the first one once, it must now be there twice, while
        // the second keeps its count because slot 2 is not reached.
        QCOMPARE(trusted.count(caCerts.at(0)), QSslConfiguration::systemCaCertificates().count(caCerts.at(0)) + 1);
        QCOMPARE(trusted.count(caCerts.at(1)), QSslConfiguration::systemCaCertificates().count(caCerts.at(1)));
    }

    void missingPasswordLeavesTheCredentialsNotReady()
    {
        // No case stores anything for this id and user, so the lookup finds nothing. The fetched
        // signal has to come all the same, since callers wait for it.
        const auto acc = newAccount(QStringLiteral("7"));
        acc->setCredentials(new WebFlowCredentials);
        acc->setCredentialSetting(QStringLiteral("user"), QStringLiteral("nobody"));
        QSignalSpy fetched(acc->credentials(), &AbstractCredentials::fetched);
        acc->credentials()->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        QVERIFY(!acc->credentials()->ready());
        QVERIFY(acc->credentials()->password().isEmpty());
    }

    void restoredAccountSignsIn()
    {
        {
            // The inner block ends the life of settings, whose destructor writes the file before
            // the manager reads it.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.remove(QStringLiteral("Accounts"));
            settings.setValue(QStringLiteral("Accounts/version"), 2);
            settings.setValue(QStringLiteral("Accounts/3/url"), front->url().toString());
            // The group number 3 serves as the account's id and so has to be the id in the
            // keychain key below. The credential setting "user" is filed with the auth type as its
            // prefix, giving "webflow_user".
            settings.setValue(QStringLiteral("Accounts/3/authType"), QStringLiteral("webflow"));
            settings.setValue(QStringLiteral("Accounts/3/webflow_user"), userName);
        }
        writeKeychain(AbstractCredentials::keychainKey(front->url().toString(), userName, QStringLiteral("3")), appPassword);

        auto *manager = AccountManager::instance();
        QCOMPARE(manager->restore(false), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(manager->accounts().size(), 1);
        const auto state = manager->accounts().first();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);

        // Signed in with the password from the keychain.
        bool authenticated = false;
        for (const auto &entry : server->requestLog()) {
            if (entry.method == "PROPFIND" && entry.user == userName && entry.status == 207)
                authenticated = true;
        }
        QVERIFY(authenticated);
        // The manager is one instance for the whole program, so its account is taken down here,
        // before cleanup() removes the server it talks to.
        manager->shutdown();
    }

    void challengeOfAnotherOriginIsNotAnswered()
    {
        // The same user on another server, which asks for a login.
        TestServer otherServer;
        // The account's own credentials are valid here too, so if they were sent, the request log
        // would show the user's name.
        QVERIFY(otherServer.addUser(userName, QStringLiteral("secret"), QStringLiteral("Alice A.")));
        otherServer.addAppPassword(userName, appPassword);
        HttpFrontEnd other(&otherServer);
        QString error;
        QVERIFY2(other.listen(0, &error), qPrintable(error));

        const auto acc = newAccount();
        acc->setCredentials(new WebFlowCredentials(userName, appPassword));
        std::unique_ptr<QNetworkReply> reply(acc->networkAccessManager()->sendCustomRequest(
            QNetworkRequest(QUrl(other.url().toString() + QStringLiteral("/remote.php/dav/files/alice/"))), "PROPFIND"));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));

        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        for (const auto &entry : otherServer.requestLog())
            QVERIFY(entry.user.isEmpty());
    }

    void passwordGoesOnlyToTheAccount_data()
    {
        QTest::addColumn<bool>("otherOrigin");
        QTest::addColumn<QByteArray>("carriedHeader"); // what a re-sent request brings along
        QTest::addColumn<bool>("dontAdd");
        QTest::addColumn<bool>("expectCredentials");

        // The account's real credentials in header form. On another port they have to be gone from
        // the request, which asks more of the manager than just not adding them.
        const QByteArray stale = "Basic " + QByteArray("alice:" + appPassword.toUtf8()).toBase64();
        QTest::newRow("account's own origin") << false << QByteArray() << false << true;
        QTest::newRow("another port") << true << QByteArray() << false << false;
        QTest::newRow("re-sent to another port") << true << stale << false << false;
        QTest::newRow("flagged to carry none") << false << QByteArray() << true << false;
    }

    void passwordGoesOnlyToTheAccount()
    {
        QFETCH(bool, otherOrigin);
        QFETCH(QByteArray, carriedHeader);
        QFETCH(bool, dontAdd);
        QFETCH(bool, expectCredentials);

        TestServer otherServer;
        HttpFrontEnd other(&otherServer);
        QString error;
        QVERIFY2(other.listen(0, &error), qPrintable(error));

        const auto acc = newAccount();
        acc->setCredentials(new WebFlowCredentials(userName, appPassword));
        QNetworkRequest req(QUrl((otherOrigin ? other.url() : front->url()).toString() + QStringLiteral("/status.php")));
        if (!carriedHeader.isEmpty())
            req.setRawHeader("Authorization", carriedHeader);
        if (dontAdd)
            req.setAttribute(WebFlowCredentials::DontAddCredentialsAttribute, true);
        std::unique_ptr<QNetworkReply> reply(acc->networkAccessManager()->get(req));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));

        // Picked after the reply has finished, so the last entry is the request under test.
        const auto &log = otherOrigin ? otherServer.requestLog() : server->requestLog();
        QVERIFY(!log.isEmpty());
        QCOMPARE(log.last().hasHeader("Authorization"), expectCredentials);
    }
};

// Supplies main() with the application object that the event loops need. The .moc file follows
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestWebFlowCredentials)
#include "testwebflowcredentials.moc"
