// The requests of the end-to-end encryption API against the test server:
// what each job sends (checked in the server's request log), which answers
// count as success, and the lock tokens kept encrypted in the journal.

#include <QtTest>

#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrlQuery>

#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "syncenginefixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

const QString e2ePath = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");

QByteArray katPrivateKey()
{
    QFile f(QStringLiteral(E2E_TEST_DATA "/kat-key.pem"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QSslKey katPublicKey()
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-pubout")});
    openssl.write(katPrivateKey());
    openssl.closeWriteChannel();
    openssl.waitForFinished();
    return QSslKey(openssl.readAllStandardOutput(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
}

// Form fields of a body, fully decoded.
QMap<QString, QString> formOf(const QByteArray &body)
{
    QMap<QString, QString> fields;
    const QUrlQuery query(QString::fromLatin1(body));
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        fields.insert(item.first, item.second);
    return fields;
}

enum JobKind { GetMetadata, StoreMetadata, UpdateMetadata, DeleteMetadata, Lock, Unlock, SetFlag, ClearFlag,
    SignCsr, StoreKey };

}

class TestClientSideEncryptionJobs : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    AccountPtr account;
    QTemporaryDir journalDir;
    std::unique_ptr<SyncJournalDb> journal;
    QByteArray folderId;

    LoggedRequest lastE2eRequest() const
    {
        const auto log = server->requestLog();
        for (int i = log.size() - 1; i >= 0; --i) {
            if (log.at(i).path.startsWith(e2ePath))
                return log.at(i);
        }
        return {};
    }

    QVector<LoggedRequest> e2eRequests() const
    {
        QVector<LoggedRequest> out;
        for (const auto &r : server->requestLog()) {
            if (r.path.startsWith(e2ePath))
                out.append(r);
        }
        return out;
    }

    void addFault(const QString &text)
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(text, &rule, &error), qPrintable(error));
        server->addFault(rule);
    }

    // A lock taken on the server; its token.
    QByteArray lockOnServer()
    {
        LockEncryptFolderApiJob job(account, folderId, nullptr, QSslKey());
        QSignalSpy success(&job, &LockEncryptFolderApiJob::success);
        job.start();
        success.wait(10000);
        return success.isEmpty() ? QByteArray() : success.first().at(1).toByteArray();
    }

    // Starts one job of the kind; the job deletes itself.
    AbstractNetworkJob *startJob(JobKind kind, const QByteArray &token = "tok")
    {
        AbstractNetworkJob *job = nullptr;
        switch (kind) {
        case GetMetadata:
            job = new GetMetadataApiJob(account, folderId);
            break;
        case StoreMetadata:
            job = new StoreMetaDataApiJob(account, folderId, "meta+data/=");
            break;
        case UpdateMetadata:
            job = new UpdateMetadataApiJob(account, folderId, "meta+data/=", token);
            break;
        case DeleteMetadata:
            job = new DeleteMetadataApiJob(account, folderId);
            break;
        case Lock:
            job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
            break;
        case Unlock:
            job = new UnlockEncryptFolderApiJob(account, folderId, token, journal.get());
            break;
        case SetFlag:
            job = new SetEncryptionFlagApiJob(account, folderId, SetEncryptionFlagApiJob::Set);
            break;
        case ClearFlag:
            job = new SetEncryptionFlagApiJob(account, folderId, SetEncryptionFlagApiJob::Clear);
            break;
        case SignCsr: {
            auto *sign = new SignPublicKeyApiJob(account, e2eeBaseUrl() + QStringLiteral("public-key"));
            sign->setCsr("-----BEGIN CERTIFICATE REQUEST-----\nAB+/=\n-----END CERTIFICATE REQUEST-----\n");
            job = sign;
            break;
        }
        case StoreKey: {
            auto *store = new StorePrivateKeyApiJob(account, e2eeBaseUrl() + QStringLiteral("private-key"));
            store->setPrivateKey("c2Vj+/=|aXY=|c2FsdA==");
            job = store;
            break;
        }
        }
        job->start();
        return job;
    }

private slots:
    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        DavNode *folder = server->files(QStringLiteral("alice"))->mkpath(QStringLiteral("enc"));
        folderId = QByteArray::number(folder->id);
        account = accountFor(server.get());
        account->e2e()->_privateKey = katPrivateKey();
        account->e2e()->_publicKey = katPublicKey();
        journal = std::make_unique<SyncJournalDb>(journalDir.filePath(QStringLiteral("journal.db")));
        LockEncryptFolderApiJob::unlockRetryDelayMsec = 10;
    }

    void cleanup()
    {
        journal.reset();
        QFile::remove(journalDir.filePath(QStringLiteral("journal.db")));
        account.clear();
        server.reset();
    }

    void requestsAreTheApisForm_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("endpoint"); // "%1" is the folder id
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("form"); // decoded fields as a query text; "-" for no body
        QTest::addColumn<QByteArray>("token"); // the "e2e-token" header

        QTest::newRow("get metadata") << int(GetMetadata) << QByteArray("GET") << QStringLiteral("meta-data/%1")
                                      << QStringLiteral("format=json") << QStringLiteral("-") << QByteArray();
        QTest::newRow("store metadata") << int(StoreMetadata) << QByteArray("POST") << QStringLiteral("meta-data/%1")
                                        << QStringLiteral("format=json") << QStringLiteral("metaData=meta+data/=")
                                        << QByteArray();
        QTest::newRow("update metadata")
            << int(UpdateMetadata) << QByteArray("PUT") << QStringLiteral("meta-data/%1")
            << QStringLiteral("format=json&e2e-token=tok") << QStringLiteral("metaData=meta+data/=&e2e-token=tok")
            << QByteArray();
        QTest::newRow("delete metadata") << int(DeleteMetadata) << QByteArray("DELETE") << QStringLiteral("meta-data/%1")
                                         << QString() << QStringLiteral("-") << QByteArray();
        QTest::newRow("lock") << int(Lock) << QByteArray("POST") << QStringLiteral("lock/%1")
                              << QStringLiteral("format=json") << QStringLiteral("-") << QByteArray();
        QTest::newRow("unlock") << int(Unlock) << QByteArray("DELETE") << QStringLiteral("lock/%1") << QString()
                                << QStringLiteral("-") << QByteArray("tok");
        QTest::newRow("set flag") << int(SetFlag) << QByteArray("PUT") << QStringLiteral("encrypted/%1") << QString()
                                  << QStringLiteral("-") << QByteArray();
        QTest::newRow("clear flag") << int(ClearFlag) << QByteArray("DELETE") << QStringLiteral("encrypted/%1")
                                    << QString() << QStringLiteral("-") << QByteArray();
        QTest::newRow("sign csr") << int(SignCsr) << QByteArray("POST") << QStringLiteral("public-key")
                                  << QStringLiteral("format=json")
                                  << QStringLiteral("csr=-----BEGIN CERTIFICATE REQUEST-----\nAB+/=\n-----END CERTIFICATE REQUEST-----\n")
                                  << QByteArray();
        QTest::newRow("store private key") << int(StoreKey) << QByteArray("POST") << QStringLiteral("private-key")
                                           << QStringLiteral("format=json")
                                           << QStringLiteral("privateKey=c2Vj+/=|aXY=|c2FsdA==") << QByteArray();
    }

    void requestsAreTheApisForm()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, verb);
        QFETCH(QString, endpoint);
        QFETCH(QString, query);
        QFETCH(QString, form);
        QFETCH(QByteArray, token);

        QPointer<AbstractNetworkJob> job = startJob(JobKind(kind));
        QTRY_VERIFY(!job);
        const LoggedRequest request = lastE2eRequest();
        QCOMPARE(request.method, verb);
        QCOMPARE(request.path, e2ePath + endpoint.arg(QString::fromLatin1(folderId)));
        QCOMPARE(QUrlQuery(QString::fromLatin1(request.query)).toString(QUrl::FullyDecoded),
            QUrlQuery(query).toString(QUrl::FullyDecoded));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        // the server's log masks the token's value
        QCOMPARE(request.header("e2e-token"), token.isEmpty() ? QByteArray() : QByteArray("<redacted>"));
        if (form == QLatin1String("-")) {
            QVERIFY(request.body.isEmpty());
        } else {
            QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
            QMap<QString, QString> expected;
            for (const QString &pair : form.split(QLatin1Char('&')))
                expected.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
            QCOMPARE(formOf(request.body), expected);
            // Reserved characters travel percent-encoded, never raw.
            QVERIFY(!request.body.contains('+'));
        }
    }

    void onlyStatus200Succeeds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        for (int kind : {GetMetadata, StoreMetadata, UpdateMetadata, DeleteMetadata, Lock, Unlock, SetFlag}) {
            for (int status : {201, 403, 500})
                QTest::addRow("kind %d, status %d", kind, status) << kind << status;
        }
    }

    void onlyStatus200Succeeds()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        addFault(QStringLiteral("* ^/ocs/v2.php/apps/end_to_end_encryption/ status=%1").arg(status));
        int successes = 0;
        int errors = 0;
        QPointer<AbstractNetworkJob> job = startJob(JobKind(kind));
        auto ok = [&successes] { ++successes; };
        auto failed = [&errors] { ++errors; };
        // Started jobs answer later: connecting now still sees the outcome.
        if (auto *j = qobject_cast<GetMetadataApiJob *>(job)) {
            connect(j, &GetMetadataApiJob::jsonReceived, this, ok);
            connect(j, &GetMetadataApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<StoreMetaDataApiJob *>(job)) {
            connect(j, &StoreMetaDataApiJob::success, this, ok);
            connect(j, &StoreMetaDataApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<UpdateMetadataApiJob *>(job)) {
            connect(j, &UpdateMetadataApiJob::success, this, ok);
            connect(j, &UpdateMetadataApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<DeleteMetadataApiJob *>(job)) {
            connect(j, &DeleteMetadataApiJob::success, this, ok);
            connect(j, &DeleteMetadataApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<LockEncryptFolderApiJob *>(job)) {
            connect(j, &LockEncryptFolderApiJob::success, this, ok);
            connect(j, &LockEncryptFolderApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<UnlockEncryptFolderApiJob *>(job)) {
            connect(j, &UnlockEncryptFolderApiJob::success, this, ok);
            connect(j, &UnlockEncryptFolderApiJob::error, this, failed);
        } else if (auto *j = qobject_cast<SetEncryptionFlagApiJob *>(job)) {
            connect(j, &SetEncryptionFlagApiJob::success, this, ok);
            connect(j, &SetEncryptionFlagApiJob::error, this, failed);
        }
        QTRY_VERIFY(!job);
        QCOMPARE(successes, 0);
        QCOMPARE(errors, 1);
        QVERIFY(journal->e2EeLockedFolders().isEmpty());
    }

    void metadataRoundTrip()
    {
        const QByteArray text = "eyJtZXRhZGF0YSI6e319+/=|Zm9v";
        {
            auto *job = new StoreMetaDataApiJob(account, folderId, text);
            QSignalSpy success(job, &StoreMetaDataApiJob::success);
            job->start();
            QVERIFY(success.wait());
            QCOMPARE(success.first().first().toByteArray(), folderId);
        }
        QCOMPARE(server->e2eApi().metadata(folderId), text);
        {
            // without the lock's token the server refuses the update
            auto *job = new UpdateMetadataApiJob(account, folderId, "changed", "wrong");
            QSignalSpy error(job, &UpdateMetadataApiJob::error);
            job->start();
            QVERIFY(error.wait());
            QCOMPARE(error.first().at(1).toInt(), 403);
        }
        const QByteArray token = lockOnServer();
        QVERIFY(!token.isEmpty());
        {
            auto *job = new UpdateMetadataApiJob(account, folderId, text + "2", token);
            QSignalSpy success(job, &UpdateMetadataApiJob::success);
            job->start();
            QVERIFY(success.wait());
        }
        QCOMPARE(server->e2eApi().metadata(folderId), text + "2");
        {
            auto *job = new GetMetadataApiJob(account, folderId);
            QSignalSpy json(job, &GetMetadataApiJob::jsonReceived);
            job->start();
            QVERIFY(json.wait());
            const QJsonObject data = json.first().first().toJsonDocument().object().value(QStringLiteral("ocs")).toObject()
                                         .value(QStringLiteral("data")).toObject();
            QCOMPARE(data.value(QStringLiteral("meta-data")).toString().toLatin1(), text + "2");
            QCOMPARE(json.first().at(1).toInt(), 200);
        }
        {
            auto *job = new DeleteMetadataApiJob(account, folderId);
            QSignalSpy success(job, &DeleteMetadataApiJob::success);
            job->start();
            QVERIFY(success.wait());
        }
        QVERIFY(server->e2eApi().metadata(folderId).isEmpty());
    }

    void flagFollowsTheAction()
    {
        DavNode *folder = server->files(QStringLiteral("alice"))->find(QStringLiteral("enc"));
        for (auto action : {SetEncryptionFlagApiJob::Set, SetEncryptionFlagApiJob::Clear}) {
            auto *job = new SetEncryptionFlagApiJob(account, folderId, action);
            QSignalSpy success(job, &SetEncryptionFlagApiJob::success);
            job->start();
            QVERIFY(success.wait());
            QCOMPARE(folder->encrypted, action == SetEncryptionFlagApiJob::Set);
        }
    }

    void lockKeepsTheTokenEncryptedInTheJournal()
    {
        MessageCapture log;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
        QSignalSpy success(job, &LockEncryptFolderApiJob::success);
        job->start();
        QVERIFY(success.wait());
        const QByteArray token = success.first().at(1).toByteArray();
        QCOMPARE(server->e2eApi().heldLocks().value(folderId), token);
        const QByteArray stored = journal->e2EeLockedFolder(folderId);
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains(token));
        QCOMPARE(EncryptionHelper::decryptStringAsymmetric(katPrivateKey(), stored), token);

        // an answered unlock removes the row
        auto *unlock = new UnlockEncryptFolderApiJob(account, folderId, token, journal.get());
        QSignalSpy unlocked(unlock, &UnlockEncryptFolderApiJob::success);
        unlock->start();
        QVERIFY(unlocked.wait());
        QVERIFY(journal->e2EeLockedFolder(folderId).isEmpty());
        QVERIFY(server->e2eApi().heldLocks().isEmpty());
        QLoggingCategory::setFilterRules(QString());
        // the token unlocks the folder for anybody: never logged
        QVERIFY(!log.lines().isEmpty());
        QVERIFY(!log.contains(QString::fromLatin1(token)));
    }

    void tokenOfAMetadataUpdateIsNeverLogged_data()
    {
        QTest::addColumn<int>("updateStatus"); // 0: the server's own answer
        QTest::newRow("stored") << 0;
        QTest::newRow("refused") << 403;
    }

    // The metadata update carries the lock token in its URL. Over HTTP the
    // access manager, its cookie jar and the HTTP log all see that URL, and
    // a refused update quotes it in the error text; the token stays out of
    // every log line at every level.
    void tokenOfAMetadataUpdateIsNeverLogged()
    {
        QFETCH(int, updateStatus);
        HttpFrontEnd front(server.get());
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        auto httpAccount = Account::create();
        httpAccount->setUrl(front.url());
        httpAccount->setDavUser(QStringLiteral("alice"));
        httpAccount->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        httpAccount->setServerVersion(server->version());
        httpAccount->setCapabilities(capabilitiesOf(*server));
        server->e2eApi().setMetadata(folderId, "{}");
        if (updateStatus != 0)
            addFault(QStringLiteral("PUT ^%1meta-data/ status=%2").arg(e2ePath).arg(updateStatus));

        MessageCapture log;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nsync.httplogger.info=true"));
        QByteArray token;
        {
            auto *lock = new LockEncryptFolderApiJob(httpAccount, folderId, nullptr, QSslKey());
            QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
            lock->start();
            QVERIFY(locked.wait());
            token = locked.first().at(1).toByteArray();
        }
        QVERIFY(!token.isEmpty());
        // A cookie makes the jar look at the URL when it answers.
        httpAccount->networkAccessManager()->cookieJar()->setCookiesFromUrl(
            { QNetworkCookie("session", "s") }, front.url());
        auto *update = new UpdateMetadataApiJob(httpAccount, folderId, "meta+data/=", token);
        QSignalSpy updated(update, &UpdateMetadataApiJob::success);
        QSignalSpy failed(update, &UpdateMetadataApiJob::error);
        update->start();
        QTRY_VERIFY(!updated.isEmpty() || !failed.isEmpty());
        QCOMPARE(updated.isEmpty(), updateStatus != 0);
        QLoggingCategory::setFilterRules(QString());

        const LoggedRequest sent = lastE2eRequest();
        QCOMPARE(sent.method, QByteArray("PUT"));
        QVERIFY(sent.query.contains("e2e-token="));
        QVERIFY(log.contains(QStringLiteral("meta-data/%1").arg(QString::fromLatin1(folderId))));
        QVERIFY(log.contains(QStringLiteral("redacted")));
        QVERIFY2(!log.contains(QString::fromLatin1(token)), "the lock token reached the log");
        QVERIFY(!log.contains(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(token)))));
    }

    void lockWithoutPublicKeyStoresNothing()
    {
        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), QSslKey());
        QSignalSpy success(job, &LockEncryptFolderApiJob::success);
        job->start();
        QVERIFY(success.wait());
        QVERIFY(!success.first().at(1).toByteArray().isEmpty());
        QVERIFY(journal->e2EeLockedFolders().isEmpty());
    }

    void lockedByAnotherTokenIsRefused()
    {
        QVERIFY(!lockOnServer().isEmpty());
        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
        QSignalSpy error(job, &LockEncryptFolderApiJob::error);
        job->start();
        QVERIFY(error.wait());
        QCOMPARE(error.first().at(1).toInt(), 403);
        QVERIFY(journal->e2EeLockedFolders().isEmpty());
    }

    void storedLockIsReleasedBeforeLocking()
    {
        const QByteArray oldToken = lockOnServer();
        journal->setE2EeLockedFolder(folderId, EncryptionHelper::encryptStringAsymmetric(katPublicKey(), oldToken));
        server->clearRequestLog();

        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
        QSignalSpy success(job, &LockEncryptFolderApiJob::success);
        job->start();
        QVERIFY(success.wait());
        const auto requests = e2eRequests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).method, QByteArray("DELETE"));
        // the server releases a lock only for its own token
        QCOMPARE(requests.at(0).status, 200);
        QCOMPARE(requests.at(1).method, QByteArray("POST"));
        const QByteArray newToken = success.first().at(1).toByteArray();
        QVERIFY(newToken != oldToken);
        QCOMPARE(server->e2eApi().heldLocks().value(folderId), newToken);
        QCOMPARE(EncryptionHelper::decryptStringAsymmetric(katPrivateKey(), journal->e2EeLockedFolder(folderId)),
            newToken);
    }

    void refusedUnlockStillRemovesTheRow_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("423") << 423;
    }

    void refusedUnlockStillRemovesTheRow()
    {
        QFETCH(int, status);
        journal->setE2EeLockedFolder(folderId, "stored");
        addFault(QStringLiteral("DELETE ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/ status=%1").arg(status));
        auto *job = new UnlockEncryptFolderApiJob(account, folderId, "tok", journal.get());
        QStringList order;
        connect(job, &UnlockEncryptFolderApiJob::done, this, [&] { order << QStringLiteral("done"); });
        connect(job, &UnlockEncryptFolderApiJob::error, this, [&](const QByteArray &, int code, const QString &) {
            order << QStringLiteral("error %1").arg(code);
        });
        connect(job, &UnlockEncryptFolderApiJob::success, this, [&] { order << QStringLiteral("success"); });
        job->start();
        QTRY_COMPARE(order, (QStringList{QStringLiteral("done"), QStringLiteral("error %1").arg(status)}));
        QVERIFY(journal->e2EeLockedFolder(folderId).isEmpty());
    }

    // A server that never answers the release: a few spaced attempts, then
    // the lock fails and the row stays for the next run.
    void unansweredReleaseGivesUp()
    {
        journal->setE2EeLockedFolder(folderId, EncryptionHelper::encryptStringAsymmetric(katPublicKey(), "old"));
        addFault(QStringLiteral("DELETE ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/ drop=0"));
        // Dropped requests never reach the server's log: count what was sent.
        int deletes = 0;
        int posts = 0;
        connect(account->networkAccessManager(), &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
            deletes += reply->operation() == QNetworkAccessManager::DeleteOperation;
            posts += reply->operation() == QNetworkAccessManager::PostOperation;
        });
        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
        QSignalSpy error(job, &LockEncryptFolderApiJob::error);
        QSignalSpy success(job, &LockEncryptFolderApiJob::success);
        job->start();
        QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 20000);
        QCOMPARE(error.first().at(1).toInt(), 0);
        QVERIFY(success.isEmpty());
        QCOMPARE(deletes, LockEncryptFolderApiJob::maxUnansweredUnlocks);
        QCOMPARE(posts, 0);
        QVERIFY(!journal->e2EeLockedFolder(folderId).isEmpty());
    }

    void unusableFileIdsAreNeverSent_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("dot dot") << QByteArray("..");
        QTest::newRow("path") << QByteArray("12/../../private-key");
    }

    void unusableFileIdsAreNeverSent()
    {
        QFETCH(QByteArray, fileId);
        folderId = fileId;
        auto *job = new LockEncryptFolderApiJob(account, folderId, journal.get(), katPublicKey());
        QSignalSpy error(job, &LockEncryptFolderApiJob::error);
        job->start();
        QVERIFY(error.wait());
        QVERIFY(e2eRequests().isEmpty());
    }

    // A row that an interrupted run left behind: the next run releases the
    // lock on the server and the row goes.
    void runReleasesLocksLeftInTheJournal()
    {
        SyncFixture f;
        DavNode *folder = f.remote().mkpath(QStringLiteral("enc"));
        const QByteArray id = QByteArray::number(folder->id);
        f.account->e2e()->_privateKey = katPrivateKey();
        f.account->e2e()->_publicKey = katPublicKey();
        {
            auto *job = new LockEncryptFolderApiJob(f.account, id, f.journal.get(), katPublicKey());
            QSignalSpy success(job, &LockEncryptFolderApiJob::success);
            job->start();
            QVERIFY(success.wait());
        }
        QCOMPARE(f.server->e2eApi().heldLocks().size(), 1);
        QCOMPARE(f.journal->e2EeLockedFolders().size(), 1);

        QVERIFY(f.sync());
        QTRY_VERIFY(f.server->e2eApi().heldLocks().isEmpty());
        QTRY_VERIFY(f.journal->e2EeLockedFolders().isEmpty());
    }

    // A job that locked and unlocked a folder may live on; a lock that a run
    // leaves on that folder later is still released by the next run.
    void lockLeftAfterAnUnlockIsReleasedWhileItsFormerHolderLives()
    {
        SyncFixture f;
        DavNode *folder = f.remote().mkpath(QStringLiteral("enc"));
        const QByteArray id = QByteArray::number(folder->id);
        f.account->e2e()->_privateKey = katPrivateKey();
        f.account->e2e()->_publicKey = katPublicKey();
        QObject formerHolder;
        QByteArray token;
        {
            auto *job = new LockEncryptFolderApiJob(f.account, id, f.journal.get(), katPublicKey(), &formerHolder);
            QSignalSpy success(job, &LockEncryptFolderApiJob::success);
            job->start();
            QVERIFY(success.wait());
            token = success.first().at(1).toByteArray();
        }
        {
            auto *job = new UnlockEncryptFolderApiJob(f.account, id, token, f.journal.get());
            QSignalSpy success(job, &UnlockEncryptFolderApiJob::success);
            job->start();
            QVERIFY(success.wait());
        }
        QVERIFY(f.server->e2eApi().heldLocks().isEmpty());
        // A run that was interrupted under its lock.
        {
            auto *job = new LockEncryptFolderApiJob(f.account, id, f.journal.get(), katPublicKey());
            QSignalSpy success(job, &LockEncryptFolderApiJob::success);
            job->start();
            QVERIFY(success.wait());
        }
        QCOMPARE(f.server->e2eApi().heldLocks().size(), 1);

        QVERIFY(f.sync());
        QTRY_VERIFY(f.server->e2eApi().heldLocks().isEmpty());
        QTRY_VERIFY(f.journal->e2EeLockedFolders().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestClientSideEncryptionJobs)
#include "testclientsideencryptionjobs.moc"
