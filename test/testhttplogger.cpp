#include <QtTest>

#include "httplogger.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QNetworkReply>

using namespace VYC;

namespace {

QStringList capturedLines;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType, const QMessageLogContext &context, const QString &msg)
{
    if (qstrcmp(context.category, "sync.httplogger") == 0)
        capturedLines.append(msg);
}

// A reply whose headers, status and body the test sets; it behaves like a
// finished network reply whose body has not been read yet.
class FakeReply : public QNetworkReply
{
    Q_OBJECT
public:
    FakeReply(const QNetworkRequest &request, QNetworkAccessManager::Operation op, QObject *parent = nullptr)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        open(QIODevice::ReadOnly);
    }

    void respond(int status, const QByteArray &contentType, const QByteArray &body,
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        if (!contentType.isEmpty())
            setRawHeader("Content-Type", contentType);
        for (const auto &h : headers)
            setRawHeader(h.first, h.second);
        _body = body;
        setFinished(true);
        emit finished();
    }

    void abort() override { }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _body.size() - _offset + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(_body.size()) - _offset);
        memcpy(data, _body.constData() + _offset, size_t(n));
        _offset += n;
        return n;
    }

private:
    QByteArray _body;
    qint64 _offset = 0;
};

QNetworkRequest makeRequest(const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkRequest request(QUrl(QStringLiteral("https://alice:secret@cloud.example.net/remote.php/dav/files/alice/a.txt")));
    request.setRawHeader("X-Request-ID", "req-1");
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    return request;
}

}

