/*
 * Checks a WebDAV test server from the client's side, over real HTTP, raw sockets, WebSocket and
 * TLS. init() puts a fresh TestServer behind an HttpFrontEnd on a free local port before each test
 * function and each data row, and cleanup() takes both down. Requests go out through sendRequest()
 * or a QTcpSocket, and the results are compared with the answer and often with the server's own
 * DavTree as well. Client and server share one thread here, so a wait for an answer has to keep
 * the event loop running. The last test instead starts a separate server program and talks to that
 * process.
 */
#include <QtTest>

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonObject>
#include <QHttpMultiPart>
#include <QWebSocket>
#include <QProcess>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "davtree.h"
#include "httpfrontend.h"
#include "pushserver.h"
#include "testserver.h"
#include "testserverclient.h"
#include "testservernam.h"
#include "testfiles.h"

#include <signal.h>
#include <zlib.h>

using namespace VYC;
using TestFiles::pseudoRandom;

namespace {

// One request of a scripted session. The tables fill it by position in braces, so the order of the
// fields matters and a new field belongs at the end, with a default.
struct Exchange
{
    QByteArray method;
    QString path;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Rows that leave this out log in as alice; false sends the request with an empty user name.
    bool authenticated = true;
};

// Values that differ between two runs by nature (ETags, instance ids,
// times) are replaced by placeholders before answers are compared.
QByteArray normalised(QByteArray text)
{
    // Whole matches are replaced, so two answers compare equal when the varying values stand in
    // the same places, whatever those values are. The id pattern runs first and wants eight
    // digits, "skv" and at least one more character: 00000012skvab1 becomes <id>.
    QString s = QString::fromUtf8(text);
    s.replace(QRegularExpression(QStringLiteral("\\d{8}skv[0-9a-z]+")), QStringLiteral("<id>"));
    // The surrounding quotes are part of the match, either plain as in a header or as &quot;
    // inside XML. Fewer than six hex digits do not match, so a short quoted value such as "1" is
    // still compared literally.
    s.replace(QRegularExpression(QStringLiteral("(\"|&quot;)[0-9a-f]{6,}(\"|&quot;)")), QStringLiteral("<etag>"));
    // Matches dates of the form "Fri, 14 Jul 2017 02:40:00 GMT". File times in this form are
    // therefore not compared by value, only their presence and place.
    s.replace(QRegularExpression(QStringLiteral("\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")), QStringLiteral("<date>"));
    return s.toUtf8();
}

// Turns an answer into text so that one QCOMPARE covers status, headers and body, and a mismatch
// prints readably. Header names are put in lower case, since HTTP does not distinguish case there
// and the two transports may spell them differently.
QString describe(const TestServerAnswer &a)
{
    QStringList headers;
    for (const auto &h : a.headers) {
        const QByteArray name = h.first.toLower();
        // Connection handling is the transport's own business.
        if (name == "date" || name == "connection" || name == "keep-alive")
            continue;
        headers << QString::fromUtf8(name + ": " + normalised(h.second));
    }
    // Sorting makes the order in which a transport lists its headers irrelevant. A header that
    // occurs twice stays in the list twice, so a duplicate on one side still shows.
    headers.sort();
    return QString::number(a.status) + QLatin1Char('\n') + headers.join(QLatin1Char('\n')) + QStringLiteral("\n\n")
        + QString::fromUtf8(normalised(a.body));
}

// Gives a server its starting content; servers to be compared must both go through here. A failing
// QVERIFY returns from this function alone, so the caller has to ask QTest::currentTestFailed()
// before it goes on. The fixed modification times keep the content independent of the clock.
void seed(TestServer &server)
{
    QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
    DavTree *t = server.files(QStringLiteral("alice"));
    t->putFile(QStringLiteral("A/a1.txt"), "hello", 1500000000);
    t->putFile(QStringLiteral("B/Ünï code.txt"), "bee", 1500000001);
    FaultRule full;
    QString error;
    QVERIFY(FaultRule::parse(QStringLiteral("PUT full\\.bin$ status=507"), &full, &error));
    // From here on a PUT to a path ending in full.bin is answered with 507, which lets a scripted
    // session include a storage error without filling a disk.
    server.addFault(full);
}

// Returns 64 lower-case hex digits, usable after "SHA256:" in a checksum header. Comparing digests
// also keeps a failure message short where the data itself runs to many megabytes.
QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Reads one HTTP response (headers and Content-Length body) from a socket.
QByteArray readResponse(QTcpSocket &socket, QByteArray &buffer)
{
    // The caller keeps `buffer` between calls: bytes beyond the first complete response stay in it
    // and serve the next call. That is what makes pipelined answers readable, as both may arrive
    // in a single read. An empty result means that nothing more came within ten seconds, which
    // then fails the caller's startsWith() check.
    while (true) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray head = buffer.left(end);
            const int cl = head.toLower().indexOf("content-length:");
            // "content-length:" has 15 characters, so the value starts at cl + 15 and runs to the
            // next carriage return. If it is the last header, indexOf() gives -1, the length turns
            // negative and mid() takes the rest of the head. Without the header the body counts as
            // empty, which suits 204 and 100 answers; a chunked answer cannot be read this way.
            const int length = cl < 0 ? 0 : head.mid(cl + 15, head.indexOf('\r', cl) - cl - 15).trimmed().toInt();
            if (buffer.size() >= end + 4 + length) {
                const QByteArray response = buffer.left(end + 4 + length);
                buffer.remove(0, end + 4 + length);
                return response;
            }
        }
        // The server runs on this thread: wait with the event loop running.
        QSignalSpy more(&socket, &QTcpSocket::readyRead);
        // Data that has already arrived causes no further readyRead, so bytesAvailable() is asked
        // before waiting. The ten seconds apply to each wait, not to the whole response: a body
        // that trickles in may take longer in total.
        if (!socket.bytesAvailable() && !more.wait(10000))
            return QByteArray();
        buffer += socket.readAll();
    }
}

// Points TMPDIR, where the front end spools large bodies, at dir while it
// lives, so a test can see spool files left behind (where the file system
// gives them names: Linux ones may be nameless).
class SpoolDirectory
{
public:
    // The old value is saved by the member initialisers, which run before the body overwrites the
    // variable. The environment belongs to the whole process, so anything that looks up TMPDIR
    // during this object's life sees `dir`.
    explicit SpoolDirectory(const QString &dir)
        : _had(qEnvironmentVariableIsSet("TMPDIR"))
        , _old(qgetenv("TMPDIR"))
        , _dir(dir)
    {
        qputenv("TMPDIR", QFile::encodeName(dir));
    }
    // A variable that was not set before is removed again rather than set to an empty string,
    // because the two are not the same to code that reads it.
    ~SpoolDirectory()
    {
        if (_had)
            qputenv("TMPDIR", _old);
        else
            qunsetenv("TMPDIR");
    }
    // Hidden files are listed too, so a spool file whose name starts with a dot does not go
    // unnoticed.
    QStringList files() const { return QDir(_dir).entryList(QDir::Files | QDir::Hidden); }

private:
    bool _had;
    QByteArray _old;
    QString _dir;
};

} // namespace

// Qt Test runs the private slots as tests; a slot named like another with _data added supplies
// that one's rows and is not a test itself. Members and helpers above the slots section are not
// run by the framework.
class TestTestServerHttp : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> _server;
    // Built on the raw pointer from _server.get(). It is declared after _server so that it is
    // destroyed first, and startServer() and cleanup() keep to the same order by hand.
    std::unique_ptr<HttpFrontEnd> _http;

    // `path` must begin with a slash and is appended as text, so it may carry a query string and
    // ready-made percent escapes. The port differs from run to run, which is why addresses are
    // built here and not written out.
    QUrl url(const QString &path) const { return QUrl(_http->url().toString() + path); }

    // A fresh server with the user alice behind the HTTP front end; on disk
    // under `dataDir` when one is given.
    void startServer(const QString &dataDir = QString())
    {
        // The front end goes before the server it points to; the other way round it would be left
        // for a moment with a dangling pointer. Calling this again inside a test replaces the
        // server init() made, and QUrls built earlier then name the old port.
        _http.reset();
        _server.reset(new TestServer);
        QString error;
        // The directory is set before alice is added, so her tree is created with its place on
        // disk already known. As in seed(), a failed check here only leaves this function; tests
        // that call it look at currentTestFailed() afterwards.
        if (!dataDir.isEmpty())
            QVERIFY2(_server->setDataDirectory(dataDir, &error), qPrintable(error));
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        _http.reset(new HttpFrontEnd(_server.get()));
        // Port 0 lets the system choose a free port, so parallel runs do not collide.
        QVERIFY2(_http->listen(0, &error), qPrintable(error));
    }

