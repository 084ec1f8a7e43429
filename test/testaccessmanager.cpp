/*
 * Checks what AccessManager puts on an outgoing request and what it leaves as the caller set it.
 * Nearly every test makes its own manager, passes a request through sentRequest and compares
 * headers or attributes on the request that the reply reports back. Since that copy is available
 * as soon as the reply exists, no test waits for network traffic. The log test additionally swaps
 * the process-wide message handler and logging rules, and has to put both back.
 */
#include <QtTest>

#include <QNetworkReply>

#include "accessmanager.h"
#include "cookiejar.h"

using namespace VYC;

// The decorated request is what the reply carries; nothing needs to answer,
// so requests go to a closed port on the loopback address and are aborted.
namespace {

// An empty verb goes through get(), any other through sendCustomRequest(). The request is copied
// before the reply is aborted, so the result does not depend on the reply's lifetime.
QNetworkRequest sentRequest(AccessManager &am, QNetworkRequest req, const QByteArray &verb = QByteArray())
{
    QNetworkReply *reply = verb.isEmpty() ? am.get(req) : am.sendCustomRequest(req, verb);
    const QNetworkRequest sent = reply->request();
    reply->abort();
    reply->deleteLater();
    return sent;
}

const QUrl plainUrl(QStringLiteral("http://127.0.0.1:1/remote.php/dav/files/u/"));

QStringList httpLogLines;
// qInstallMessageHandler takes a plain function pointer, which cannot capture a test object, so
// the lines collect in a global list. Messages of other categories are dropped while this is
// installed.
void captureHttpLog(QtMsgType, const QMessageLogContext &context, const QString &msg)
{
    if (qstrcmp(context.category, "sync.httplogger") == 0)
        httpLogLines.append(msg);
}

}

class TestAccessManager : public QObject
{
    Q_OBJECT

private slots:
    void managerOwnsACookieJar()
    {
        AccessManager am;
        QVERIFY(qobject_cast<CookieJar *>(am.cookieJar()));
        // As its parent, the manager deletes the jar along with itself.
        QCOMPARE(am.cookieJar()->parent(), &am);
    }

    void requestsCarryTheSystemHeaders()
    {
        AccessManager am;
        QNetworkRequest req(plainUrl);
        req.setRawHeader("Accept", "application/json");
        const auto sent = sentRequest(am, req);
        // The caller asked for application/json, so this shows that a preset Accept is replaced,
        // while a preset user agent survives in ownUserAgentIsKept.
        QCOMPARE(sent.rawHeader("Accept"), QByteArray("*/*"));
        QVERIFY(sent.header(QNetworkRequest::UserAgentHeader).toString().startsWith(QLatin1String("Mozilla/5.0 (")));
        QVERIFY(sent.header(QNetworkRequest::UserAgentHeader).toString().contains(QLatin1String("ostrel/")));
        // 36 characters: 8-4-4-4-12 lowercase hexadecimal digits and hyphens
        const auto id = sent.rawHeader("X-Request-ID");
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                     .match(QString::fromLatin1(id))
                     .hasMatch(),
            id.constData());
    }

    void ownUserAgentIsKept()
    {
        AccessManager am;
        QNetworkRequest req(plainUrl);
        req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("login-flow"));
        QCOMPARE(sentRequest(am, req).header(QNetworkRequest::UserAgentHeader).toString(), QStringLiteral("login-flow"));
    }

    void everySendGetsItsOwnRequestId()
    {
        AccessManager am;
        // One const request is sent twice, so differing ids can only come from the sending.
        const QNetworkRequest req(plainUrl);
        const auto first = sentRequest(am, req).rawHeader("X-Request-ID");
        const auto second = sentRequest(am, req).rawHeader("X-Request-ID");
        QVERIFY(!first.isEmpty());
        QVERIFY(first != second);
        QVERIFY(AccessManager::generateRequestId() != AccessManager::generateRequestId());
    }

    void propfindGetsXmlContentType()
    {
        AccessManager am;
        const auto sent = sentRequest(am, QNetworkRequest(plainUrl), "PROPFIND");
        QCOMPARE(sent.header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("text/xml; charset=utf-8"));
        // The GET is the counterpart: without the custom verb, no content type may appear.
        const auto get = sentRequest(am, QNetworkRequest(plainUrl));
        QVERIFY(get.header(QNetworkRequest::ContentTypeHeader).isNull());
    }

    void requestsReachTheHttpLogWithoutSecrets()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
        httpLogLines.clear();
        const auto previous = qInstallMessageHandler(captureHttpLog);
        AccessManager am;
        QNetworkRequest req(plainUrl);
        req.setRawHeader("Authorization", "Basic dXNlcjpzZWNyZXQ=");
        const auto sent = sentRequest(am, req, "PROPFIND");
        // Both globals are restored before the first check, because a failing QVERIFY returns from
        // the function at once and would leave them changed for later tests.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());

        QVERIFY(!httpLogLines.isEmpty());
        const QString line = httpLogLines.first();
        QVERIFY2(line.contains(QString::fromLatin1(sent.rawHeader("X-Request-ID"))), qPrintable(line));
        QVERIFY2(line.contains(QLatin1String("Request: PROPFIND")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("dXNlcjpzZWNyZXQ=")), qPrintable(line));
    }

    void http2IsOffUnlessEnabled()
    {
        // The variable is read once per process; see the processes of their
        // own in CMakeLists.txt for other values.
        const bool enabled = qgetenv("FERNWOLD_HTTP2_ENABLED") == "1";
        AccessManager am;
        const auto https = sentRequest(am, QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:1/"))));
        QCOMPARE(https.attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), enabled);
        // toBool() is also false for an attribute that was never set, so isValid() is what proves
        // that "off" is stated explicitly.
        QVERIFY(https.attribute(QNetworkRequest::Http2AllowedAttribute).isValid());

        // Plain http requests are left alone.
        QNetworkRequest req(plainUrl);
        // Preset to the opposite of what https gets, so that an overwrite would show: with the
        // variable unset, enabled is false and true must come back.
        req.setAttribute(QNetworkRequest::Http2AllowedAttribute, !enabled);
        QCOMPARE(sentRequest(am, req).attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), !enabled);
    }
};

QTEST_GUILESS_MAIN(TestAccessManager)
#include "testaccessmanager.moc"