class TestHttpLogger : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        capturedLines.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
    }

    void cleanup()
    {
        qInstallMessageHandler(previousHandler);
        QLoggingCategory::setFilterRules(QString());
    }

    void nothingIsLoggedByDefault()
    {
        QLoggingCategory::setFilterRules(QString());
        FakeReply reply(makeRequest(), QNetworkAccessManager::GetOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.respond(200, "application/json", "{}");
        QVERIFY(capturedLines.isEmpty());
    }

    void verbs_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("custom");
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("head") << int(QNetworkAccessManager::HeadOperation) << QByteArray() << QByteArray("HEAD");
        QTest::newRow("get") << int(QNetworkAccessManager::GetOperation) << QByteArray() << QByteArray("GET");
        QTest::newRow("put") << int(QNetworkAccessManager::PutOperation) << QByteArray() << QByteArray("PUT");
        QTest::newRow("post") << int(QNetworkAccessManager::PostOperation) << QByteArray() << QByteArray("POST");
        QTest::newRow("delete") << int(QNetworkAccessManager::DeleteOperation) << QByteArray() << QByteArray("DELETE");
        QTest::newRow("custom") << int(QNetworkAccessManager::CustomOperation) << QByteArray("PROPFIND") << QByteArray("PROPFIND");
        QTest::newRow("custom without verb") << int(QNetworkAccessManager::CustomOperation) << QByteArray() << QByteArray();
        QTest::newRow("unknown") << int(QNetworkAccessManager::UnknownOperation) << QByteArray("X") << QByteArray();
    }

    void verbs()
    {
        QFETCH(int, operation);
        QFETCH(QByteArray, custom);
        QFETCH(QByteArray, verb);
        QNetworkRequest request;
        if (!custom.isEmpty())
            request.setAttribute(QNetworkRequest::CustomVerbAttribute, custom);
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::Operation(operation), request), verb);
    }

    void requestAndResponseLines()
    {
        FakeReply reply(makeRequest({ { "Depth", "1" } }), QNetworkAccessManager::GetOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        QCOMPARE(capturedLines.size(), 1);
        // The user-info part of the URL never reaches the log.
        QCOMPARE(capturedLines.at(0),
            QStringLiteral("req-1: Request: GET https://cloud.example.net/remote.php/dav/files/alice/a.txt "
                           "Header: { X-Request-ID: req-1, Depth: 1, } Data: []"));

        reply.respond(207, "application/json", "0123456789");
        QCOMPARE(capturedLines.size(), 2);
        QCOMPARE(capturedLines.at(1),
            QStringLiteral("req-1: Response: GET 207 https://cloud.example.net/remote.php/dav/files/alice/a.txt "
                           "Header: { Content-Type: application/json, } Data: [0123456789]"));
        // The body was peeked, not consumed.
        QCOMPARE(reply.readAll(), QByteArray("0123456789"));
    }

    void credentialHeadersAreRedacted_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("logged");
        QTest::newRow("bearer") << QByteArray("Authorization") << QByteArray("Bearer abc.def") << QStringLiteral("Authorization: Bearer [redacted], ");
        QTest::newRow("basic") << QByteArray("Authorization") << QByteArray("Basic YWxpY2U6c2VjcmV0") << QStringLiteral("Authorization: Basic [redacted], ");
        QTest::newRow("other scheme") << QByteArray("Authorization") << QByteArray("Digest digestsecret") << QStringLiteral("Authorization: Basic [redacted], ");
        QTest::newRow("lower case") << QByteArray("authorization") << QByteArray("Bearer lowertoken") << QStringLiteral("authorization: Bearer [redacted], ");
        QTest::newRow("proxy") << QByteArray("Proxy-Authorization") << QByteArray("Basic cHJveHk=") << QStringLiteral("Proxy-Authorization: Basic [redacted], ");
        QTest::newRow("cookie") << QByteArray("Cookie") << QByteArray("session=abc; other=def") << QStringLiteral("Cookie: [redacted], ");
        QTest::newRow("e2e token") << QByteArray("e2e-token") << QByteArray("tok123") << QStringLiteral("e2e-token: [redacted], ");
        QTest::newRow("plain header") << QByteArray("Depth") << QByteArray("0") << QStringLiteral("Depth: 0, ");
    }

    void credentialHeadersAreRedacted()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QString, logged);
        FakeReply reply(makeRequest({ { name, value } }), QNetworkAccessManager::GetOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        QCOMPARE(capturedLines.size(), 1);
        QVERIFY2(capturedLines.first().contains(logged), qPrintable(capturedLines.first()));
        if (name != "Depth")
            QVERIFY(!capturedLines.first().contains(QString::fromUtf8(value.mid(value.indexOf(' ') + 1))));
    }

    void setCookieOfAResponseIsRedacted()
    {
        FakeReply reply(makeRequest(), QNetworkAccessManager::GetOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.respond(200, "text/plain", "ok", { { "set-cookie", "skarvelin_session=xyz; path=/" } });
        QCOMPARE(capturedLines.size(), 2);
        QVERIFY(capturedLines.at(1).contains(QStringLiteral("set-cookie: [redacted], ")));
        QVERIFY(!capturedLines.at(1).contains(QStringLiteral("xyz")));
    }

    void bodies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("data");
        QTest::newRow("json") << QByteArray("application/json") << QByteArray("{\"a\":1}") << QStringLiteral("{\"a\":1}");
        QTest::newRow("json with charset") << QByteArray("application/json; charset=utf-8") << QByteArray("{}") << QStringLiteral("{}");
        QTest::newRow("jsonx is binary") << QByteArray("application/jsonx") << QByteArray("{}") << QStringLiteral("2 bytes of application/jsonx data");
        QTest::newRow("octet stream") << QByteArray("application/octet-stream") << QByteArray(2048, 'x') << QStringLiteral("2048 bytes of application/octet-stream data");
        QTest::newRow("empty") << QByteArray("text/plain") << QByteArray() << QString();
        // Secrets in bodies
        QTest::newRow("app password json") << QByteArray("application/json")
                                           << QByteArray("{\"ocs\":{\"data\":{\"apppassword\":\"s3cr3t\",\"n\":\"x\"}}}")
                                           << QStringLiteral("{\"ocs\":{\"data\":{\"apppassword\":\"[redacted]\",\"n\":\"x\"}}}");
        QTest::newRow("login flow json") << QByteArray("application/json")
                                         << QByteArray("{\"poll\":{\"token\": \"t\\\"ok\",\"endpoint\":\"e\"},\"appPassword\":\"pw\"}")
                                         << QStringLiteral("{\"poll\":{\"token\": \"[redacted]\",\"endpoint\":\"e\"},\"appPassword\":\"[redacted]\"}");
        QTest::newRow("token form") << QByteArray("application/x-www-form-urlencoded")
                                    << QByteArray("grant_type=refresh_token&refresh_token=abc&client_secret=def")
                                    << QStringLiteral("grant_type=refresh_token&refresh_token=[redacted]&client_secret=[redacted]");
        QTest::newRow("xml element") << QByteArray("text/xml")
                                     << QByteArray("<ocs><data><apppassword>s3cr3t</apppassword><x>1</x></data></ocs>")
                                     << QStringLiteral("<ocs><data><apppassword>[redacted]</apppassword><x>1</x></data></ocs>");
    }

    void bodies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, data);
        FakeReply reply(makeRequest(), QNetworkAccessManager::GetOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::GetOperation, nullptr);
        reply.respond(200, contentType, body);
        QCOMPARE(capturedLines.size(), 2);
        QVERIFY2(capturedLines.at(1).endsWith(QStringLiteral("Data: [") + data + QLatin1Char(']')), qPrintable(capturedLines.at(1)));
        QCOMPARE(reply.readAll(), body);
    }

    void requestBodyIsPeekedAndLongBodiesElided()
    {
        QByteArray body(1048586, 'a');
        QBuffer buffer(&body);
        QNetworkRequest request = makeRequest();
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        FakeReply reply(request, QNetworkAccessManager::PutOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::PutOperation, &buffer);
        QCOMPARE(capturedLines.size(), 1);
        QVERIFY(capturedLines.first().endsWith(QString(1048576, QLatin1Char('a')) + QStringLiteral("...(10bytes elided)]")));
        QCOMPARE(buffer.pos(), qint64(0));
    }

    // Tokens that travel in a URL never reach the log: the edit-locally
    // token and the e2e token are masked, a chat conversation's token is
    // shown as a short hash of itself; the request itself is unchanged.
    void urlSecretsAreMasked_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("shown");
        const QString hash = QString::fromLatin1(QCryptographicHash::hash("conv7tok", QCryptographicHash::Sha256).toHex().left(8));
        QTest::newRow("call state, newer servers") << "/ocs/v2.php/apps/parvex/api/v4/call/conv7tok?format=json" << "conv7tok"
                                                   << QString(QStringLiteral("/ocs/v2.php/apps/parvex/api/v4/call/#") + hash + QStringLiteral("?format=json"));
        QTest::newRow("call state, older servers") << "/ocs/v2.php/apps/parvex/api/v1/call/conv7tok" << "conv7tok"
                                                   << QString(QStringLiteral("/ocs/v2.php/apps/parvex/api/v1/call/#") + hash);
        QTest::newRow("chat reply") << "/ocs/v2.php/apps/parvex/api/v1/chat/conv7tok?message=hi&replyTo=42&format=json"
                                    << "conv7tok"
                                    << QString(QStringLiteral("/ocs/v2.php/apps/parvex/api/v1/chat/#") + hash + QStringLiteral("?message=hi&replyTo=42&format=json"));
        QTest::newRow("edit locally") << "/ocs/v2.php/apps/files/api/v1/openlocaleditor/t0k3nvalue?path=/a" << "t0k3nvalue"
                                      << "/ocs/v2.php/apps/files/api/v1/openlocaleditor/[redacted]?path=/a";
        QTest::newRow("e2e token") << "/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/5?e2e-token=t0k3nvalue"
                                   << "t0k3nvalue"
                                   << "/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/5?e2e-token=[redacted]";
        QTest::newRow("other apps' paths untouched") << "/ocs/v2.php/apps/parvex/api/v4/room" << QString()
                                                     << "/ocs/v2.php/apps/parvex/api/v4/room";
    }

    void urlSecretsAreMasked()
    {
        QFETCH(QString, path);
        QFETCH(QString, secret);
        QFETCH(QString, shown);
        const QUrl url(QStringLiteral("https://cloud.example.net") + path);
        FakeReply reply(QNetworkRequest(url), QNetworkAccessManager::PostOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::PostOperation, nullptr);
        reply.respond(404, "application/json", "{}");
        QCOMPARE(capturedLines.size(), 2);
        for (const QString &line : qAsConst(capturedLines)) {
            QVERIFY2(line.contains(QStringLiteral(" https://cloud.example.net") + shown + QLatin1Char(' ')), qPrintable(line));
            if (!secret.isEmpty())
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        QCOMPARE(reply.request().url(), url);
    }

    void emptyHeaderList()
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://cloud.example.net/")));
        FakeReply reply(request, QNetworkAccessManager::HeadOperation);
        HttpLogger::logRequest(&reply, QNetworkAccessManager::HeadOperation, nullptr);
        QCOMPARE(capturedLines.size(), 1);
        QCOMPARE(capturedLines.first(), QStringLiteral(": Request: HEAD https://cloud.example.net/ Header: { } Data: []"));
    }
};

QTEST_GUILESS_MAIN(TestHttpLogger)
#include "testhttplogger.moc"
