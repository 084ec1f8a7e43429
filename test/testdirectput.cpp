/*
 * Sends ranges of a file by PUT to an in-process HTTP server and checks that an upload on its own
 * connection shows the caller the same status, headers, errors and progress as one through the
 * regular stack. QtTest calls init() and cleanup() around every data row, so each row gets a fresh
 * server, front end and access manager. A test calls listen() before it builds a URL, because the
 * address comes from the front end, and turns TLS on before that where it wants it. put() hands an
 * UploadDevice to the manager, and a cast to DirectPutReply tells which way was taken. Outcomes
 * are read from the reply and from the server's own file tree.
 */
#include <QtTest>

#include "directputreply.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "propagateupload.h"
#include "syncenginefixture.h"
#include "testfiles.h"
#include "testserver.h"

using namespace VYC;

// Large PUTs of a file range leave the access manager's own HTTP stack and go
// on a connection of their own; what the caller sees must not change.
namespace {

const QString user = QStringLiteral("admin");
const QString password = QStringLiteral("secret");

}

class TestDirectPut : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> frontEnd;
    std::unique_ptr<Test::HttpBasicAccessManager> manager;
    QTemporaryDir dir;
    QString filePath;
    QByteArray content;

    // Call it after listen(), as the tests here do: the host and port come from the running front
    // end. QUrl::setPath() takes the path as decoded text, so pass names as they are and not
    // percent-encoded.
    QUrl davUrl(const QString &path) const
    {
        QUrl url = frontEnd->url();
        url.setPath(QStringLiteral("/remote.php/dav/files/") + user + QLatin1Char('/') + path);
        return url;
    }

    // A PUT of [start, start + size) of the test file.
    QNetworkReply *put(const QString &path, qint64 start, qint64 size, const QMap<QByteArray, QByteArray> &headers = {})
    {
        auto *device = new UploadDevice(filePath, start, size, nullptr);
        if (!device->open(QIODevice::ReadOnly))
            return nullptr;
        QNetworkRequest request(davUrl(path));
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key(), it.value());
        QNetworkReply *reply = manager->put(request, device);
        // The access manager reads from the device until the reply has finished, so the device
        // must live as long as the reply. It is created without a parent because the reply does
        // not exist before put() returns.
        device->setParent(reply);
        return reply;
    }

    // The same request through the access manager's own stack.
    QNetworkReply *putRegular(const QString &path, const QByteArray &body, const QMap<QByteArray, QByteArray> &headers = {})
    {
        // The body is a byte array here, not an UploadDevice as in put(). With the same path, size
        // and headers, that is the difference that keeps this request on the regular stack.
        QNetworkRequest request(davUrl(path));
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key(), it.value());
        return manager->put(request, body);
    }

    // The state is checked before the spy is set up, because a reply that has already finished
    // emits no second signal and the wait would run for the full 30 seconds. Returns false on a
    // timeout.
    static bool waitFinished(QNetworkReply *reply, int msec = 30000)
    {
        if (!reply->isFinished()) {
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!finished.wait(msec))
                return false;
        }
        return reply->isFinished();
    }

    // The texts used here name a method and a path pattern, then what the server does, such as
    // status=503, stall or drop=0. A rule that does not parse marks the test as failed, but
    // QVERIFY2 returns from this helper and not from the test that called it.
    void addFault(const QString &text)
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(text, &rule, &error), qPrintable(error));
        server->addFault(rule);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        filePath = dir.filePath(QStringLiteral("big.bin"));
        // 6 MiB and 123 bytes, 6291579 in all, so the length is no round number of blocks. The
        // "whole file" row repeats this size and has to change along with it. The bytes stay in
        // memory to be compared with what the server stored.
        content = TestFiles::pseudoRandom(6 * 1024 * 1024 + 123, 5);
        TestFiles::makeFile(filePath, content);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(user, password));
        frontEnd = std::make_unique<HttpFrontEnd>(server.get());
        manager = std::make_unique<Test::HttpBasicAccessManager>(user, password);
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the manager may still have connections to the
        // front end, and the front end was given a plain pointer to the server.
        manager.reset();
        frontEnd.reset();
        server.reset();
    }

    void uploadsTheFileRange_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::newRow("whole file") << qint64(0) << qint64(6 * 1024 * 1024 + 123);
        // Starts at 1048581 and ends at 5242886, well inside the 6291579 bytes of the file, so a
        // wrong offset or reading on to the end of the file would show in the stored content.
        QTest::newRow("range inside") << qint64(1024 * 1024 + 5) << qint64(4 * 1024 * 1024 + 1);
    }

    void uploadsTheFileRange()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));

        QNetworkReply *reply = put(QStringLiteral("big.bin"), start, size);
        QVERIFY(reply);
        // Without this cast a silent fallback to the regular stack would let the test pass without
        // having tried the connection it is about.
        QVERIFY(qobject_cast<DirectPutReply *>(reply));
        QSignalSpy progress(reply, &QNetworkReply::uploadProgress);
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QVERIFY(!reply->rawHeader("ETag").isEmpty());
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toLongLong(), size);
        QCOMPARE(progress.last().at(1).toLongLong(), size);
        QCOMPARE(server->files(user)->readFile(QStringLiteral("big.bin")), content.mid(int(start), int(size)));

        // Every header the caller set reached the server.
        const auto log = server->requestLog();
        QCOMPARE(log.size(), 1);
        // put() was given no headers in this test, so this one was added further down, and it has
        // to survive the way over the separate connection.
        QVERIFY(!log.first().header("X-Request-ID").isEmpty());
        QCOMPARE(log.first().user, user);
        reply->deleteLater();
    }

    // Each row runs once through the access manager's own stack and once on
    // a connection of its own; the caller sees the same answer.
    void answersAsTheRegularStackWould_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("ifMatch");
        QTest::addColumn<bool>("wrongPassword");

        QTest::newRow("created") << QStringLiteral("a.bin") << QString() << QByteArray() << false;
        QTest::newRow("quota 507") << QStringLiteral("a.bin") << QStringLiteral("PUT .* status=507 header=VY-ErrorString:Quota_exceeded")
                                   << QByteArray() << false;
        QTest::newRow("missing parent 409") << QStringLiteral("no/such/a.bin") << QString() << QByteArray() << false;
        QTest::newRow("etag mismatch 412") << QStringLiteral("a.bin") << QString() << QByteArray("\"nope\"") << false;
        QTest::newRow("forbidden 403") << QStringLiteral("a.bin") << QStringLiteral("PUT .* status=403") << QByteArray() << false;
        QTest::newRow("unavailable 503") << QStringLiteral("a.bin") << QStringLiteral("PUT .* status=503") << QByteArray() << false;
        QTest::newRow("wrong password 401") << QStringLiteral("a.bin") << QString() << QByteArray() << true;
    }

    void answersAsTheRegularStackWould()
    {
        QFETCH(QString, path);
        QFETCH(QString, fault);
        QFETCH(QByteArray, ifMatch);
        QFETCH(bool, wrongPassword);
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        if (!fault.isEmpty())
            addFault(fault);
        // The manager is replaced before the signal is connected below, since a connection belongs
        // to one manager object and would go with the old one.
        if (wrongPassword)
            manager = std::make_unique<Test::HttpBasicAccessManager>(user, QStringLiteral("wrong"));
        QMap<QByteArray, QByteArray> headers;
        if (!ifMatch.isEmpty())
            headers.insert("If-Match", ifMatch);

        // The handler counts and offers no new password, so the 401 stands as the final answer.
        // With the wrong password the regular PUT brings the count to 1 and the direct one to 2;
        // in the other rows it stays 0.
        int challenged = 0;
        connect(manager.get(), &QNetworkAccessManager::authenticationRequired, this, [&] { ++challenged; });
        const qint64 size = 5 * 1024 * 1024;
        QNetworkReply *regular = putRegular(path, content.left(int(size)), headers);
        QVERIFY(waitFinished(regular));
        QCOMPARE(challenged, wrongPassword ? 1 : 0);
        QNetworkReply *direct = put(path, 0, size, headers);
        QVERIFY(qobject_cast<DirectPutReply *>(direct));
        QVERIFY(waitFinished(direct));
        // The credentials learn of a rejection through the access manager.
        QCOMPARE(challenged, wrongPassword ? 2 : 0);

        const int regularStatus = regular->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A second PUT of the same file replaces it.
        const int expectedStatus = regularStatus == 201 ? 204 : regularStatus;
        QCOMPARE(direct->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), expectedStatus);
        QCOMPARE(direct->error(), regular->error());
        // Just the presence of a reason phrase is compared. The wording may differ, as in the
        // "created" row, where one answer is a 201 and the other a 204.
        QCOMPARE(direct->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().isEmpty(),
            regular->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().isEmpty());
        // Error texts have to match for failures other than a rejected login. For a 401 the two
        // ways need to agree on the error code alone.
        if (regular->error() != QNetworkReply::NoError && regular->error() != QNetworkReply::AuthenticationRequiredError)
            QCOMPARE(direct->errorString(), regular->errorString());
        QCOMPARE(direct->rawHeader("VY-ErrorString"), regular->rawHeader("VY-ErrorString"));
        QCOMPARE(direct->readAll(), regular->readAll());
        regular->deleteLater();
        direct->deleteLater();
    }

    void redirectIsReportedNotFollowed()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        // The target is port 1 of this machine, where no server is expected. Following the
        // redirect would end in a connection error, so NoError together with status 307 shows that
        // it was not followed.
        addFault(QStringLiteral("PUT .* status=307 header=Location:http://127.0.0.1:1/elsewhere"));
        QNetworkReply *reply = put(QStringLiteral("a.bin"), 0, 5 * 1024 * 1024);
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 307);
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere")));
        reply->deleteLater();
    }

    void transportFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("abort");
        QTest::addColumn<int>("expected");
        QTest::newRow("server never answers, caller aborts") << QStringLiteral("PUT .* stall") << true << int(QNetworkReply::OperationCanceledError);
        QTest::newRow("server closes without answer") << QStringLiteral("PUT .* drop=0") << false << int(QNetworkReply::RemoteHostClosedError);
        QTest::newRow("nobody listens") << QString() << false << int(QNetworkReply::ConnectionRefusedError);
    }

    void transportFailures()
    {
        QFETCH(QString, fault);
        QFETCH(bool, abort);
        QFETCH(int, expected);
        QString error;
        if (!fault.isEmpty()) {
            QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
            addFault(fault);
        } else {
            // A port that was free a moment ago.
            QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
            const quint16 port = frontEnd->port();
            // Listening once gets a port from the system, and dropping the front end closes it
            // again. The second front end supplies the rest of the URL; if it was given the same
            // port, somebody would be listening there after all and the row is skipped.
            frontEnd.reset();
            frontEnd = std::make_unique<HttpFrontEnd>(server.get());
            QVERIFY(frontEnd->listen(0, &error));
            if (frontEnd->port() == port)
                QSKIP("the same port came back");
            QUrl url = frontEnd->url();
            url.setPort(port);
            // The path is written out because davUrl() would put in the port of the front end that
            // is listening now.
            QNetworkRequest request(QUrl(url.toString() + QStringLiteral("/remote.php/dav/files/admin/a.bin")));
            auto *device = new UploadDevice(filePath, 0, 5 * 1024 * 1024, nullptr);
            QVERIFY(device->open(QIODevice::ReadOnly));
            QNetworkReply *reply = manager->put(request, device);
            device->setParent(reply);
            QVERIFY(waitFinished(reply));
            QCOMPARE(int(reply->error()), expected);
            reply->deleteLater();
            return;
        }

        QNetworkReply *reply = put(QStringLiteral("a.bin"), 0, 5 * 1024 * 1024);
        QVERIFY(qobject_cast<DirectPutReply *>(reply));
        if (abort) {
            QSignalSpy progress(reply, &QNetworkReply::uploadProgress);
            // The abort waits until all 5242880 bytes are reported as sent. The request is then
            // complete and just the answer is missing, which is the state this row is about.
            QTRY_VERIFY(!progress.isEmpty() && progress.last().at(0).toLongLong() == 5 * 1024 * 1024);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            // The count is checked without returning to the event loop in between, so abort()
            // itself has to emit finished(), and once.
            reply->abort();
            QCOMPARE(finished.count(), 1);
        }
        QVERIFY(waitFinished(reply));
        QCOMPARE(int(reply->error()), expected);
        reply->deleteLater();
        // The reply may go while its connection is still being torn down.
        QTest::qWait(100);
    }

    void fileShorterThanPromisedStoresNothing()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        const QString shrinking = dir.filePath(QStringLiteral("shrinking.bin"));
        TestFiles::makeFile(shrinking, content);
        if (QTest::currentTestFailed())
            return;
        auto *device = new UploadDevice(shrinking, 0, content.size(), nullptr);
        QVERIFY(device->open(QIODevice::ReadOnly));
        // The file shrinks after the device was opened for all 6291579 bytes, so reading ends
        // 1048699 bytes before the promised length. Resizing before open() would test a different
        // case.
        QVERIFY(QFile::resize(shrinking, 5 * 1024 * 1024));
        QNetworkReply *reply = manager->put(QNetworkRequest(davUrl(QStringLiteral("short.bin"))), device);
        device->setParent(reply);
        QVERIFY(waitFinished(reply));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY2(reply->errorString().contains(QStringLiteral("shorter")), qPrintable(reply->errorString()));
        // Gives the server time to notice that the connection has ended before its tree is
        // searched for a partly received file.
        QTest::qWait(100);
        QVERIFY(!server->files(user)->find(QStringLiteral("short.bin")));
        reply->deleteLater();
    }

    // The certificate check of the regular stack (where the account asks the
    // user) also decides for these uploads.
    void untrustedCertificateGoesTheRegularWay_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }

    void untrustedCertificateGoesTheRegularWay()
    {
        QFETCH(bool, accept);
        QString error;
        QVERIFY2(frontEnd->enableTls(&error), qPrintable(error));
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        int asked = 0;
        connect(manager.get(), &QNetworkAccessManager::sslErrors, this, [&](QNetworkReply *reply, const QList<QSslError> &errors) {
            ++asked;
            // The errors are waived for the front end's own certificate and for no other. In the
            // "refused" row nothing is waived, and the handshake has to fail before a file is
            // stored.
            if (accept && !errors.isEmpty() && errors.first().certificate() == frontEnd->certificate())
                reply->ignoreSslErrors(errors);
        });

        QNetworkReply *reply = put(QStringLiteral("tls.bin"), 0, 5 * 1024 * 1024);
        QVERIFY(qobject_cast<DirectPutReply *>(reply));
        QVERIFY(waitFinished(reply));
        QCOMPARE(asked, 1);
        if (accept) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
            QCOMPARE(server->files(user)->readFile(QStringLiteral("tls.bin")), content.left(5 * 1024 * 1024));
        } else {
            QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
            QVERIFY(!server->files(user)->find(QStringLiteral("tls.bin")));
        }
        reply->deleteLater();
    }

    void trustedCertificateStaysDirect()
    {
        QString error;
        QVERIFY2(frontEnd->enableTls(&error), qPrintable(error));
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        int asked = 0;
        connect(manager.get(), &QNetworkAccessManager::sslErrors, this, [&] { ++asked; });

        auto *device = new UploadDevice(filePath, 0, 5 * 1024 * 1024, nullptr);
        QVERIFY(device->open(QIODevice::ReadOnly));
        QNetworkRequest request(davUrl(QStringLiteral("tls.bin")));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The server's certificate is made the one trusted authority for this request, so the
        // check passes without asking and sslErrors must stay silent. put() takes no TLS settings,
        // so the request is built by hand.
        config.setCaCertificates({ frontEnd->certificate() });
        request.setSslConfiguration(config);
        QNetworkReply *reply = manager->put(request, device);
        device->setParent(reply);
        QVERIFY(waitFinished(reply));
        QCOMPARE(asked, 0);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(server->files(user)->readFile(QStringLiteral("tls.bin")), content.left(5 * 1024 * 1024));
        reply->deleteLater();
    }

    void smallOrLimitedBodiesStayRegular()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        auto *small = new UploadDevice(filePath, 0, 1024, nullptr);
        QVERIFY(small->open(QIODevice::ReadOnly));
        QNetworkReply *reply = manager->put(QNetworkRequest(davUrl(QStringLiteral("small.bin"))), small);
        small->setParent(reply);
        QVERIFY(!qobject_cast<DirectPutReply *>(reply));
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply->deleteLater();

        manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), frontEnd->port()));
        auto *proxied = new UploadDevice(filePath, 0, 5 * 1024 * 1024, nullptr);
        QVERIFY(proxied->open(QIODevice::ReadOnly));
        // canSend() is asked directly, so no request has to go through the proxy. No reply takes
        // over this device, which is why the test deletes it itself.
        QVERIFY(!DirectPutReply::canSend(*manager, QNetworkRequest(davUrl(QStringLiteral("p.bin"))), proxied));
        delete proxied;
    }
};

// Starts a QCoreApplication, which gives the network code its event loop without needing a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestDirectPut)
#include "testdirectput.moc"
