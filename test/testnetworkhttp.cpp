#include <QtTest>

#include "accessmanager.h"
#include "account.h"
#include "capabilities.h"
#include "creds/abstractcredentials.h"
#include "creds/httpcredentials.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "testserver.h"

using namespace VYC;

// The network jobs against the Skarvelin test server over real HTTP on the
// loopback address, with the account's real access manager.
namespace {

// Basic credentials the way an access manager of credentials adds them:
// on every request that does not opt out of credentials.
class BasicAccessManager : public AccessManager
{
public:
    BasicAccessManager(const QString &user, const QString &password)
        : _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        if (!req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool())
            req.setRawHeader("Authorization", _auth);
        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _auth;
};

class BasicCredentials : public AbstractCredentials
{
public:
    BasicCredentials(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    {
    }
    QString authType() const override { return QStringLiteral("basic"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override { return new BasicAccessManager(_user, _password); }
    bool ready() const override { return true; }
    void fetchFromKeychain() override
    {
        _wasFetched = true;
        emit fetched();
    }
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    QString _user;
    QString _password;
};

}

class TestNetworkHttp : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> frontEnd;
    AccountPtr account;

private slots:
    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("admin"), QStringLiteral("secret")));
        server->setVersion(QStringLiteral("27.1.0.4"), QStringLiteral("27.1.0"));
        frontEnd = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));

        account = Account::create();
        account->setUrl(frontEnd->url());
        account->setCredentials(new BasicCredentials(QStringLiteral("admin"), QStringLiteral("secret")));
    }

    void cleanup()
    {
        account.clear();
        frontEnd.reset();
        server.reset();
    }

    void listingCarriesTheSystemHeaders()
    {
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("Docs/a.txt"), "hello");
        server->files(QStringLiteral("admin"))->mkpath(QStringLiteral("Docs/Sub"));

        auto *job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype", "getetag", "getcontentlength", "http://fernwold.org/ns:fileid" });
        QStringList entries;
        QStringList folders;
        connect(job, &LsColJob::directoryListingIterated, this, [&](const QString &name, const QMap<QString, QString> &) { entries << name; });
        connect(job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &list) { folders = list; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QTRY_VERIFY(ok.count() + failed.count() == 1);
        QCOMPARE(ok.count(), 1);
        entries.sort();
        QCOMPARE(entries,
            (QStringList{ QStringLiteral("/remote.php/dav/files/admin/Docs"), QStringLiteral("/remote.php/dav/files/admin/Docs/Sub"),
                QStringLiteral("/remote.php/dav/files/admin/Docs/a.txt") }));
        QCOMPARE(folders.size(), 2);

        const auto log = server->requestLog();
        QCOMPARE(log.size(), 1);
        const auto &entry = log.first();
        QCOMPARE(entry.method, QByteArray("PROPFIND"));
        QCOMPARE(entry.user, QStringLiteral("admin"));
        QCOMPARE(entry.header("Depth"), QByteArray("1"));
        QCOMPARE(entry.header("Accept"), QByteArray("*/*"));
        QCOMPARE(entry.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        QVERIFY(entry.header("User-Agent").startsWith("Mozilla/5.0 ("));
        QCOMPARE(entry.header("X-Request-ID").size(), 36);
    }

    void everyRequestHasItsOwnId()
    {
        for (int i = 0; i < 2; ++i) {
            auto *job = new RequestEtagJob(account, QString());
            QSignalSpy result(job, &RequestEtagJob::finishedWithResult);
            job->start();
            QVERIFY(result.wait());
        }
        const auto log = server->requestLog();
        QCOMPARE(log.size(), 2);
        QVERIFY(log.at(0).header("X-Request-ID") != log.at(1).header("X-Request-ID"));
        QCOMPARE(log.at(0).header("Depth"), QByteArray("0"));
    }

    void etagOfRootFolder()
    {
        auto *job = new RequestEtagJob(account, QString());
        QSignalSpy etag(job, &RequestEtagJob::etagRetrieved);
        job->start();
        QVERIFY(etag.wait());
        const auto value = etag.at(0).at(0).toByteArray();
        QVERIFY(!value.isEmpty());
        QVERIFY(!value.contains('"'));
        QVERIFY(etag.at(0).at(1).toDateTime().isValid());
    }

    void capabilitiesThroughOcs()
    {
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        QCOMPARE(json.at(0).at(1).toInt(), 100);
        const auto caps = json.at(0).at(0).value<QJsonDocument>().object().value(QStringLiteral("ocs")).toObject()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("capabilities")).toObject();
        account->setCapabilities(caps.toVariantMap());
        QVERIFY(account->capabilities().isValid());
        QVERIFY(account->capabilities().bulkUpload());
        QCOMPARE(account->capabilities().preferredUploadChecksumType(), QByteArray("SHA1"));
        QVERIFY(account->capabilities().availablePushNotifications() & PushNotificationType::Files);

        const auto entry = server->requestLog().first();
        QCOMPARE(entry.header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(entry.query.contains("format=json"));
    }

    void userIdCompletesTheLogin()
    {
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        account->credentials()->fetchFromKeychain();
        QVERIFY(fetched.wait());
        QCOMPARE(account->davUser(), QStringLiteral("admin"));
        QCOMPARE(server->requestLog().first().path, QStringLiteral("/ocs/v1.php/cloud/user"));
    }

    void serverIsFound()
    {
        auto *job = new CheckServerJob(account);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        QVERIFY(found.wait());
        QCOMPARE(CheckServerJob::version(found.at(0).at(1).toJsonObject()), QStringLiteral("27.1.0.4"));
        QVERIFY(CheckServerJob::installed(found.at(0).at(1).toJsonObject()));
    }

    void createListAndDelete()
    {
        auto *mkcol = new MkColJob(account, QStringLiteral("New Folder"));
        QSignalSpy created(mkcol, &MkColJob::finishedWithoutError);
        mkcol->start();
        QVERIFY(created.wait());
        QVERIFY(server->files(QStringLiteral("admin"))->find(QStringLiteral("New Folder")));

        auto *again = new MkColJob(account, QStringLiteral("New Folder"));
        QSignalSpy exists(again, &MkColJob::finishedWithError);
        again->start();
        QVERIFY(exists.wait());
        QCOMPARE(exists.at(0).at(0).value<QNetworkReply *>()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 405);

        auto *del = new DeleteJob(account, QStringLiteral("New Folder"));
        QSignalSpy deleted(del, &SimpleFileJob::finishedSignal);
        del->start();
        QVERIFY(deleted.wait());
        QVERIFY(!server->files(QStringLiteral("admin"))->find(QStringLiteral("New Folder")));
    }

    void propertiesOfOneFile()
    {
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("f.txt"), "12345");
        auto *job = new PropfindJob(account, QStringLiteral("f.txt"));
        job->setProperties({ "getcontentlength", "http://fernwold.org/ns:fileid" });
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait());
        const auto map = result.at(0).at(0).toMap();
        QCOMPARE(map.value(QStringLiteral("getcontentlength")).toString(), QStringLiteral("5"));
        QVERIFY(!map.value(QStringLiteral("fileid")).toString().isEmpty());
    }

    void stalledServerTimesOut()
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("PROPFIND .* stall"), &rule, &error), qPrintable(error));
        server->addFault(rule);
        auto *job = new PropfindJob(account, QString());
        job->setProperties({ "getetag" });
        job->setTimeout(200);
        QString text;
        connect(job, &PropfindJob::finishedWithError, this, [&] { text = job->errorString(); });
        job->start();
        QTRY_COMPARE(text, QStringLiteral("Connection timed out"));
    }

    void serverErrorTextReachesTheJob()
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("MKCOL .* status=507 header=VY-ErrorString:Quota_exceeded"), &rule, &error),
            qPrintable(error));
        server->addFault(rule);
        auto *job = new MkColJob(account, QStringLiteral("x"));
        QString text;
        connect(job, &MkColJob::finishedWithError, this, [&] { text = job->errorStringParsingBody(); });
        job->start();
        QTRY_COMPARE(text, QStringLiteral("Quota_exceeded"));
    }

    void redirectToAnotherOrigin_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("followed");
        // WebDAV requests answer for the account's files: another origin
        // must not answer in the server's name.
        QTest::newRow("WebDAV listing") << QByteArray("PROPFIND") << "/remote.php/dav/files/admin/" << false;
        QTest::newRow("OCS request") << QByteArray("GET") << "/ocs/v2.php/cloud/capabilities" << true;
    }

    void redirectToAnotherOrigin()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(bool, followed);
        TestServer other;
        QVERIFY(other.addUser(QStringLiteral("admin"), QStringLiteral("secret")));
        HttpFrontEnd otherFrontEnd(&other);
        QString error;
        QVERIFY(otherFrontEnd.listen(0, &error));

        const QByteArray target = otherFrontEnd.url().toEncoded() + path.toUtf8();
        FaultRule rule;
        QVERIFY2(FaultRule::parse(QStringLiteral("%1 .* status=307 header=Location:").arg(QString::fromLatin1(verb))
                          + QString::fromLatin1(target),
                     &rule, &error),
            qPrintable(error));
        rule.times = 1;
        server->addFault(rule);

        QUrl url = frontEnd->url();
        url.setPath(path);
        auto *job = new SimpleFileJob(account, QString());
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QNetworkRequest req;
        req.setRawHeader("Depth", "0");
        job->startRequest(verb, url, req);
        QVERIFY(finished.wait());

        QCOMPARE(server->requestLog().size(), 1);
        QVERIFY(server->requestLog().first().hasHeader("Authorization"));
        if (followed) {
            // The credentials stay with the account's server.
            QCOMPARE(other.requestLog().size(), 1);
            QVERIFY(!other.requestLog().first().hasHeader("Authorization"));
        } else {
            QCOMPARE(other.requestLog().size(), 0);
            QVERIFY(!job->unfollowedRedirectError().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestNetworkHttp)
#include "testnetworkhttp.moc"