private slots:
    // Qt Test calls this before each data row as well, so rows cannot influence each other through
    // the server. If a check fails in here, the test function is not run.
    void init() { startServer(); }
    void cleanup()
    {
        _http.reset();
        _server.reset();
    }

    // Plays the same session against two servers seeded alike, one over HTTP and one through
    // TestServerNam without a network, and demands equal answers. No expected status is written
    // down: the claim is that both ways agree, not that a particular answer is right.
    void sameAnswersInProcessAndOverHttp()
    {
        TestServer overHttp, inProcess;
        seed(overHttp);
        seed(inProcess);
        // seed() returns nothing, so this is how its failed checks are noticed. Going on would
        // compare two half-filled servers and bury the real cause.
        if (QTest::currentTestFailed())
            return;
        // Declared after the server it serves, so it is destroyed before it.
        HttpFrontEnd http(&overHttp);
        QString error;
        QVERIFY(http.listen(0, &error));
        QNetworkAccessManager plainNam;
        TestServerNam localNam(&inProcess);
        const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");
        const QByteArray listing = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:vy=\"http://fernwold.org/ns\"><d:prop>"
                                   "<d:resourcetype/><d:getetag/><d:getlastmodified/><d:getcontentlength/><vy:id/><vy:fileid/>"
                                   "<vy:permissions/><vy:size/><vy:checksums/><vy:privatelink/><vy:nothing/></d:prop></d:propfind>";
        const QByteArray patch = "<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><t:x xmlns:t=\"urn:t\">1</t:x></d:prop></d:set></d:propertyupdate>";
        // The order matters, because later requests build on earlier ones: MKCOL makes A/new, the
        // PUTs fill it, MOVE turns it into B/moved, COPY puts a1.txt there, and the MOVE with
        // Overwrite F then meets an existing target. The final listing with Depth infinity
        // compares the trees that both servers ended up with.
        const QList<Exchange> exchanges = {
            {"GET", QStringLiteral("/status.php"), {}, {}, false},
            {"GET", QStringLiteral("/index.php/204"), {}, {}, false},
            {"GET", QStringLiteral("/ocs/v1.php/cloud/capabilities?format=json"), {}, {{"OCS-APIREQUEST", "true"}}},
            {"GET", QStringLiteral("/ocs/v2.php/cloud/user"), {}, {{"OCS-APIREQUEST", "true"}}},
            {"GET", QStringLiteral("/ocs/v2.php/cloud/user?format=json"), {}, {}},
            {"PROPFIND", davRoot, listing, {{"Depth", "1"}}},
            {"PROPFIND", davRoot + QStringLiteral("B/%C3%9Cn%C3%AF%20code.txt"), listing, {{"Depth", "0"}}},
            {"PROPFIND", davRoot, {}, {{"Depth", "0"}}, false},
            {"MKCOL", davRoot + QStringLiteral("A/new"), {}, {}},
            {"PUT", davRoot + QStringLiteral("A/new/x.txt"), "hello world", {{"X-VY-Mtime", "1600000000"}}},
            {"PUT", davRoot + QStringLiteral("A/new/x.txt"), "hello again", {{"VY-Checksum", "MD5:5c8ae9bf7a9a3f6a3c1ea1bdc9b0b8a0"}}},
            {"PUT", davRoot + QStringLiteral("A/new/full.bin"), "x", {}},
            {"GET", davRoot + QStringLiteral("A/new/x.txt"), {}, {{"Range", "bytes=1-3"}}},
            {"HEAD", davRoot + QStringLiteral("A/new/x.txt"), {}, {}},
            {"GET", davRoot + QStringLiteral("A/missing.txt"), {}, {}},
            {"PROPPATCH", davRoot + QStringLiteral("A/a1.txt"), patch, {}},
            {"MOVE", davRoot + QStringLiteral("A/new"), {}, {{"Destination", "/remote.php/dav/files/alice/B/moved"}}},
            {"COPY", davRoot + QStringLiteral("A/a1.txt"), {}, {{"Destination", "/remote.php/dav/files/alice/B/moved/a1.txt"}}},
            {"MOVE", davRoot + QStringLiteral("A/a1.txt"), {}, {{"Destination", "/remote.php/dav/files/alice/B/moved/a1.txt"}, {"Overwrite", "F"}}},
            {"DELETE", davRoot + QStringLiteral("B/moved/x.txt"), {}, {}},
            {"PROPFIND", davRoot, listing, {{"Depth", "infinity"}}},
        };
        for (const Exchange &e : exchanges) {
            // The same address for both, so absolute links match.
            const QUrl target(http.url().toString() + e.path);
            const QByteArray user = e.authenticated ? QByteArray("alice") : QByteArray();
            // Both answers are collected before anything is compared, so the two servers have
            // carried out the same steps whenever a comparison is made. localNam gets the front
            // end's address too, but answers from its own server.
            const auto viaHttp = sendRequest(plainNam, e.method, target, e.body, e.headers, user, "secret");
            const auto local = sendRequest(localNam, e.method, target, e.body, e.headers, user, "secret");
            // Names the method and path on failure; in a loop, the source line alone would not
            // tell which exchange broke.
            QVERIFY2(viaHttp.finished && local.finished, qPrintable(QString::fromUtf8(e.method) + QLatin1Char(' ') + e.path));
            QCOMPARE(describe(local), describe(viaHttp));
            // The error code that Qt reports is compared as well as the HTTP status, so client
            // code that looks at QNetworkReply::error() behaves alike with either transport.
            QCOMPARE(local.error, viaHttp.error);
        }
    }

    // Sends two requests in one write, without waiting for the first answer. The different
    // statuses, 204 and then 200, prove the order of the answers.
    void keepAliveAnswersPipelinedRequestsInOrder()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        // This blocks the thread the server runs on and still succeeds: the kernel completes the
        // TCP handshake for a listening socket before the server gets to accept it. Reading an
        // answer is different and needs the event loop, see readResponse().
        QVERIFY(socket.waitForConnected());
        socket.write("GET /index.php/204 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /status.php HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray buffer;
        QVERIFY(readResponse(socket, buffer).startsWith("HTTP/1.1 204 "));
        const QByteArray second = readResponse(socket, buffer);
        QVERIFY(second.startsWith("HTTP/1.1 200 "));
        QVERIFY(second.contains("\"installed\":true"));
        // HTTP/1.1 connections persist unless one side asks otherwise, and neither request did.
        // The next request goes out on this same socket and asks for the close, which must come
        // after its answer.
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);

        socket.write("GET /index.php/204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QVERIFY(readResponse(socket, buffer).startsWith("HTTP/1.1 204 "));
        // The close is seen only once the event loop has handled it, hence the retrying
        // comparison.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    // The body comes as two chunks, 5 bytes of "hello" and 7 bytes of ", world", and ends with the
    // chunk of size 0. The second size line carries an extension after the semicolon, which must
    // neither upset the size nor end up in the file. The stored 12 bytes show that no framing
    // slipped through.
    void chunkedRequestBodyIsDecoded()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        QVERIFY(socket.waitForConnected());
        socket.write("PUT /remote.php/dav/files/alice/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
            + QByteArray("alice:secret").toBase64() + "\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
        QByteArray buffer;
        QVERIFY(readResponse(socket, buffer).startsWith("HTTP/1.1 201 "));
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("chunked.txt")), QByteArray("hello, world"));
    }

    // Rows pair an HTTP version with an Expect value. The interim answer is due only for HTTP/1.1
    // requests that ask for it, in whatever case the value is written; HTTP/1.0 does not know
    // interim answers.
    void bodyHeldBackUntilTheServerSaysContinue_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("expect"); // empty: no Expect header
        QTest::addColumn<bool>("interim");
        QTest::newRow("HTTP/1.1 expecting 100-continue") << QByteArray("HTTP/1.1") << QByteArray("100-continue") << true;
        QTest::newRow("expectation in other case") << QByteArray("HTTP/1.1") << QByteArray("100-Continue") << true;
        QTest::newRow("HTTP/1.1 without expectation") << QByteArray("HTTP/1.1") << QByteArray() << false;
        QTest::newRow("HTTP/1.0 ignores the expectation") << QByteArray("HTTP/1.0") << QByteArray("100-continue") << false;
    }
    void bodyHeldBackUntilTheServerSaysContinue()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, expect);
        QFETCH(bool, interim);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        QVERIFY(socket.waitForConnected());
        const QByteArray body(4096, 'q');
        // Only the head is sent here, with a Content-Length that promises 4096 bytes. The server
        // has to decide about the interim answer before it has seen any of the body.
        socket.write("PUT /remote.php/dav/files/alice/held.bin " + version + "\r\nHost: x\r\nAuthorization: Basic "
            + QByteArray("alice:secret").toBase64() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
            + (expect.isEmpty() ? QByteArray() : "Expect: " + expect + "\r\n") + "\r\n");
        QByteArray buffer;
        // A client that asked waits for the interim answer before it sends a
        // single body byte; without one it would stall until its own timeout.
        if (interim)
            QCOMPARE(readResponse(socket, buffer), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        socket.write(body);
        // For the rows without an interim answer this is the first response read, so a stray 100
        // Continue would turn up here in place of the 201 and fail the row.
        QVERIFY(readResponse(socket, buffer).startsWith("HTTP/1.1 201 "));
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("held.bin")), body);
    }

    void headAndBodyWrittenApartAreAnsweredWithoutAckDelay()
    {
        // Like Qt's own access manager: Nagle's algorithm left on, the head
        // and the body handed to the kernel one after the other, so the body
        // leaves only once the head is acknowledged. The kernel's delayed
        // acknowledgement never takes less than 40 ms; one exchange on
        // loopback takes well under one. The median of several exchanges on
        // one connection stays clear of scheduling noise.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        QVERIFY(socket.waitForConnected());
        const QByteArray auth = "Authorization: Basic " + QByteArray("alice:secret").toBase64() + "\r\n";
        QByteArray buffer;
        QList<qint64> elapsedMs;
        QByteArray body;
        for (int i = 0; i < 9; ++i) {
            // Each round writes another letter, 'a' to 'i', so the check after the loop can tell
            // that the file holds the ninth body and not an earlier one.
            body = QByteArray(4096, char('a' + i));
            QElapsedTimer timer;
            timer.start();
            socket.write("PUT /remote.php/dav/files/alice/apart.bin HTTP/1.1\r\nHost: x\r\n" + auth
                + "Content-Length: 4096\r\n\r\n");
            // Without this flush Qt could hand head and body to the kernel together, and the delay
            // being looked for would not arise.
            socket.flush();
            socket.write(body);
            socket.flush();
            const QByteArray answer = readResponse(socket, buffer);
            elapsedMs.append(timer.elapsed());
            // The first round creates the file and gets 201; later rounds replace it and get 204.
            QVERIFY2(answer.startsWith("HTTP/1.1 201 ") || answer.startsWith("HTTP/1.1 204 "), answer.constData());
        }
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("apart.bin")), body);
        std::sort(elapsedMs.begin(), elapsedMs.end());
        // Of nine sorted times the one at index 4 is the median, so up to four slow rounds do no
        // harm. The limit of 20 ms lies between the two durations named above: half the shortest
        // delayed acknowledgement and far more than a loopback exchange needs.
        QVERIFY2(elapsedMs.at(elapsedMs.size() / 2) < 20,
            qPrintable(QStringLiteral("median exchange took %1 ms").arg(elapsedMs.at(elapsedMs.size() / 2))));
    }

    // Each request ends in a blank line or a final chunk, so the server is not left waiting for
    // more and has to judge what it received. The chunk size -5 is there because a signed hex
    // parser would accept it; zz is no hex number at all.
    void malformedRequestsGetBadRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("no version") << QByteArray("GET /status.php\r\n\r\n");
        QTest::newRow("header without colon") << QByteArray("GET /status.php HTTP/1.1\r\nBroken header\r\n\r\n");
        QTest::newRow("negative length") << QByteArray("PUT /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
        QTest::newRow("negative chunk size") << QByteArray("PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n");
        QTest::newRow("chunk size not a number") << QByteArray("PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
    }
    void malformedRequestsGetBadRequest()
    {
        QFETCH(QByteArray, request);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        QVERIFY(socket.waitForConnected());
        socket.write(request);
        QByteArray buffer;
        QVERIFY(readResponse(socket, buffer).startsWith("HTTP/1.1 400 "));
        // After a request it cannot parse the server does not know where the next one would start,
        // so the connection has to end with the 400 and not wait for more requests.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    void largeBodiesRoundTripAndRangesStream()
    {
        // 24 MiB plus 17 bytes, 25165841 in all. The odd tail keeps the size from being a multiple
        // of a usual buffer size, so a lost or repeated last piece would be noticed.
        QByteArray big(24 * 1024 * 1024 + 17, '\0');
        quint32 x = 12345;
        for (int i = 0; i < big.size(); ++i) {
            // A linear congruential generator whose unsigned arithmetic wraps at 2^32, so each run
            // produces the same bytes. The top byte is taken because the low bits of such a
            // generator repeat after short periods, and blocks put back in the wrong order could
            // then look alike.
            x = x * 1103515245u + 12345u;
            big[i] = char(x >> 24);
        }
        QNetworkAccessManager nam;
        const QUrl target = url(QStringLiteral("/remote.php/dav/files/alice/big.bin"));
        QCOMPARE(sendRequest(nam, "PUT", target, big, {{"VY-Checksum", "SHA256:" + sha256(big)}}).status, 201);
        // Checks the content in the server's tree before any download, so a damaged upload is told
        // apart from a damaged answer.
        QCOMPARE(sha256(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("big.bin"))), sha256(big));
        const auto whole = sendRequest(nam, "GET", target);
        QCOMPARE(whole.status, 200);
        QCOMPARE(sha256(whole.body), sha256(big));
        // An open-ended range: the answer must be 206 with the last 5165841 bytes, from offset
        // 20000000 to the end.
        const auto tail = sendRequest(nam, "GET", target, {}, {{"Range", "bytes=20000000-"}});
        QCOMPARE(tail.status, 206);
        QCOMPARE(tail.body, big.mid(20000000));
    }

    // The rows name the four ways to upload that are tried; the test branches on this string. Its
    // last branch takes any name it does not know as a bulk upload, so a new row needs a branch of
    // its own.
    void largeFileArrivesIntactWithEveryUploadProtocol_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("single PUT") << QStringLiteral("put");
        QTest::newRow("first chunking protocol") << QStringLiteral("v1");
        QTest::newRow("NG chunking, resumed") << QStringLiteral("ng");
        QTest::newRow("bulk upload") << QStringLiteral("bulk");
    }
    void largeFileArrivesIntactWithEveryUploadProtocol()
    {
        QFETCH(QString, protocol);
        const QByteArray big = pseudoRandom(20 * 1000 * 1000 + 3, 99);
        const int chunk = 6 * 1000 * 1000;
        // Division rounded up: 20000003 bytes in pieces of 6000000 make 4 chunks, the last one
        // 2000003 bytes long. mid() cuts that last piece short by itself.
        const int chunks = (big.size() + chunk - 1) / chunk;
        QNetworkAccessManager nam;
        const QString files = QStringLiteral("/remote.php/dav/files/alice/");
        const QByteArray checksum = "SHA256:" + sha256(big);
        if (protocol == QLatin1String("put")) {
            QCOMPARE(sendRequest(nam, "PUT", url(files + QStringLiteral("big.bin")), big, {{"VY-Checksum", checksum}}).status, 201);
        } else if (protocol == QLatin1String("v1")) {
            for (int k = 0; k < chunks; ++k) {
                QList<QPair<QByteArray, QByteArray>> h{{"VY-Chunked", "1"}, {"VY-Total-Length", QByteArray::number(big.size())}};
                // The checksum covers the whole file, so it goes with the last chunk, when the
                // server has the complete content to compare it with.
                if (k == chunks - 1)
                    h.append({"VY-Checksum", checksum});
                // Chunk number and count are part of the file name, here big.bin-chunking-77-4-0
                // to big.bin-chunking-77-4-3. Chunk numbers start at 0, so the last is one less
                // than the count.
                const auto r = sendRequest(nam, "PUT", url(files + QStringLiteral("big.bin-chunking-77-%1-%2").arg(chunks).arg(k)), big.mid(k * chunk, chunk), h);
                QCOMPARE(r.status, 201);
                // An ETag belongs to a finished file: chunks 0 to 2 must come back without one and
                // chunk 3 with one. A client can tell from this that its upload is complete.
                QCOMPARE(r.header("ETag").isEmpty(), k != chunks - 1);
            }
        } else if (protocol == QLatin1String("ng")) {
            const QString coll = QStringLiteral("/remote.php/dav/uploads/alice/4242");
            // Names are padded with zeros to 16 digits, chunk 2 being 0000000000000002, so that
            // sorting them as text gives the numeric order.
            auto chunkPath = [&](int k) -> QString { return coll + QStringLiteral("/%1").arg(k, 16, 10, QLatin1Char('0')); };
            QCOMPARE(sendRequest(nam, "MKCOL", url(coll), {}, {{"VY-Total-Length", QByteArray::number(big.size())}}).status, 201);
            // Only the first two of the four chunks are sent here, to act out an upload that
            // breaks off.
            for (int k = 0; k < 2; ++k) {
                const auto r = sendRequest(nam, "PUT", url(chunkPath(k)), big.mid(k * chunk, chunk), {{"VY-Chunk-Offset", QByteArray::number(k * chunk)}});
                QVERIFY2(r.status == 201, r.body.constData());
            }
            // an interrupted client finds what is already there and goes on
            const auto listing = sendRequest(nam, "PROPFIND", url(coll), "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:getcontentlength/></d:prop></d:propfind>", {{"Depth", "1"}});
            QCOMPARE(listing.status, 207);
            // Two full-sized entries in the listing are what a resuming client relies on: with 2
            // times 6000000 bytes present it goes on at offset 12000000, which is chunk 2.
            QVERIFY2(listing.body.count("<d:getcontentlength>6000000</d:getcontentlength>") == 2, listing.body.constData());
            for (int k = 2; k < chunks; ++k)
                QCOMPARE(sendRequest(nam, "PUT", url(chunkPath(k)), big.mid(k * chunk, chunk), {{"VY-Chunk-Offset", QByteArray::number(k * chunk)}}).status, 201);
            // No chunk was ever uploaded as .file: moving this name out of the upload collection
            // is the request to assemble the chunks at the destination. Total length and checksum
            // let the server verify the result, and 201 says that the file is new.
            const auto moved = sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {},
                {{"Destination", url(files + QStringLiteral("big.bin")).toEncoded()}, {"VY-Total-Length", QByteArray::number(big.size())},
                    {"VY-Checksum", checksum}});
            QCOMPARE(moved.status, 201);
            QVERIFY(!moved.header("VY-FileId").isEmpty());
        } else {
            QHttpMultiPart multi(QHttpMultiPart::RelatedType);
            QHttpPart part;
            // The part carries its own length, MD5, modification time and target path, as the
            // request URL names just the bulk endpoint and not the file.
            part.setRawHeader("Content-Length", QByteArray::number(big.size()));
            part.setRawHeader("X-File-MD5", QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex());
            part.setRawHeader("X-File-Mtime", "1500000000");
            part.setRawHeader("X-File-Path", "/big.bin");
            part.setBody(big);
            multi.append(part);
            QNetworkRequest req(url(QStringLiteral("/remote.php/dav/bulk")));
            req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
            QNetworkReply *reply = nam.post(req, &multi);
            // The reply reports its end from the event loop, so a spy set up after post() still
            // catches it.
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(finished.wait(30000));
            QVERIFY(reply->readAll().contains("\"error\":false"));
            // `multi` lives on the stack and supplies the data being sent, so the reply has to go
            // before the block ends and `multi` with it.
            delete reply;
        }
        // Whatever the protocol, the file must be right both in the server's tree and as
        // downloaded again.
        QCOMPARE(sha256(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("big.bin"))), sha256(big));
        QCOMPARE(sha256(sendRequest(nam, "GET", url(files + QStringLiteral("big.bin"))).body), sha256(big));
    }

    void spooledChunksAreCheckedBeforeTheyReplaceAFile_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("files in memory") << false;
        QTest::newRow("files on disk") << true;
    }
    void spooledChunksAreCheckedBeforeTheyReplaceAFile()
    {
        // Chunks this large arrive in spool files; the MOVE assembles them
        // from there and checks the checksum on the way.
        QFETCH(bool, onDisk);
        QTemporaryDir data;
        if (onDisk) {
            // Replaces the memory-only server from init() with one that keeps its files in `data`.
            // The front end is new as well, so URLs may be built only after this point.
            startServer(data.path());
            if (QTest::currentTestFailed())
                return;
        }
        const QByteArray big = pseudoRandom(9 * 1000 * 1000 + 11, 7);
        const int chunk = 5 * 1000 * 1000; // above what the front end keeps in memory
        const QByteArray old = "the old content";
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("big.bin"), old, 1500000000);

        QNetworkAccessManager nam;
        const QString coll = QStringLiteral("/remote.php/dav/uploads/alice/99");
        auto chunkUrl = [&](int k) { return url(coll + QStringLiteral("/%1").arg(k, 16, 10, QLatin1Char('0'))); };
        QCOMPARE(sendRequest(nam, "MKCOL", url(coll)).status, 201);
        // The second piece is the remaining 4000011 bytes with one bit flipped at its position
        // 12345, byte 5012345 of the file. Its length stays right, so nothing but the checksum can
        // give the damage away.
        QByteArray damaged = big.mid(chunk);
        damaged[12345] = char(damaged.at(12345) ^ 0x40);
        QCOMPARE(sendRequest(nam, "PUT", chunkUrl(0), big.left(chunk)).status, 201);
        QCOMPARE(sendRequest(nam, "PUT", chunkUrl(1), damaged).status, 201);
        // Used for both attempts without change: the checksum is that of the undamaged content, so
        // the first MOVE fails and the second succeeds purely because of the chunk that was
        // replaced in between.
        const QList<QPair<QByteArray, QByteArray>> move{
            {"Destination", url(QStringLiteral("/remote.php/dav/files/alice/big.bin")).toEncoded()},
            {"VY-Total-Length", QByteArray::number(big.size())}, {"VY-Checksum", "SHA256:" + sha256(big)}};

        QCOMPARE(sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, move).status, 400);
        // The refused MOVE must leave the destination as it was. Had the server written into it
        // while still hashing, the old content would be lost by now.
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("big.bin")), old);

        // the chunks stay for another try: the mended one completes the file
        QCOMPARE(sendRequest(nam, "PUT", chunkUrl(1), big.mid(chunk)).status, 201);
        // 204 and not 201, because big.bin existed before and has been replaced.
        QCOMPARE(sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, move).status, 204);
        QCOMPARE(sha256(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("big.bin"))), sha256(big));
        // A completed upload takes its collection along; a refused one, as above, keeps it.
        QCOMPARE(sendRequest(nam, "PROPFIND", url(coll), {}, {{"Depth", "0"}}).status, 404);
    }

    // Each row changes one or two conditions of the same MOVE and gives the status expected. Rows
    // below 300 are checked for a complete replacement, the others for the absence of any change.
    void oneSpooledChunkTakesTheDestinationsPlace_data()
    {
        QTest::addColumn<QString>("destination"); // "old.bin" exists beforehand, "new.bin" does not
        QTest::addColumn<QByteArray>("checksumType"); // empty: no checksum sent
        QTest::addColumn<bool>("checksumRight");
        QTest::addColumn<qint64>("lengthError"); // added to the true VY-Total-Length
        QTest::addColumn<QString>("ifEtag"); // "current", "stale" or empty: the If header sent
        QTest::addColumn<QString>("spoolParent"); // empty: beside the data; else another file system
        QTest::addColumn<int>("status");

        // On Linux this is normally a file system in memory, and so a different device from the
        // temporary directory. A file cannot be renamed across devices, so the content has to get
        // to the destination another way.
        const QString elsewhere = QStringLiteral("/dev/shm");
        // accepted
        QTest::newRow("replaces a file, SHA1 checked") << QStringLiteral("old.bin") << QByteArray("SHA1") << true << qint64(0) << QString() << QString() << 204;
        QTest::newRow("creates a file, MD5 checked") << QStringLiteral("new.bin") << QByteArray("MD5") << true << qint64(0) << QString() << QString() << 201;
        QTest::newRow("no checksum sent") << QStringLiteral("old.bin") << QByteArray() << true << qint64(0) << QString() << QString() << 204;
        QTest::newRow("current ETag in If") << QStringLiteral("old.bin") << QByteArray("SHA1") << true << qint64(0) << QStringLiteral("current") << QString() << 204;
        QTest::newRow("spool on another file system") << QStringLiteral("old.bin") << QByteArray("SHA1") << true << qint64(0) << QString() << elsewhere << 204;
        // refused: the old file and the chunk stay
        QTest::newRow("wrong checksum") << QStringLiteral("old.bin") << QByteArray("SHA1") << false << qint64(0) << QString() << QString() << 400;
        // Wants new.bin not to exist after the refusal, where the other rows want the old content
        // kept. It is also the one row that uses ADLER32.
        QTest::newRow("wrong checksum, new file") << QStringLiteral("new.bin") << QByteArray("ADLER32") << false << qint64(0) << QString() << QString() << 400;
        QTest::newRow("wrong checksum, spool on another file system") << QStringLiteral("old.bin") << QByteArray("SHA1") << false << qint64(0) << QString() << elsewhere << 400;
        // The checksum is right here, so the length has to be checked on its own. The next row
        // covers a length that is too large, with no checksum that could catch it.
        QTest::newRow("total length one short") << QStringLiteral("old.bin") << QByteArray("SHA1") << true << qint64(-1) << QString() << QString() << 400;
        QTest::newRow("total length one over") << QStringLiteral("old.bin") << QByteArray() << true << qint64(1) << QString() << QString() << 400;
        QTest::newRow("stale ETag in If") << QStringLiteral("old.bin") << QByteArray("SHA1") << true << qint64(0) << QStringLiteral("stale") << QString() << 412;
    }
    void oneSpooledChunkTakesTheDestinationsPlace()
    {
        // An upload that arrived as one spooled chunk is put in place as it
        // is on a disk tree; every check of the copying path still holds.
        QFETCH(QString, destination);
        QFETCH(QByteArray, checksumType);
        QFETCH(bool, checksumRight);
        QFETCH(qint64, lengthError);
        QFETCH(QString, ifEtag);
        QFETCH(QString, spoolParent);
        QFETCH(int, status);

        QTemporaryDir data;
        QTemporaryDir spool(spoolParent.isEmpty() ? QDir::tempPath() + QStringLiteral("/spool-XXXXXX") : spoolParent + QStringLiteral("/spool-XXXXXX"));
        // An unusable spool directory in the default place is an error. For a row that wants
        // another file system it merely leads to the skip below, as does a directory that turns
        // out to be on the same device as the data.
        QVERIFY(spool.isValid() || !spoolParent.isEmpty());
        if (!spoolParent.isEmpty() && (!spool.isValid() || QStorageInfo(spool.path()).device() == QStorageInfo(data.path()).device()))
            QSKIP("no second file system to spool to");
        // Set before startServer(), so the new front end has the variable in place from its first
        // request. Being declared after `spool`, it is destroyed earlier, and TMPDIR is restored
        // before that directory is deleted.
        SpoolDirectory spooled(spool.path());
        startServer(data.path());
        if (QTest::currentTestFailed())
            return;
        DavTree *tree = _server->files(QStringLiteral("alice"));
        const QByteArray old = "the old content";
        const DavNode *oldNode = tree->putFile(QStringLiteral("old.bin"), old, 1500000000);
        QVERIFY(oldNode);
        // Id and ETag are copied now, because the MOVE may change or replace the node that oldNode
        // points to.
        const quint64 oldId = oldNode->id;
        const QByteArray oldEtag = oldNode->etag;

        const QByteArray content = pseudoRandom(5 * 1000 * 1000 + 7, 31); // above what the front end keeps in memory
        QByteArray checksum;
        if (!checksumType.isEmpty()) {
            // For a wrong checksum other data of the same size is hashed, so the header stays well
            // formed and differs only in its value.
            const QByteArray hashed = checksumRight ? content : pseudoRandom(content.size(), 32);
            if (checksumType == "ADLER32") {
                // The inner call with Z_NULL returns zlib's start value for the sum. The result is
                // written as hex and padded to eight digits, since number() drops leading zeros:
                // 0x0a1b2c3d would otherwise come out as the seven digits a1b2c3d.
                checksum = "ADLER32:" + QByteArray::number(qulonglong(adler32(adler32(0L, Z_NULL, 0),
                                            reinterpret_cast<const Bytef *>(hashed.constData()), uInt(hashed.size()))), 16)
                                            .rightJustified(8, '0');
            } else {
                const auto algorithm = checksumType == "MD5" ? QCryptographicHash::Md5 : QCryptographicHash::Sha1;
                checksum = checksumType + ':' + QCryptographicHash::hash(hashed, algorithm).toHex();
            }
        }

        QNetworkAccessManager nam;
        const QString coll = QStringLiteral("/remote.php/dav/uploads/alice/31");
        QCOMPARE(sendRequest(nam, "MKCOL", url(coll)).status, 201);
        QCOMPARE(sendRequest(nam, "PUT", url(coll + QStringLiteral("/0000000000000000")), content, {{"VY-Chunk-Offset", "0"}}).status, 201);

        const QByteArray destUrl = url(QStringLiteral("/remote.php/dav/files/alice/") + destination).toEncoded();
        // lengthError is added to the true size, so -1 claims 5000006 bytes and +1 claims 5000008
        // for a chunk of 5000007. The modification time differs from that of the old file, so a
        // time left over from it would show.
        QList<QPair<QByteArray, QByteArray>> move{{"Destination", destUrl},
            {"VY-Total-Length", QByteArray::number(content.size() + lengthError)}, {"X-VY-Mtime", "1600000000"}};
        if (!checksum.isEmpty())
            move.append({"VY-Checksum", checksum});
        // A tagged If header: the destination's URL in angle brackets, then the ETag, in its
        // quotes, within square brackets and parentheses. Its condition is about the file to be
        // replaced, not about the upload.
        if (!ifEtag.isEmpty())
            move.append({"If", "<" + destUrl + "> ([\"" + (ifEtag == QLatin1String("current") ? oldEtag : QByteArray("0000")) + "\"])"});
        const auto moved = sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, move);
        QCOMPARE(moved.status, status);

        const QString onDisk = data.filePath(QStringLiteral("alice/") + destination);
        const DavNode *node = tree->find(destination);
        if (status < 300) {
            QVERIFY(node);
            // Reads the file on disk and not through the tree, because it is the real file that
            // must have taken its place under alice's directory.
            QFile f(onDisk);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll() == content);
            // The time has to be the one sent with the MOVE, on disk and in the tree alike. A
            // chunk file put in place as it is would otherwise keep the time at which it was
            // spooled.
            QCOMPARE(QFileInfo(onDisk).lastModified().toSecsSinceEpoch(), qint64(1600000000));
            QCOMPARE(node->mtime, qint64(1600000000));
            QCOMPARE(node->size, qint64(content.size()));
            // The checksum is stored in the form the client sent it, and stays empty when none was
            // sent.
            QCOMPARE(node->checksums, checksum);
            QCOMPARE(moved.header("ETag"), '"' + node->etag + '"');
            QVERIFY(node->etag != oldEtag);
            QCOMPARE(moved.header("VY-FileId"), tree->fileIdOf(node).toUtf8());
            if (destination == QLatin1String("old.bin"))
                QCOMPARE(node->id, oldId); // replacing content keeps the file's id
            // Replacing old.bin leaves just the new 5000007 bytes. With new.bin the 15 bytes of
            // old.bin still count, which gives 5000022. A size kept from before the replacement
            // would show here.
            QCOMPARE(tree->treeSize(tree->root()), qint64(content.size() + (destination == QLatin1String("old.bin") ? 0 : old.size())));
            QCOMPARE(sendRequest(nam, "PROPFIND", url(coll), {}, {{"Depth", "0"}}).status, 404); // the upload is gone
            // The chunk file must have moved away or been deleted; a copy left in the spool
            // directory would pile up with each upload.
            QCOMPARE(spooled.files(), QStringList());
            // what the server serves is the file's content, also once the chunk's device is gone
            QVERIFY(sendRequest(nam, "GET", url(QStringLiteral("/remote.php/dav/files/alice/") + destination)).body == content);
        } else {
            // Content and ETag both have to be the old ones: a changed ETag would make clients
            // download a file that did not change.
            QCOMPARE(tree->readFile(QStringLiteral("old.bin")), old);
            QCOMPARE(tree->find(QStringLiteral("old.bin"))->etag, oldEtag);
            QCOMPARE(QFileInfo::exists(data.filePath(QStringLiteral("alice/new.bin"))), false);
            QVERIFY(!tree->find(QStringLiteral("new.bin")));
            // the chunk stays for another try, and goes with its upload
            QCOMPARE(sendRequest(nam, "PROPFIND", url(coll), {}, {{"Depth", "0"}}).status, 207);
            QCOMPARE(sendRequest(nam, "DELETE", url(coll)).status, 204);
            // Retried for a while, as the spool file need not be gone at the moment the answer to
            // the DELETE arrives.
            QTRY_COMPARE(spooled.files(), QStringList());
        }
        // Holds for accepted and refused uploads alike: nothing half-finished stays behind. A
        // staging directory that does not exist gives an empty list too and passes.
        QCOMPARE(QDir(data.filePath(QStringLiteral(".testserver/staging"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    // The server hashes chunks while they come in; the MOVE may take that
    // digest only when it covers exactly the chunks assembled, in order.
    void chunkDigestFollowsWhatIsAssembled_data()
    {
        // Rows script the uploads and name the pieces the client hashed. In the 400 rows the
        // pieces hashed are not the ones the server holds, or are in another order, so a digest
        // gathered in order of arrival must not be taken for that of the file.
        QTest::addColumn<QStringList>("steps"); // "put N X" (X: piece A, B or C), "delete N", "refused move"
        QTest::addColumn<QByteArray>("checksumOf"); // the pieces hashed for VY-Checksum, in order
        QTest::addColumn<QByteArray>("type");
        // 201 stands for accepted and 400 for refused; the test itself turns 201 into 204, since
        // the destination exists beforehand.
        QTest::addColumn<int>("status");

        const QStringList inOrder{ QStringLiteral("put 0 A"), QStringLiteral("put 1 B") };
        // Arrival order differs from chunk order. A running digest would cover BA while the file
        // is AB, and both rows with these steps must still be judged by AB.
        const QStringList outOfOrder{ QStringLiteral("put 1 B"), QStringLiteral("put 0 A") };
        const QStringList resent{ QStringLiteral("put 0 A"), QStringLiteral("put 1 B"), QStringLiteral("put 1 C") };
        const QStringList deleted{ QStringLiteral("put 0 A"), QStringLiteral("put 1 B"), QStringLiteral("delete 1"), QStringLiteral("put 1 C") };
        QTest::newRow("in order") << inOrder << QByteArray("AB") << QByteArray("SHA1") << 201;
        QTest::newRow("in order, wrong checksum") << inOrder << QByteArray("BA") << QByteArray("SHA1") << 400;
        QTest::newRow("out of order") << outOfOrder << QByteArray("AB") << QByteArray("SHA1") << 201;
        QTest::newRow("out of order, wrong checksum") << outOfOrder << QByteArray("BA") << QByteArray("SHA1") << 400;
        QTest::newRow("chunk sent again") << resent << QByteArray("AC") << QByteArray("SHA1") << 201;
        QTest::newRow("chunk sent again, checksum of the first try") << resent << QByteArray("AB") << QByteArray("SHA1") << 400;
        QTest::newRow("chunk deleted and sent again") << deleted << QByteArray("AC") << QByteArray("SHA1") << 201;
        QTest::newRow("chunk deleted and sent again, checksum of the first try") << deleted << QByteArray("AB") << QByteArray("SHA1") << 400;
        QTest::newRow("chunk added after a refused move")
            << QStringList{ QStringLiteral("put 0 A"), QStringLiteral("refused move"), QStringLiteral("put 1 B") } << QByteArray("AB")
            << QByteArray("SHA1") << 201;
        QTest::newRow("other checksum type") << inOrder << QByteArray("AB") << QByteArray("MD5") << 201;
        QTest::newRow("other checksum type, wrong") << inOrder << QByteArray("BA") << QByteArray("MD5") << 400;
    }
    void chunkDigestFollowsWhatIsAssembled()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, checksumOf);
        QFETCH(QByteArray, type);
        QFETCH(int, status);

        // Above what the front end keeps in memory and what is hashed inline.
        const QMap<char, QByteArray> pieces{ { 'A', pseudoRandom(5 * 1000 * 1000 + 1, 41) },
            { 'B', pseudoRandom(5 * 1000 * 1000 + 2, 42) }, { 'C', pseudoRandom(5 * 1000 * 1000 + 2, 43) } };
        // B and C have the same length, so sending C in place of B leaves the total length right
        // and puts the whole decision on the checksum.
        QByteArray hashed;
        for (char piece : checksumOf)
            hashed += pieces.value(piece);
        const auto algorithm = type == "MD5" ? QCryptographicHash::Md5 : QCryptographicHash::Sha1;
        const QByteArray checksum = type + ':' + QCryptographicHash::hash(hashed, algorithm).toHex();

        DavTree *tree = _server->files(QStringLiteral("alice"));
        const QByteArray old = "the old content";
        tree->putFile(QStringLiteral("big.bin"), old, 1500000000);

        QNetworkAccessManager nam;
        const QString coll = QStringLiteral("/remote.php/dav/uploads/alice/77");
        auto chunkUrl = [&](const QString &n) { return url(coll + QStringLiteral("/%1").arg(n.toInt(), 16, 10, QLatin1Char('0'))); };
        QCOMPARE(sendRequest(nam, "MKCOL", url(coll)).status, 201);
        // Mirrors what the server should hold: a chunk sent again overwrites its entry and a
        // deleted one drops out. The map is sorted by its text keys, which is chunk order as long
        // as the numbers have one digit.
        QMap<QString, QByteArray> sent;
        for (const QString &step : qAsConst(steps)) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.at(0) == QLatin1String("put")) {
                QCOMPARE(sendRequest(nam, "PUT", chunkUrl(words.at(1)), pieces.value(words.at(2).at(0).toLatin1())).status, 201);
                sent[words.at(1)] = pieces.value(words.at(2).at(0).toLatin1());
            } else if (words.at(0) == QLatin1String("delete")) {
                QCOMPARE(sendRequest(nam, "DELETE", chunkUrl(words.at(1))).status, 204);
                sent.remove(words.at(1));
            } else {
                // A MOVE of what is there so far, with a checksum that does not fit.
                const QList<QPair<QByteArray, QByteArray>> early{
                    { "Destination", url(QStringLiteral("/remote.php/dav/files/alice/big.bin")).toEncoded() },
                    { "VY-Checksum", type + ":0000000000000000000000000000000000000000" } };
                // The refusal must leave the chunks in place and must not spoil what is known of
                // their digest, because the row goes on to add chunk 1 and expects the next MOVE
                // to succeed.
                QCOMPARE(sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, early).status, 400);
            }
        }
        QByteArray assembled;
        for (const QByteArray &piece : qAsConst(sent))
            assembled += piece;

        // The length is taken from the chunks really there, so it is right in the refused rows too
        // and their 400 can come only from the checksum.
        const QList<QPair<QByteArray, QByteArray>> move{
            { "Destination", url(QStringLiteral("/remote.php/dav/files/alice/big.bin")).toEncoded() },
            { "VY-Total-Length", QByteArray::number(assembled.size()) }, { "VY-Checksum", checksum } };
        const int got = sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, move).status;
        QCOMPARE(got, status == 201 ? 204 : status); // the file existed
        if (status < 300) {
            QVERIFY(tree->readFile(QStringLiteral("big.bin")) == assembled);
        } else {
            QCOMPARE(tree->readFile(QStringLiteral("big.bin")), old);
            // Mended, the same upload completes.
            const QList<QPair<QByteArray, QByteArray>> mended{ move.at(0), move.at(1),
                { "VY-Checksum", type + ':' + QCryptographicHash::hash(assembled, algorithm).toHex() } };
            // Same chunks, destination and length, with the checksum of what was really assembled.
            // Success shows that the refusal neither lost chunks nor left a wrong digest behind.
            QCOMPARE(sendRequest(nam, "MOVE", url(coll + QStringLiteral("/.file")), {}, mended).status, 204);
            QVERIFY(tree->readFile(QStringLiteral("big.bin")) == assembled);
        }
    }

    // The push channel can share the HTTP port, where a path tells it apart, or listen for itself.
    // The conversation that follows is the same for both.
    void pushChannelAuthenticatesAndNotifies_data()
    {
        QTest::addColumn<bool>("ownPort");
        QTest::newRow("at /push/ws of the server's port") << false;
        QTest::newRow("on a port of its own") << true;
    }

    void pushChannelAuthenticatesAndNotifies()
    {
        QFETCH(bool, ownPort);
        PushServer push(_server.get());
        if (ownPort) {
            QString error;
            QVERIFY2(push.listen(0, &error), qPrintable(error));
        } else {
            // Attached to the front end it needs no listen() of its own, and the address it gives
            // must show the front end's port.
            push.attach(_http.get());
            QCOMPARE(push.url().port(), _http->url().port());
        }
        // the capabilities announce the channel
        QNetworkAccessManager nam;
        const auto caps = sendRequest(nam, "GET", url(QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")), {}, {{"OCS-APIREQUEST", "true"}});
        // Clients learn the channel's address from the capabilities, so the URL there has to be
        // the very one that the socket below connects to.
        QVERIFY(caps.body.contains(push.url().toEncoded()));

        QWebSocket client;
        // The spies are connected before open(), so that neither the connect signal nor an early
        // message is missed.
        QSignalSpy texts(&client, &QWebSocket::textMessageReceived);
        QSignalSpy connected(&client, &QWebSocket::connected);
        client.open(push.url());
        QVERIFY(connected.wait());
        // The login is two text messages, first the user name and then the password, and one
        // answer comes for the pair. After the refusal the same connection may try again, starting
        // over with the user name.
        client.sendTextMessage(QStringLiteral("alice"));
        client.sendTextMessage(QStringLiteral("wrong"));
        QTRY_COMPARE(texts.count(), 1);
        QCOMPARE(texts.at(0).at(0).toString(), QStringLiteral("err: Invalid credentials"));
        client.sendTextMessage(QStringLiteral("alice"));
        client.sendTextMessage(QStringLiteral("secret"));
        QTRY_COMPARE(texts.count(), 2);
        QCOMPARE(texts.at(1).at(0).toString(), QStringLiteral("authenticated"));
        // Exactly one: the failed attempt on this connection has not been counted.
        QCOMPARE(push.connectionCount(QStringLiteral("alice")), 1);

        // a change to alice's files is announced; bob's are not hers
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        QCOMPARE(sendRequest(nam, "PUT", url(QStringLiteral("/remote.php/dav/files/alice/n.txt")), "x").status, 201);
        QTRY_COMPARE(texts.count(), 3);
        QCOMPARE(texts.at(2).at(0).toString(), QStringLiteral("notify_file"));
        QCOMPARE(sendRequest(nam, "PUT", url(QStringLiteral("/remote.php/dav/files/bob/n.txt")), "x", {}, "bob", "pw").status, 201);
        // a read changes nothing and is not announced
        QCOMPARE(sendRequest(nam, "GET", url(QStringLiteral("/remote.php/dav/files/alice/n.txt"))).status, 200);
        push.notifyActivity(QStringLiteral("alice"));
        push.notifyNotification(QStringLiteral("alice"));
        // Messages 3 and 4 must be the two sent just now. An announcement for bob's upload or for
        // the read would raise the count and shift these positions.
        QTRY_COMPARE(texts.count(), 5);
        QCOMPARE(texts.at(3).at(0).toString(), QStringLiteral("notify_activity"));
        QCOMPARE(texts.at(4).at(0).toString(), QStringLiteral("notify_notification"));

        QSignalSpy disconnected(&client, &QWebSocket::disconnected);
        push.dropConnections();
        QVERIFY(disconnected.wait());
    }

    void droppedConnectionSendsExactlyTheBytesAskedFor()
    {
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("big.bin"), QByteArray(3000000, 'd'));
        FaultRule rule;
        QString error;
        // The rule applies to GET requests for paths ending in big.bin and cuts the connection
        // after 1000000 bytes of the body.
        QVERIFY(FaultRule::parse(QStringLiteral("GET big\\.bin$ drop=1000000"), &rule, &error));
        _server->addFault(rule);
        // Checked on the wire: Qt itself sometimes retries a cut answer or,
        // under load, takes it for complete.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _http->port());
        QVERIFY(socket.waitForConnected());
        socket.write("GET /remote.php/dav/files/alice/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
            + QByteArray("alice:secret").toBase64() + "\r\n\r\n");
        QByteArray received;
        connect(&socket, &QTcpSocket::readyRead, this, [&] { received += socket.readAll(); });
        // The server's close marks the end of the answer here; readResponse() would wait in vain
        // for the 3000000 bytes promised in the header.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 20000);
        received += socket.readAll();
        const int end = received.indexOf("\r\n\r\n");
        QVERIFY(end > 0);
        QVERIFY(received.left(end).contains("Content-Length: 3000000"));
        // `end` is where the blank line's four bytes begin, so what follows them is the body. The
        // promised length and the received one must differ for a client to notice the loss.
        QCOMPARE(received.size() - end - 4, 1000000);
    }

    // The user-status API's changes, with the state they leave and the
    // requests it refuses.
    void userStatusChanges_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<int>("status");
        // Compared as a piece of the JSON text. QJsonObject writes its keys in alphabetical order,
        // so a fragment that spans several keys has to list neighbours in that order: clearAt,
        // icon, message, messageId, messageIsPredefined, status.
        QTest::addColumn<QByteArray>("stored"); // compact JSON the status then holds

        QTest::newRow("online status") << QByteArray("PUT") << "user_status/status" << QByteArray(R"({"statusType":"dnd"})")
                                       << true << 200 << QByteArray(R"("status":"dnd")");
        QTest::newRow("unknown online status") << QByteArray("PUT") << "user_status/status"
                                               << QByteArray(R"({"statusType":"sleeping"})") << true << 400
                                               << QByteArray(R"("status":"online")");
        // The client sends just the id of the message and a time; icon and text are filled in by
        // the server, which the stored fragment proves.
        QTest::newRow("predefined message") << QByteArray("PUT") << "user_status/message/predefined"
                                            << QByteArray(R"({"messageId":"meeting","clearAt":2000000000})") << true << 200
                                            << QByteArray(R"("clearAt":2000000000,"icon":"📅","message":"In a meeting","messageId":"meeting","messageIsPredefined":true)");
        // Refused changes must leave the status as it was, so these rows look for the "Before"
        // that the test sets first.
        QTest::newRow("unknown predefined message") << QByteArray("PUT") << "user_status/message/predefined"
                                                    << QByteArray(R"({"messageId":"nap","clearAt":null})") << true << 400
                                                    << QByteArray(R"("message":"Before")");
        QTest::newRow("custom message") << QByteArray("PUT") << "user_status/message/custom"
                                        << QByteArray(R"({"statusIcon":"x","message":"Away for lunch","clearAt":null})") << true << 200
                                        << QByteArray(R"("clearAt":null,"icon":"x","message":"Away for lunch","messageId":null,"messageIsPredefined":false)");
        QTest::newRow("custom message, clear-at no number") << QByteArray("PUT") << "user_status/message/custom"
                                                           << QByteArray(R"({"statusIcon":"x","message":"m","clearAt":"soon"})") << true
                                                           << 400 << QByteArray(R"("message":"Before")");
        QTest::newRow("body no JSON") << QByteArray("PUT") << "user_status/status" << QByteArray("statusType=dnd") << true << 400
                                      << QByteArray(R"("status":"online")");
        QTest::newRow("clear message") << QByteArray("DELETE") << "user_status/message" << QByteArray() << true << 200
                                       << QByteArray(R"("icon":null,"message":null)");
        QTest::newRow("not announced") << QByteArray("PUT") << "user_status/status" << QByteArray(R"({"statusType":"dnd"})")
                                       << false << 404 << QByteArray(R"("status":"online")");
    }

    void userStatusChanges()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, endpoint);
        QFETCH(QByteArray, body);
        QFETCH(bool, announced);
        QFETCH(int, status);
        QFETCH(QByteArray, stored);
        // A server announces the user status by default, so the second case has to take it out of
        // the capabilities explicitly.
        if (announced) {
            _server->mergeCapabilities(TestServer::userStatusCapability());
        } else {
            QJsonObject caps = _server->capabilities();
            caps.remove(QStringLiteral("user_status"));
            _server->setCapabilities(caps);
        }
        _server->setUserStatus(QStringLiteral("alice"),
            QJsonObject{ { QStringLiteral("icon"), QStringLiteral("y") }, { QStringLiteral("message"), QStringLiteral("Before") } });
        QNetworkAccessManager nam;
        const QUrl target = url(QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/") + endpoint + QStringLiteral("?format=json"));
        const TestServerAnswer a = sendRequest(nam, method, target, body, { { "OCS-APIREQUEST", "true" }, { "Content-Type", "application/json" } });
        QCOMPARE(a.status, status);
        // Read from the server object and not over HTTP, because in the row without the capability
        // the endpoint itself answers 404.
        const QByteArray now = QJsonDocument(_server->userStatusApi().status(QStringLiteral("alice"))).toJson(QJsonDocument::Compact);
        QVERIFY2(now.contains(stored), now.constData());
    }

    // What the tray window asks of the server: avatars at the current and
    // the older path, the user status and the group folders, the last two
    // only while the capabilities announce them.
    void trayEndpoints_data()
    {
        // `announced` says whether the capabilities list the features, `withData` whether avatar,
        // status and folders are set. The avatar rows do not depend on the former, but status and
        // folders give 404 without it even when data is there.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<bool>("withData");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bodyHas");

        const QString avatar = QStringLiteral("/remote.php/dav/avatars/alice/128.png");
        const QString oldAvatar = QStringLiteral("/index.php/avatar/alice/64");
        const QString status = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status?format=json");
        const QString groups = QStringLiteral("/index.php/apps/groupfolders/folders?format=json&applicable=1");
        QTest::newRow("avatar") << avatar << true << true << 200 << QByteArray("\x89PNG");
        QTest::newRow("avatar, none set") << avatar << true << false << 404 << QByteArray();
        QTest::newRow("older avatar path") << oldAvatar << true << true << 200 << QByteArray("\x89PNG");
        QTest::newRow("avatar of another user") << QStringLiteral("/index.php/avatar/bob/64") << true << true << 404 << QByteArray();
        // The icon is spelled as its four UTF-8 bytes, the same character that the test sets as
        // \U0001F334. The fragment runs over neighbouring keys in the alphabetical order of
        // QJsonObject.
        QTest::newRow("user status") << status << true << true << 200
                                     << QByteArray("\"icon\":\"\xf0\x9f\x8c\xb4\",\"message\":\"On a beach\",\"messageId\":null,\"messageIsPredefined\":false,\"status\":\"dnd\"");
        QTest::newRow("user status, none set") << status << true << false << 200 << QByteArray(R"("message":null,"messageId":null,"messageIsPredefined":false,"status":"online")");
        QTest::newRow("user status not announced") << status << false << true << 404 << QByteArray();
        QTest::newRow("group folders") << groups << true << true << 200
                                       << QByteArray(R"("mount_point":"Archive")");
        QTest::newRow("group folders, none") << groups << true << false << 200 << QByteArray(R"("data":{})");
        QTest::newRow("group folders not announced") << groups << false << true << 404 << QByteArray();
    }

    // As a server does, an avatar comes in the size asked for; a smaller
    // picture than asked comes as it is.
    void avatarsComeInTheSizeAsked_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("stored");
        // Edge length in pixels that must come back: the smaller of the size in the path and the
        // stored one. Asking 32 of a 128 picture gives 32, asking 64 of an 8 picture gives 8.
        QTest::addColumn<int>("answered");
        QTest::newRow("small of a large picture") << QStringLiteral("/remote.php/dav/avatars/alice/32.png") << 128 << 32;
        QTest::newRow("older path") << QStringLiteral("/index.php/avatar/alice/64") << 128 << 64;
        QTest::newRow("the picture's own size") << QStringLiteral("/remote.php/dav/avatars/alice/128.png") << 128 << 128;
        QTest::newRow("larger than the picture") << QStringLiteral("/remote.php/dav/avatars/alice/64.png") << 8 << 8;
    }

    void avatarsComeInTheSizeAsked()
    {
        QFETCH(QString, path);
        QFETCH(int, stored);
        QFETCH(int, answered);
        _server->setAvatar(QStringLiteral("alice"), TestServer::generatedAvatar(QStringLiteral("alice"), stored));
        QNetworkAccessManager nam;
        const TestServerAnswer a = sendRequest(nam, "GET", url(path), QByteArray(), {});
        QCOMPARE(a.status, 200);
        QImage image;
        // The answer is decoded and measured, so an unscaled picture sent under the name of
        // another size fails.
        QVERIFY(image.loadFromData(a.body));
        QCOMPARE(image.size(), QSize(answered, answered));
    }

    void trayEndpoints()
    {
        QFETCH(QString, path);
        QFETCH(bool, announced);
        QFETCH(bool, withData);
        QFETCH(int, status);
        QFETCH(QByteArray, bodyHas);

        if (withData) {
            QImage picture(8, 8, QImage::Format_ARGB32);
            picture.fill(Qt::red);
            QByteArray png;
            // QBuffer writes straight into `png`, so the bytes are there as soon as save()
            // returns. QImage works without a GUI application, which this program does not have.
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&buffer, "PNG"));
            _server->setAvatar(QStringLiteral("alice"), png);
            QJsonObject userStatus;
            userStatus.insert(QStringLiteral("status"), QStringLiteral("dnd"));
            userStatus.insert(QStringLiteral("icon"), QStringLiteral("\U0001F334"));
            userStatus.insert(QStringLiteral("message"), QStringLiteral("On a beach"));
            _server->setUserStatus(QStringLiteral("alice"), userStatus);
            _server->setGroupFolders(QStringLiteral("alice"), { QStringLiteral("/Team/Design"), QStringLiteral("Archive") });
        }
        if (announced) {
            _server->mergeCapabilities(TestServer::userStatusCapability());
            _server->mergeCapabilities(TestServer::groupFoldersCapability());
        } else {
            // A server without them; the default announces the user status.
            QJsonObject caps = _server->capabilities();
            caps.remove(QStringLiteral("user_status"));
            caps.remove(QStringLiteral("groupfolders"));
            _server->setCapabilities(caps);
        }
        QNetworkAccessManager nam;
        const TestServerAnswer a = sendRequest(nam, "GET", url(path), QByteArray(), { { "OCS-APIREQUEST", "true" } });
        QCOMPARE(a.status, status);
        QVERIFY2(a.body.contains(bodyHas), a.body.constData());
        // Repeats the request without the OCS-APIREQUEST header. This makes sense only where the
        // first request succeeded, as a feature that is not announced already answers 404.
        if (path.contains(QLatin1String("groupfolders")) && status == 200) {
            // Without the CSRF header the app refuses.
            QCOMPARE(sendRequest(nam, "GET", url(path)).status, 412);
        }
        // The capabilities say what is there.
        const TestServerAnswer caps = sendRequest(nam, "GET", url(QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")),
            QByteArray(), { { "OCS-APIREQUEST", "true" } });
        // Depends on `announced` alone: a user without data still sees the feature listed.
        QCOMPARE(caps.body.contains("\"hasGroupFolders\":true"), announced);
        QCOMPARE(caps.body.contains("\"user_status\":{"), announced);
    }

    void httpsWithSelfSignedCertificate()
    {
        // A second front end on the same server object, so plain HTTP and HTTPS run side by side.
        // TLS is switched on before listen(), so the very first connection is encrypted.
        HttpFrontEnd https(_server.get());
        QString error;
        QVERIFY2(https.enableTls(&error), qPrintable(error));
        QVERIFY(https.listen(0, &error));
        QCOMPARE(https.url().scheme(), QStringLiteral("https"));
        const QUrl status(https.url().toString() + QStringLiteral("/status.php"));

        QNetworkAccessManager untrusting;
        // A client with the default authorities does not know the self-signed certificate and must
        // break off in the handshake, before any HTTP is spoken.
        QCOMPARE(sendRequest(untrusting, "GET", status).error, QNetworkReply::SslHandshakeFailedError);

        QNetworkAccessManager trusting;
        QNetworkRequest req(status);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Makes the server's own certificate the single authority for this request. Verification
        // stays on and has to succeed, which ignoring the errors would not show.
        conf.setCaCertificates({https.certificate()});
        req.setSslConfiguration(conf);
        QNetworkReply *reply = trusting.get(req);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("\"installed\":true"));
        delete reply;
    }

    void executableServesAndStopsOnSigterm()
    {
        const QString program = qEnvironmentVariable("BRENNOVA_TESTSERVER");
        if (program.isEmpty())
            QSKIP("BRENNOVA_TESTSERVER is not set");
        QTemporaryDir dir;
        QFile caps(dir.filePath(QStringLiteral("caps.json")));
        QVERIFY(caps.open(QIODevice::WriteOnly));
        // Names one value only. The answer checked below must carry this 0.5 and still the
        // built-in bulkupload, so the file is merged into the defaults and does not replace them.
        caps.write("{\"dav\": {\"chunking\": \"0.5\"}}");
        caps.close();
        QProcess proc;
        // The user argument is split at its first colon, which gives user carol and password
        // pw:with:colons. The fault has times=1 and so affects the first request for /status.php
        // alone.
        proc.start(program, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("carol:pw:with:colons"),
                                QStringLiteral("--data"), dir.filePath(QStringLiteral("data")), QStringLiteral("--capabilities"), caps.fileName(),
                                QStringLiteral("--log"), dir.filePath(QStringLiteral("requests.log")), QStringLiteral("--fault"),
                                QStringLiteral("GET ^/status\\.php$ status=503 times=1")});
        QVERIFY(proc.waitForReadyRead(20000));
        const QByteArray line = proc.readLine();
        // With port 0 this line is the only way to learn the port, so its form is something
        // callers of the program rely on. The pattern covers the whole line including the line
        // break.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)\\n$")).match(QString::fromUtf8(line));
        QVERIFY2(m.hasMatch(), line.constData());
        const QString base = QStringLiteral("http://127.0.0.1:") + m.captured(1);

        QNetworkAccessManager nam;
        QCOMPARE(sendRequest(nam, "GET", QUrl(base + QStringLiteral("/status.php"))).status, 503);
        QCOMPARE(sendRequest(nam, "GET", QUrl(base + QStringLiteral("/status.php"))).status, 200);
        QCOMPARE(sendRequest(nam, "PUT", QUrl(base + QStringLiteral("/remote.php/dav/files/carol/f.txt")), "kept", {}, "carol", "pw:with:colons").status, 201);
        const auto c = sendRequest(nam, "GET", QUrl(base + QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")), {}, {{"OCS-APIREQUEST", "true"}}, "carol", "pw:with:colons");
        QVERIFY(c.body.contains("\"chunking\":\"0.5\""));
        QVERIFY(c.body.contains("\"bulkupload\":\"1.0\""));
        QVERIFY(c.body.contains("\"websocket\":\"ws://127.0.0.1:")); // the executable runs a push channel

        ::kill(pid_t(proc.processId()), SIGTERM);
        // The default action of SIGTERM would end the process through the signal, which QProcess
        // reports as a crash. A normal exit with code 0 therefore shows that the program catches
        // the signal and shuts down in order.
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
        // Read after the program has ended: the uploaded file must be on disk under the user's
        // name and not just in the memory of the process.
        QFile kept(dir.filePath(QStringLiteral("data/carol/f.txt")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
        QFile log(dir.filePath(QStringLiteral("requests.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray logText = log.readAll();
        // One line per request: two for /status.php, with the faulted one included, then the PUT
        // and the capabilities.
        QCOMPARE(logText.count('\n'), 4);
        QVERIFY(logText.contains(" PUT /remote.php/dav/files/carol/f.txt 201 carol\n"));
        // The log names the user but must not contain the password.
        QVERIFY(!logText.contains("pw:with:colons"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed while the event loop that
// sockets and spies depend on is there. The .moc file is included because a class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestTestServerHttp)
#include "testtestserverhttp.moc"
