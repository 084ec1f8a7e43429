/*
 * Sends GET and PROPFIND requests to a local test server and checks that replies with a connection
 * of their own behave like those of Qt's regular HTTP stack. A request asks for the direct way by
 * carrying the expected body size as an attribute, which request() sets, and a cast to
 * DirectGetReply shows which way was taken. init() builds server, front end and access manager but
 * does not start listening, since a test may first have to enable TLS. Fault rules make the server
 * misbehave, and the front end's count of accepted connections shows whether connections were
 * reused.
 */
#include <QtTest>
#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <utility>

#include "directconnectionpool.h"
#include "directgetreply.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "syncenginefixture.h"
#include "testfiles.h"
#include "testserver.h"

using namespace VYC;

// File downloads above the download job's read buffer leave the access
// manager's own HTTP stack and go on a connection of their own: a cut is
// seen at once there, and otherwise the caller sees no difference.
namespace {

const QString user = QStringLiteral("admin");
const QString password = QStringLiteral("secret");
// What the download job gives its replies.
constexpr qint64 readBuffer = 16 * 1024;

}

class TestDirectGet : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Built on a plain pointer to the server, so it is declared after it and destroyed before it.
    std::unique_ptr<HttpFrontEnd> frontEnd;
    // The wrong-password rows replace it before they send anything.
    std::unique_ptr<Test::HttpBasicAccessManager> manager;
    // Filled once for the whole run and only read after that.
    QByteArray content;

    // Scheme, host and port come from the front end, so a test calls listen() first or sets a port
    // of its own.
    QUrl davUrl(const QString &path) const
    {
        QUrl url = frontEnd->url();
        url.setPath(QStringLiteral("/remote.php/dav/files/") + user + QLatin1Char('/') + path);
        return url;
    }

    // The presence of the attribute chooses the direct way, not its value: with the default of -1
    // the reply is still a direct one.
    QNetworkRequest request(const QString &path, const QMap<QByteArray, QByteArray> &headers, bool direct,
        qint64 expected = -1) const
    {
        QNetworkRequest req(davUrl(path));
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            req.setRawHeader(it.key(), it.value());
        if (direct)
            req.setAttribute(DirectGetReply::ExpectedBodySizeAttribute, expected);
        return req;
    }

    // Reads the body as the download job does: a small read buffer, read
    // as it comes.
    static bool readWhole(QNetworkReply *reply, QByteArray *body, qint64 *largestBacklog = nullptr, int msec = 30000)
    {
        // Set before the event loop runs again, so the limit holds from the first data on.
        reply->setReadBufferSize(readBuffer);
        qint64 backlog = 0;
        auto drain = [&] {
            // Measured just before reading, when the unread amount is at its highest.
            backlog = qMax(backlog, reply->bytesAvailable());
            *body += reply->readAll();
        };
        QObject::connect(reply, &QIODevice::readyRead, reply, drain);
        // A reply that has already finished does not emit the signal again, and waiting for it
        // would run into the time-out. This happens when several replies run at once and are read
        // one after the other.
        if (!reply->isFinished()) {
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!finished.wait(msec))
                return false;
        }
        // Takes what came with the end of the answer and was not announced by a readyRead of its
        // own.
        drain();
        // Reached only when the reply finished; after a time-out the caller's value stays as it
        // was.
        if (largestBacklog)
            *largestBacklog = backlog;
        return true;
    }

    // The text gives a method, a pattern for the target and then the actions, as in "GET .*
    // chunked drop=70000". A rule that can't be parsed fails the test with the parser's message.
    void addFault(const QString &text)
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(text, &rule, &error), qPrintable(error));
        server->addFault(rule);
    }

    // One request sent the regular way and then on a connection of its
    // own, each answer read whole.
    struct BothWays
    {
        // Both replies belong to this struct, so they are released even when a failed check leaves
        // the test early.
        QNetworkReply *regular = nullptr;
        QNetworkReply *direct = nullptr;
        QByteArray regularBody;
        QByteArray directBody;
        // The most the direct reply held unread at a time.
        qint64 backlog = 0;
        // How often the access manager asked for credentials, counted for each way.
        int regularChallenged = 0;
        int directChallenged = 0;

        // Either pointer is still null when a check failed before that request was sent.
        ~BothWays()
        {
            if (regular)
                regular->deleteLater();
            if (direct)
                direct->deleteLater();
        }
    };

    // Sends with `send` both ways and checks that the caller sees the same
    // answer: status, error, credentials asked, body.
    void sendBothWays(const std::function<QNetworkReply *(bool direct)> &send, BothWays *both)
    {
        // One counter serves both ways, so the requests must run one after the other, with a reset
        // in between.
        int challenged = 0;
        auto counting = connect(manager.get(), &QNetworkAccessManager::authenticationRequired, this, [&] { ++challenged; });
        both->regular = send(false);
        // Without this check a regular request that went direct would be compared with its own
        // kind, and the test would prove nothing.
        QVERIFY(!qobject_cast<DirectGetReply *>(both->regular));
        QVERIFY(readWhole(both->regular, &both->regularBody));
        // Takes the count of the first request and sets it back to zero for the second.
        both->regularChallenged = std::exchange(challenged, 0);
        both->direct = send(true);
        QVERIFY(qobject_cast<DirectGetReply *>(both->direct));
        QVERIFY(readWhole(both->direct, &both->directBody, &both->backlog));
        both->directChallenged = challenged;
        // The handler refers to the local counter, which goes out of scope with this function.
        disconnect(counting);

        QCOMPARE(both->direct->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            both->regular->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        QCOMPARE(both->direct->error(), both->regular->error());
        // The credentials learn of a rejection through the access manager.
        QCOMPARE(both->directChallenged, both->regularChallenged);
        // The sizes go first because a mismatch there prints two numbers, which says more than the
        // plain failure of the comparison below.
        QCOMPARE(both->directBody.size(), both->regularBody.size());
        QVERIFY(both->directBody == both->regularBody);
        // The limit is 16384 + 131072 = 147456 bytes. A reply that ignored its read buffer could
        // pile up far more of the 3145805 bytes of the large file.
        if (both->direct->error() == QNetworkReply::NoError) {
            // The read buffer holds the socket back; what the end of the
            // connection leaves may come on top.
            QVERIFY2(both->backlog <= readBuffer + 128 * 1024, qPrintable(QString::number(both->backlog)));
        }
    }

private slots:
    void initTestCase()
    {
        // The size is 192 read buffers of 16384 bytes plus 77, so the body does not end on a
        // buffer boundary. The mixed content makes lost or swapped pieces show up in a comparison.
        content = TestFiles::pseudoRandom(3 * 1024 * 1024 + 77, 9);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(user, password));
        QVERIFY(server->files(user)->putFile(QStringLiteral("big.bin"), content, 1500000000));
        frontEnd = std::make_unique<HttpFrontEnd>(server.get());
        manager = std::make_unique<Test::HttpBasicAccessManager>(user, password);
    }

    void cleanup()
    {
        // Goes in reverse order of creation: the manager first, the server last, as the front end
        // was built on it.
        manager.reset();
        frontEnd.reset();
        server.reset();
    }

    void answersAsTheRegularStackWould_data()
    {
        // An empty fault means that no rule is added, and an empty range that no such header is
        // sent.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<bool>("wrongPassword");

        QTest::newRow("whole file") << QStringLiteral("big.bin") << QString() << QByteArray() << false;
        QTest::newRow("resumed with a range") << QStringLiteral("big.bin") << QString() << QByteArray("bytes=1000001-") << false;
        QTest::newRow("chunked") << QStringLiteral("big.bin") << QStringLiteral("GET .* chunked") << QByteArray() << false;
        QTest::newRow("chunked range") << QStringLiteral("big.bin") << QStringLiteral("GET .* chunked") << QByteArray("bytes=20000-")
                                       << false;
        QTest::newRow("not found 404") << QStringLiteral("nothing.bin") << QString() << QByteArray() << false;
        QTest::newRow("unavailable 503") << QStringLiteral("big.bin") << QStringLiteral("GET .* status=503") << QByteArray() << false;
        QTest::newRow("wrong password 401") << QStringLiteral("big.bin") << QString() << QByteArray() << true;
    }

    void answersAsTheRegularStackWould()
    {
        QFETCH(QString, path);
        QFETCH(QString, fault);
        QFETCH(QByteArray, range);
        QFETCH(bool, wrongPassword);
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        if (!fault.isEmpty())
            addFault(fault);
        // Must come before sendBothWays(), which attaches its counter to the manager that is
        // current at that time.
        if (wrongPassword)
            manager = std::make_unique<Test::HttpBasicAccessManager>(user, QStringLiteral("wrong"));
        QMap<QByteArray, QByteArray> headers;
        if (!range.isEmpty())
            headers.insert("Range", range);

        BothWays both;
        sendBothWays([&](bool direct) { return manager->get(request(path, headers, direct)); }, &both);
        if (QTest::currentTestFailed())
            return;
        // Fixes the number for the regular way; sendBothWays() has already checked that the direct
        // way gives the same.
        QCOMPARE(both.regularChallenged, wrongPassword ? 1 : 0);
        // Leaves the texts to the 404 and 503 rows. For a rejected password only the error code is
        // compared.
        if (both.regular->error() != QNetworkReply::NoError
            && both.regular->error() != QNetworkReply::AuthenticationRequiredError)
            QCOMPARE(both.direct->errorString(), both.regular->errorString());
        // A header that neither answer has reads as empty on both sides and passes, as
        // Content-Range does for a request without a range.
        for (const QByteArray &name : { QByteArray("ETag"), QByteArray("Content-Range"), QByteArray("Last-Modified") })
            QCOMPARE(both.direct->rawHeader(name), both.regular->rawHeader(name));
        QCOMPARE(both.direct->header(QNetworkRequest::ContentLengthHeader),
            both.regular->header(QNetworkRequest::ContentLengthHeader));
        // The offset is cut out of the header itself: from "bytes=1000001-" mid(6) leaves
        // "1000001-" and chopped(1) leaves "1000001", so the body must equal the content from byte
        // 1000001 on.
        if (both.direct->error() == QNetworkReply::NoError)
            QCOMPARE(both.directBody, content.mid(range.isEmpty() ? 0 : range.mid(6).chopped(1).toInt()));
    }

    // A folder listing goes the same way, its PROPFIND body sent after the
    // headers; a listing sent in chunks is held back by the read buffer as
    // a download is.
    void listingAnswersAsTheRegularStackWould_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("wrongPassword");

        QTest::newRow("listing") << QStringLiteral("Docs") << QString() << false;
        QTest::newRow("chunked listing") << QStringLiteral("Docs") << QStringLiteral("PROPFIND .* chunked") << false;
        QTest::newRow("not found 404") << QStringLiteral("Nothing") << QString() << false;
        QTest::newRow("wrong password 401") << QStringLiteral("Docs") << QString() << true;
    }

    void listingAnswersAsTheRegularStackWould()
    {
        QFETCH(QString, path);
        QFETCH(QString, fault);
        QFETCH(bool, wrongPassword);
        // Enough entries for a listing of many reads.
        for (int i = 0; i < 2000; ++i)
            QVERIFY(server->files(user)->putFile(QStringLiteral("Docs/entry-%1-with-a-longer-name.txt").arg(i), "x"));
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        if (!fault.isEmpty())
            addFault(fault);
        if (wrongPassword)
            manager = std::make_unique<Test::HttpBasicAccessManager>(user, QStringLiteral("wrong"));
        const QByteArray body = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/>"
                                "<d:resourcetype/><d:getlastmodified/></d:prop></d:propfind>";
        // Called once for each way. Each call needs a new buffer, since the first request reads
        // its own to the end. The manager as parent keeps the buffer alive while the request is
        // being sent.
        auto send = [&](bool direct) {
            QNetworkRequest req = request(path, { { "Depth", "1" } }, direct);
            req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/xml; charset=utf-8"));
            auto *buffer = new QBuffer(manager.get());
            buffer->setData(body);
            buffer->open(QIODevice::ReadOnly);
            return manager->sendCustomRequest(req, "PROPFIND", buffer);
        };

        BothWays both;
        sendBothWays(send, &both);
        if (QTest::currentTestFailed())
            return;
        // A listing has no operation constant of its own in Qt, so it must report the same general
        // one as a regular reply to sendCustomRequest().
        QCOMPARE(both.direct->operation(), QNetworkAccessManager::CustomOperation);
        QCOMPARE(both.directChallenged, wrongPassword ? 1 : 0);
        QCOMPARE(both.direct->header(QNetworkRequest::ContentTypeHeader),
            both.regular->header(QNetworkRequest::ContentTypeHeader));
        if (both.direct->error() == QNetworkReply::NoError) {
            // 207 is the Multi-Status answer of WebDAV, the success code of a PROPFIND.
            QCOMPARE(both.direct->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
            QVERIFY(both.directBody.contains("entry-1999-with-a-longer-name.txt"));
            // More than 8 * 16384 = 131072 bytes, so the listing can't have fitted into a few read
            // buffers.
            QVERIFY2(both.directBody.size() > 8 * readBuffer, qPrintable(QString::number(both.directBody.size())));
        }
        // The server read the same request both times.
        const auto log = server->requestLog();
        // Guards the two accesses below, which count back from the end of the log.
        QVERIFY(log.size() >= 2);
        // The direct request was sent second, so its entry is the last one.
        const LoggedRequest &last = log.at(log.size() - 1);
        const LoggedRequest &before = log.at(log.size() - 2);
        QCOMPARE(last.method, QByteArray("PROPFIND"));
        QCOMPARE(last.method, before.method);
        QCOMPARE(last.target, before.target);
        // Compared with the constant as well: two bodies that are cut in the same way would still
        // equal each other.
        QCOMPARE(last.body, body);
        QCOMPARE(last.body, before.body);
        QCOMPARE(last.header("Depth"), QByteArray("1"));
    }

    // The server closes the connection before the end of the body.
    void cutBodyFailsAtOnce_data()
    {
        // The cuts lie at different points of the read buffer: 16384 bytes fill it exactly once,
        // 70000 more than four times, and 2000000 are nearly two thirds of the file.
        QTest::addColumn<QString>("fault");
        QTest::newRow("chunked, after 1 byte") << QStringLiteral("GET .* chunked drop=1");
        QTest::newRow("chunked, after 16384 bytes") << QStringLiteral("GET .* chunked drop=16384");
        QTest::newRow("chunked, after 70000 bytes") << QStringLiteral("GET .* chunked drop=70000");
        QTest::newRow("chunked, after 2 MB") << QStringLiteral("GET .* chunked drop=2000000");
        QTest::newRow("with length, after 70000 bytes") << QStringLiteral("GET .* drop=70000");
        // Nothing of the answer arrives here. The body stays empty, which also counts as a start
        // of the content below.
        QTest::newRow("before the answer") << QStringLiteral("GET .* drop=0");
    }

    void cutBodyFailsAtOnce()
    {
        QFETCH(QString, fault);
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        addFault(fault);
        // The true size is announced, although the answer will fall short of it.
        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, true, content.size()));
        QVERIFY(qobject_cast<DirectGetReply *>(reply));
        QByteArray body;
        // Far below the network time-out.
        QVERIFY2(readWhole(reply, &body, nullptr, 10000), "the cut was not noticed");
        // The same error is expected in each row, whether the answer came with a length, in chunks
        // or not at all.
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
        QVERIFY(body.size() < content.size());
        // The bytes that did arrive are handed over unchanged and in order; the cut only ends
        // them.
        QVERIFY(content.startsWith(body));
        reply->deleteLater();
    }

    void redirectIsReportedNotFollowed()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        // Had the redirect been followed, the status seen by the caller could not be the 307
        // checked below.
        addFault(QStringLiteral("GET .* status=307 header=Location:http://127.0.0.1:1/elsewhere"));
        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, true));
        QVERIFY(qobject_cast<DirectGetReply *>(reply));
        QByteArray body;
        QVERIFY(readWhole(reply, &body));
        // A redirect counts as a complete answer, not as a failure; the caller finds the target in
        // the attribute.
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 307);
        QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere")));
        reply->deleteLater();
    }

    void abortEndsAtOnce()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        addFault(QStringLiteral("GET .* stall"));
        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, true));
        QVERIFY(qobject_cast<DirectGetReply *>(reply));
        // Must exist before the abort. No event loop runs between abort() and the count, so the
        // signal has to come from within the call, and exactly once.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        reply->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        reply->deleteLater();
    }

    // What had arrived but was not read is gone once the reply is aborted,
    // as with the regular stack: a caller that reads after an abort (a
    // listing refused as too large) finds nothing.
    void abortedAnswerHoldsNothing_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::newRow("regular") << false;
        QTest::newRow("direct") << true;
    }

    void abortedAnswerHoldsNothing()
    {
        QFETCH(bool, direct);
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, direct));
        QCOMPARE(bool(qobject_cast<DirectGetReply *>(reply)), direct);
        // Well below the 3145805 bytes of the file, so the buffer limit holds the download back
        // and the abort comes in the middle of it.
        reply->setReadBufferSize(1024 * 1024);
        // Nothing is read while waiting. At least 524288 bytes are then waiting in the reply, so
        // the zero after the abort means they were dropped.
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() >= 512 * 1024, 30000);
        reply->abort();
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(reply->bytesAvailable(), qint64(0));
        QVERIFY(reply->readAll().isEmpty());
        reply->deleteLater();
    }

    // The certificate check of the regular stack (where the account asks the
    // user) also decides for these downloads.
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
        // Comes before listen(), so the front end already speaks TLS when it takes its first
        // connection.
        QVERIFY2(frontEnd->enableTls(&error), qPrintable(error));
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        int asked = 0;
        connect(manager.get(), &QNetworkAccessManager::sslErrors, this, [&](QNetworkReply *reply, const QList<QSslError> &errors) {
            ++asked;
            // The errors have to be ignored within this handler, because the handshake goes on or
            // fails once it returns. Only the front end's own certificate is accepted.
            if (accept && !errors.isEmpty() && errors.first().certificate() == frontEnd->certificate())
                reply->ignoreSslErrors(errors);
        });

        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, true));
        QVERIFY(qobject_cast<DirectGetReply *>(reply));
        QByteArray body;
        QVERIFY(readWhole(reply, &body));
        // Exactly one question, whichever answer is given: a connection that is tried in two ways
        // must not ask the user twice.
        QCOMPARE(asked, 1);
        if (accept) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            QVERIFY(body == content);
        } else {
            // Refusing means doing nothing in the handler. The handshake then fails, and no byte
            // of the body may reach the caller.
            QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
            QVERIFY(body.isEmpty());
        }
        reply->deleteLater();
    }

    void trustedCertificateStaysDirect()
    {
        QString error;
        QVERIFY2(frontEnd->enableTls(&error), qPrintable(error));
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        // The cut shows which way was taken: a direct connection notices it at once, well within
        // the 10 seconds allowed below.
        addFault(QStringLiteral("GET .* chunked drop=70000"));
        int asked = 0;
        connect(manager.get(), &QNetworkAccessManager::sslErrors, this, [&] { ++asked; });

        QNetworkRequest req = request(QStringLiteral("big.bin"), {}, true);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // With this certificate as the only authority, the check passes without a question. It is
        // set on the request, so it must be there before get().
        config.setCaCertificates({ frontEnd->certificate() });
        req.setSslConfiguration(config);
        QNetworkReply *reply = manager->get(req);
        QByteArray body;
        QVERIFY2(readWhole(reply, &body, nullptr, 10000), "the cut was not noticed");
        QCOMPARE(asked, 0);
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
        QVERIFY(content.startsWith(body));
        reply->deleteLater();
    }

    // Small downloads one after the other, whatever their answers, share one
    // connection; what the connection carried before never leaks into the
    // next answer.
    void keptConnectionCarriesTheNextDownloads_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    void keptConnectionCarriesTheNextDownloads()
    {
        QFETCH(bool, tls);
        QString error;
        if (tls)
            QVERIFY2(frontEnd->enableTls(&error), qPrintable(error));
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        const QByteArray small = content.left(4096);
        QVERIFY(server->files(user)->putFile(QStringLiteral("small.bin"), small, 1500000000));
        // The pattern names one file, so the other downloads of this test keep a length.
        addFault(QStringLiteral("GET .*chunked\\.bin chunked"));
        QVERIFY(server->files(user)->putFile(QStringLiteral("chunked.bin"), small, 1500000000));

        // What one download must give. The body is compared only where no error is expected.
        struct Step
        {
            QString path;
            QNetworkReply::NetworkError error;
            QByteArray body;
        };
        // The order matters: a missing file, a chunked answer and a large body come between the
        // small ones, so anything left unread on the connection would spoil the download after it.
        const QVector<Step> steps = { { QStringLiteral("small.bin"), QNetworkReply::NoError, small },
            { QStringLiteral("nothing.bin"), QNetworkReply::ContentNotFoundError, QByteArray() },
            { QStringLiteral("chunked.bin"), QNetworkReply::NoError, small },
            { QStringLiteral("big.bin"), QNetworkReply::NoError, content },
            { QStringLiteral("small.bin"), QNetworkReply::NoError, small } };
        for (const Step &step : steps) {
            QNetworkRequest req = request(step.path, {}, true, step.body.size());
            if (tls) {
                QSslConfiguration config = QSslConfiguration::defaultConfiguration();
                config.setCaCertificates({ frontEnd->certificate() });
                req.setSslConfiguration(config);
            }
            QNetworkReply *reply = manager->get(req);
            QVERIFY(qobject_cast<DirectGetReply *>(reply));
            QByteArray body;
            // Each answer is read to its end before the next request starts; two running at once
            // would need a second connection.
            QVERIFY(readWhole(reply, &body));
            QCOMPARE(reply->error(), step.error);
            if (step.error == QNetworkReply::NoError)
                QVERIFY(body == step.body);
            reply->deleteLater();
        }
        // Five downloads, one of them a 404, over a single connection.
        QCOMPARE(frontEnd->acceptedConnections(), 1);
    }

    // Downloads at the same time each have a connection; of those, the pool
    // keeps a bounded number for the next ones.
    void keptConnectionsAreBounded()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        const QByteArray small = content.left(4096);
        QVERIFY(server->files(user)->putFile(QStringLiteral("small.bin"), small, 1500000000));
        // Two more than the pool keeps, so that some connections have to be given up after each
        // round.
        const int parallel = DirectConnectionPool::maxIdlePerServer + 2;
        for (int round = 0; round < 2; ++round) {
            QVector<QNetworkReply *> replies;
            // All are sent before the first is waited for, so none can take over the connection of
            // another.
            for (int i = 0; i < parallel; ++i)
                replies.append(manager->get(request(QStringLiteral("small.bin"), {}, true, small.size())));
            for (QNetworkReply *reply : qAsConst(replies)) {
                QByteArray body;
                QVERIFY(readWhole(reply, &body));
                QCOMPARE(reply->error(), QNetworkReply::NoError);
                QVERIFY(body == small);
                reply->deleteLater();
            }
        }
        // The first round opens a connection for each download. The second reuses those that were
        // kept and opens two more. With a limit of 4 that would be 6 + 2 = 8.
        QCOMPARE(frontEnd->acceptedConnections(), parallel + 2);
    }

    // The server closed the kept connection before the next request could
    // tell: the request goes again on a new connection, unnoticed by the
    // caller.
    void closedKeptConnectionIsReplaced()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        const QByteArray small = content.left(4096);
        QVERIFY(server->files(user)->putFile(QStringLiteral("small.bin"), small, 1500000000));
        for (int i = 0; i < 2; ++i) {
            // The second time round, no event loop has run since the drop, so the client can't
            // know yet that its kept connection is gone.
            QNetworkReply *reply = manager->get(request(QStringLiteral("small.bin"), {}, true, small.size()));
            QByteArray body;
            QVERIFY(readWhole(reply, &body));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QVERIFY(body == small);
            reply->deleteLater();
            // Closed while idle, and the next request is already on its way.
            frontEnd->dropConnections();
        }
        // The first connection served one download and was dropped; the repeated request opened
        // the second.
        QCOMPARE(frontEnd->acceptedConnections(), 2);
    }

    // An answer that ends with the connection, or a connection the server
    // says it closes, is not used again.
    void closingAnswerIsNotKept()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        // The header alone must keep the connection from being reused, although the answer itself
        // is complete.
        addFault(QStringLiteral("GET .* status=200 body=hello header=Connection:close"));
        for (int i = 0; i < 2; ++i) {
            // 3145805 bytes are announced but only 5 arrive, and that is no error: the announced
            // size does not decide whether an answer is complete.
            QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, true, content.size()));
            QByteArray body;
            QVERIFY(readWhole(reply, &body));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(body, QByteArray("hello"));
            reply->deleteLater();
        }
        QCOMPARE(frontEnd->acceptedConnections(), 2);
    }

    // A server's answer head as it comes on the wire, ahead of a body of
    // "hello": read as the regular stack reads it, or refused as malformed.
    void answerHeadIsReadOrRefused_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("etag");

        // Held as plain numbers, the type of the "error" column.
        const int ok = QNetworkReply::NoError;
        const int malformed = QNetworkReply::ProtocolFailure;
        // read
        QTest::newRow("spaces around a value") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag:   \"a b\"  \r\n") << ok << 200
                                               << QByteArray("\"a b\"");
        // A 204 answer has no body by definition. The server still sends "hello" after it, and
        // those bytes must not be delivered.
        QTest::newRow("no header at all") << QByteArray("HTTP/1.1 204 No Content\r\n") << ok << 204 << QByteArray();
        // Header names are compared without regard to case, so "ETag" and "etag" are one header
        // and their values are joined in order with a comma.
        QTest::newRow("repeated header") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: a\r\netag: b\r\n") << ok << 200
                                         << QByteArray("a, b");
        // refused
        QTest::newRow("line without a colon") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nno colon here\r\n") << malformed << 0
                                              << QByteArray();
        QTest::newRow("empty name") << QByteArray("HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 5\r\n") << malformed << 0 << QByteArray();
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n") << malformed << 0 << QByteArray();
        QTest::newRow("not HTTP/1") << QByteArray("HTTP/2.0 200 OK\r\nContent-Length: 5\r\n") << malformed << 0 << QByteArray();
        // The word stands where the code should be. Refused answers leave the status attribute
        // unset, which reads as 0.
        QTest::newRow("no status code") << QByteArray("HTTP/1.1 OK\r\nContent-Length: 5\r\n") << malformed << 0 << QByteArray();
    }

    void answerHeadIsReadOrRefused()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QByteArray, etag);
        // A bare socket server, so that the head goes out exactly as the row gives it, malformed
        // parts included.
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost));
        // Answers the first request in full, then closes.
        connect(&raw, &QTcpServer::newConnection, &raw, [&raw, head] {
            QTcpSocket *socket = raw.nextPendingConnection();
            // Shared with the handler below, which outlives this one. The request may arrive in
            // several pieces, so they are collected here.
            auto request = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, request, head] {
                *request += socket->readAll();
                // The blank line ends the request head, and a GET has nothing after it.
                if (request->contains("\r\n\r\n")) {
                    // The rows end with the line break of their last header, so one more makes the
                    // blank line that ends the head.
                    socket->write(head + "\r\nhello");
                    // Closes only after the pending bytes have been written.
                    socket->disconnectFromHost();
                }
            });
        });
        QUrl url = davUrl(QStringLiteral("a.bin"));
        // Only the port is replaced; the request goes to the bare server instead of the front end.
        url.setPort(raw.serverPort());
        QNetworkRequest req(url);
        // The length of "hello".
        req.setAttribute(DirectGetReply::ExpectedBodySizeAttribute, 5);
        QNetworkReply *reply = manager->get(req);
        QVERIFY(qobject_cast<DirectGetReply *>(reply));
        QByteArray body;
        QVERIFY(readWhole(reply, &body));
        QCOMPARE(int(reply->error()), error);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        if (error == QNetworkReply::NoError) {
            QCOMPARE(reply->rawHeader("ETag"), etag);
            QCOMPARE(body, status == 204 ? QByteArray() : QByteArray("hello"));
        } else {
            // After a malformed head, what follows it must not be passed on as content.
            QVERIFY(body.isEmpty());
        }
        reply->deleteLater();
    }

    void unmarkedOrProxiedStayRegular()
    {
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        QNetworkReply *reply = manager->get(request(QStringLiteral("big.bin"), {}, false));
        QVERIFY(!qobject_cast<DirectGetReply *>(reply));
        // Only the type of the reply matters here, so the download is not waited for.
        reply->abort();
        reply->deleteLater();

        // The request below is marked for the direct way, and the proxy alone must rule it out.
        // canSend() is asked directly, so nothing is sent through the proxy.
        manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), frontEnd->port()));
        QVERIFY(!DirectGetReply::canSend(*manager, request(QStringLiteral("big.bin"), {}, true)));
    }
};

QTEST_GUILESS_MAIN(TestDirectGet)
#include "testdirectget.moc"
