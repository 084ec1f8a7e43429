/*
 * Checks a test server that runs inside the test process, by sending it the requests a sync client
 * would send and comparing the answers. Before each test and data row init() builds a new
 * TestServer with two users and four files, and a TestServerNam that passes requests to it. The
 * helpers build a URL, send, and parse the XML or JSON answer; the tests then often look straight
 * into the server's DavTree to see what was really stored. The tests of disk storage leave the
 * shared pair alone and build servers of their own, so that they can stop and restart them.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QHttpMultiPart>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include "davtree.h"
#include "testserver.h"
#include "testserverclient.h"
#include "testservernam.h"

using namespace VYC;

namespace {

// Asks for the properties by name, with one at the end that the server does not know. Every
// listing made with this body thus also holds a part with status 404, which the parser below has
// to keep out of its result.
const QByteArray propfindAll = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:vy=\"http://fernwold.org/ns\""
                               " xmlns:zv=\"http://skarvelin.org/ns\"><d:prop><d:resourcetype/><d:getetag/>"
                               "<d:getlastmodified/><d:getcontentlength/><vy:id/><vy:fileid/><vy:permissions/>"
                               "<vy:size/><vy:checksums/><vy:share-types/><vy:data-fingerprint/><zv:is-encrypted/>"
                               "<zv:lock/><zv:lock-owner/><vy:nosuchprop/></d:prop></d:propfind>";

using Props = QMap<QString, QMap<QString, QString>>;

// href -> (property local name -> text) of the 200 propstats of a multistatus.
Props parseMultistatus(const QByteArray &body)
{
    // Ordered by href, because QMap sorts its keys. Tests can therefore compare keys() with a
    // fixed list, whatever order the server used. On broken XML the reader reports its end, so the
    // result holds the responses completed until then, and a body that is no XML gives an empty
    // map.
    Props out;
    QXmlStreamReader r(body);
    QString href;
    // current collects the properties of one propstat, props those of the whole response. They
    // stay apart because the status comes after the properties: only then is it known whether they
    // count.
    QMap<QString, QString> current, props;
    bool inProp = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            const QString n = r.name().toString();
            if (n == QLatin1String("href") && r.namespaceUri() == QLatin1String("DAV:")) {
                // Decoded here, so tests can write names as they read, with blanks and non-ASCII
                // letters. The tests for the encoding itself look at the raw body.
                href = QUrl::fromPercentEncoding(r.readElementText().toUtf8());
            } else if (n == QLatin1String("prop")) {
                inProp = true;
            } else if (n == QLatin1String("status")) {
                // Only the 200 group is merged. current is emptied in either case, otherwise
                // properties reported as 404 would slip into the next group.
                if (r.readElementText().startsWith(QLatin1String("HTTP/1.1 200")))
                    props.insert(current);
                current.clear();
            } else if (inProp) {
                // Flattens whatever lies inside the property to text. Child elements are written
                // with their local names and without attributes, so a resourcetype with a
                // collection child becomes an opening and a closing collection tag. depth starts
                // at 1 for the property's own element, which is already open.
                QString text;
                int depth = 1;
                while (depth > 0 && !r.atEnd()) {
                    r.readNext();
                    if (r.isStartElement()) {
                        ++depth;
                        text += QLatin1Char('<') + r.name().toString() + QLatin1Char('>');
                    } else if (r.isEndElement()) {
                        // The closing tag that brings depth to 0 belongs to the property itself
                        // and is not part of its text. The reader then stands behind the whole
                        // property, ready for its neighbour.
                        if (--depth > 0)
                            text += QStringLiteral("</") + r.name().toString() + QLatin1Char('>');
                    } else if (r.isCharacters()) {
                        text += r.text();
                    }
                }
                // The key is the local name alone, so two properties of the same name in different
                // namespaces would overwrite each other.
                current.insert(n, text);
            }
        } else if (r.isEndElement()) {
            // The elements inside a property were consumed above, so an end tag named prop that
            // arrives here closes the list of properties.
            if (r.name() == QLatin1String("prop"))
                inProp = false;
            else if (r.name() == QLatin1String("response")) {
                // props must start empty for the next response, or a file would inherit properties
                // of the item listed before it.
                out.insert(href, props);
                props.clear();
            }
        }
    }
    return out;
}

// Builds the header value as type, colon and lower-case hexadecimal digest, the form in which the
// server stores and returns it. Tests can compare the result directly with headers and with the
// checksums property.
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

} // namespace

// Holds the shared server and its network access manager, the request helpers, and the tests as
// private slots. Qt Test runs init() and cleanup() around every data row as well, so a row never
// sees files, locks or shares left by another. A _data function runs before init(), so it has no
// server to ask: values such as a current ETag are written as a placeholder and filled in by the
// test.
class TestTestServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> _server;
    // Works on the server by plain pointer and must not outlive it. Members are destroyed in
    // reverse order of declaration, so it has to stay below _server.
    std::unique_ptr<TestServerNam> _nam;

    // Takes a readable path relative to alice's files and leaves the percent-encoding to QUrl.
    // Without an argument it gives the root, whose URL ends in a slash like its href in a listing.
    static QUrl dav(const QString &path = QString())
    {
        return QUrl(QStringLiteral("http://cloud.test/remote.php/dav/files/alice/") + path);
    }
    // Passes no user or password, so the request carries the default login of sendRequest; the
    // request log test sees it arrive as alice. Tests for other users or for no login call
    // sendRequest themselves.
    TestServerAnswer send(const QByteArray &method, const QUrl &url, const QByteArray &body = QByteArray(),
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        return sendRequest(*_nam, method, url, body, headers);
    }
    // The result is keyed by the full href, not by the path passed in, and folders end in a slash
    // there. The status is not checked: an error answer has no response elements and so gives an
    // empty map, which etagOf() and idOf() turn into an empty string.
    Props propfind(const QString &path, const QByteArray &depth = "1")
    {
        const auto a = send("PROPFIND", dav(path), propfindAll, {{"Depth", depth}});
        return parseMultistatus(a.body);
    }
    // Depth 0 limits the answer to the item itself, so first() is that item. The ETag keeps its
    // quotes and can be compared with an ETag header or sent back in If-Match as it is.
    QString etagOf(const QString &path)
    {
        const Props p = propfind(path, "0");
        return p.isEmpty() ? QString() : p.first().value(QStringLiteral("getetag"));
    }
    // Gives the long id, a number padded to eight digits with a suffix behind it, not the bare
    // fileid. It is the same text that the server sends in the VY-FileId header.
    QString idOf(const QString &path)
    {
        const Props p = propfind(path, "0");
        return p.isEmpty() ? QString() : p.first().value(QStringLiteral("id"));
    }

    // One request to the sharing API: the OCS status code and the data.
    struct OcsAnswer
    {
        // Stays 0 when the body is not the expected JSON, since toInt() on a missing value gives
        // 0. No test expects 0, so such an answer fails the comparison.
        int statuscode = 0;
        QString message;
        QJsonValue data;
    };
    OcsAnswer sharing(const QByteArray &method, const QString &endpoint, const QByteArray &form = QByteArray(),
        const QByteArray &user = "alice", const QByteArray &password = "secret")
    {
        // The format parameter joins a query that the endpoint may already have: "shares" gets a
        // question mark, "shares?path=..." an ampersand. Values in the endpoint must come
        // percent-encoded, for instance %2FA for /A.
        const QUrl url(QStringLiteral("http://cloud.test/ocs/v2.php/apps/files_sharing/api/v1/") + endpoint
            + (endpoint.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("format=json"));
        // The OCS-APIREQUEST header is required: without it the server answers 401 with status
        // code 997, as the OCS format test shows. The form type is sent with GET and DELETE too,
        // where the form is empty.
        const auto a = sendRequest(*_nam, method, url, form,
            { { "OCS-APIREQUEST", "true" }, { "Content-Type", "application/x-www-form-urlencoded" } }, user, password);
        const QJsonObject ocs = QJsonDocument::fromJson(a.body).object().value(QStringLiteral("ocs")).toObject();
        const QJsonObject meta = ocs.value(QStringLiteral("meta")).toObject();
        return { meta.value(QStringLiteral("statuscode")).toInt(), meta.value(QStringLiteral("message")).toString(),
            ocs.value(QStringLiteral("data")) };
    }

private slots:
    void init()
    {
        _server.reset(new TestServer);
        // The third argument is the display name. Alice's differs from her user name so that tests
        // can tell which of the two an answer carries.
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("hunter2")));
        _nam.reset(new TestServerNam(_server.get()));
        DavTree *t = _server->files(QStringLiteral("alice"));
        // These four contents are a baseline for the tests below. Their sizes are 5, 4, 3 and 10
        // bytes, and many tests compare top.txt and B/b1.txt with "abcdefghij" and "bee" to prove
        // that a refused request changed nothing. A change here has to be followed there.
        t->putFile(QStringLiteral("A/a1.txt"), "hello", 1500000000);
        t->putFile(QStringLiteral("A/sub/deep.txt"), "deep");
        t->putFile(QStringLiteral("B/b1.txt"), "bee");
        t->putFile(QStringLiteral("top.txt"), "abcdefghij");
    }
    void cleanup()
    {
        // The manager goes first because it still points to the server.
        _nam.reset();
        _server.reset();
    }

    // ---- listings ----

    void listingReportsEntriesAndServerProperties()
    {
        // Set directly on the node, so the listing can be checked for share types without going
        // through the sharing API. The two numbers must come back as two share-type elements in
        // the same order.
        _server->files(QStringLiteral("alice"))->find(QStringLiteral("B"))->shareTypes = {0, 3};
        _server->setDataFingerprint("fp1");
        const auto a = send("PROPFIND", dav(), propfindAll, {{"Depth", "1"}});
        QCOMPARE(a.status, 207);
        QCOMPARE(a.header("Content-Type"), QByteArray("application/xml; charset=utf-8"));
        const Props p = parseMultistatus(a.body);
        // Depth 1 lists the root and its direct children only: a1.txt, sub and b1.txt must not
        // appear. Folder hrefs end in a slash, file hrefs do not.
        QCOMPARE(p.keys(), QStringList({QStringLiteral("/remote.php/dav/files/alice/"), QStringLiteral("/remote.php/dav/files/alice/A/"),
                                QStringLiteral("/remote.php/dav/files/alice/B/"), QStringLiteral("/remote.php/dav/files/alice/top.txt")}));
        const auto root = p.value(QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(root.value(QStringLiteral("data-fingerprint")), QStringLiteral("fp1"));
        QCOMPARE(root.value(QStringLiteral("size")), QStringLiteral("22")); // 5 + 4 + 3 + 10
        const auto a1 = p.value(QStringLiteral("/remote.php/dav/files/alice/A/"));
        QCOMPARE(a1.value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        // A folder carries C and K where a file, further down, carries W. The permission tests
        // remove single letters from these two full sets.
        QCOMPARE(a1.value(QStringLiteral("permissions")), QStringLiteral("RGDNVCK"));
        // A folder reports the sum of everything below it, here 5 for a1.txt and 4 for
        // sub/deep.txt. The matching getcontentlength must be missing, as that property is for
        // files.
        QCOMPARE(a1.value(QStringLiteral("size")), QStringLiteral("9"));
        QVERIFY(!a1.contains(QStringLiteral("getcontentlength")));
        QCOMPARE(p.value(QStringLiteral("/remote.php/dav/files/alice/B/")).value(QStringLiteral("share-types")),
            QStringLiteral("<share-type>0</share-type><share-type>3</share-type>"));
        const auto top = p.value(QStringLiteral("/remote.php/dav/files/alice/top.txt"));
        QCOMPARE(top.value(QStringLiteral("getcontentlength")), QStringLiteral("10"));
        QCOMPARE(top.value(QStringLiteral("permissions")), QStringLiteral("RGDNVW"));
        QCOMPARE(top.value(QStringLiteral("is-encrypted")), QStringLiteral("0"));
        QCOMPARE(top.value(QStringLiteral("lock")), QStringLiteral("0"));
        QVERIFY(top.value(QStringLiteral("getetag")).startsWith(QLatin1Char('"')));
        // The id starts with the fileid padded to eight digits: a fileid of 12 would give an id
        // beginning with 00000012. Other tests rely on this when they cut the id to its first
        // eight characters.
        QVERIFY(top.value(QStringLiteral("id")).startsWith(top.value(QStringLiteral("fileid")).rightJustified(8, QLatin1Char('0'))));
        QVERIFY(!top.contains(QStringLiteral("nosuchprop"))); // reported in a 404 propstat
        // Checked in the raw body, because the parser drops the 404 group and its result cannot
        // tell a missing property from one reported as missing.
        QVERIFY(a.body.contains("<vy:nosuchprop/></d:prop><d:status>HTTP/1.1 404 Not Found"));
        QVERIFY(QDateTime::fromString(top.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date).isValid());
    }

    void listingDepthAndHrefEncoding_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<QStringList>("hrefs");
        // The expected hrefs must be listed in sorted order, since they are compared with the keys
        // of a map. On a file, depth 1 gives the same as depth 0, because a file has no children.
        const QString base = QStringLiteral("/remote.php/dav/files/alice/");
        QTest::newRow("depth 0 on a folder") << QStringLiteral("A") << QByteArray("0") << QStringList{base + QStringLiteral("A/")};
        QTest::newRow("depth 1 on a folder") << QStringLiteral("A") << QByteArray("1")
                                             << QStringList{base + QStringLiteral("A/"), base + QStringLiteral("A/a1.txt"), base + QStringLiteral("A/sub/")};
        QTest::newRow("depth infinity") << QStringLiteral("A") << QByteArray("infinity")
                                        << QStringList{base + QStringLiteral("A/"), base + QStringLiteral("A/a1.txt"), base + QStringLiteral("A/sub/"),
                                               base + QStringLiteral("A/sub/deep.txt")};
        QTest::newRow("a file") << QStringLiteral("top.txt") << QByteArray("1") << QStringList{base + QStringLiteral("top.txt")};
        QTest::newRow("blank and non-ASCII name") << QStringLiteral("Mes docs/Ünïcode ✓.txt") << QByteArray("0")
                                                  << QStringList{base + QStringLiteral("Mes docs/Ünïcode ✓.txt")};
    }
    void listingDepthAndHrefEncoding()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, depth);
        QFETCH(QStringList, hrefs);
        // Added for every row, so the row with the non-ASCII name has its file. It lies in a
        // folder of its own and thus does not disturb the listings of A, which are compared in
        // full.
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("Mes docs/Ünïcode ✓.txt"), "x");
        const auto a = send("PROPFIND", dav(path), propfindAll, {{"Depth", depth}});
        QCOMPARE(a.status, 207);
        QCOMPARE(parseMultistatus(a.body).keys(), hrefs);
        // hrefs go out percent-encoded, never raw
        QVERIFY(!a.body.contains(" docs"));
    }

    void propfindErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("missing item") << QStringLiteral("nope") << propfindAll << 404;
        // The elements are never closed, so the XML is broken. The next row is well-formed XML
        // with a root that is not propfind, and both must give 400 instead of a listing.
        QTest::newRow("broken XML") << QString() << QByteArray("<d:propfind xmlns:d=\"DAV:\"><d:prop>") << 400;
        QTest::newRow("wrong root element") << QString() << QByteArray("<d:foo xmlns:d=\"DAV:\"/>") << 400;
        // WebDAV defines a PROPFIND without a body as a request for all properties, so this is a
        // success and not an error.
        QTest::newRow("empty body is allprop") << QString() << QByteArray() << 207;
    }
    void propfindErrors()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QCOMPARE(send("PROPFIND", dav(path), body, {{"Depth", "0"}}).status, status);
    }

    // ---- what a sync client relies on ----

    void folderEtagsChangeWhenAnythingBelowChanges_data()
    {
        // Each row changes something directly in A/sub, so the test can expect new ETags on A/sub,
        // A and the root in every case. The two moves cover both ends: one has A/sub as the
        // target, the other as the source.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("destination");
        QTest::newRow("upload deep inside") << QByteArray("PUT") << QStringLiteral("A/sub/new.txt") << QByteArray();
        QTest::newRow("replace deep inside") << QByteArray("PUT") << QStringLiteral("A/sub/deep.txt") << QByteArray();
        QTest::newRow("create a folder") << QByteArray("MKCOL") << QStringLiteral("A/sub/dir") << QByteArray();
        QTest::newRow("delete a file") << QByteArray("DELETE") << QStringLiteral("A/sub/deep.txt") << QByteArray();
        QTest::newRow("move into it") << QByteArray("MOVE") << QStringLiteral("B/b1.txt") << QByteArray("A/sub/b1.txt");
        QTest::newRow("move out of it") << QByteArray("MOVE") << QStringLiteral("A/sub/deep.txt") << QByteArray("B/deep.txt");
    }
    void folderEtagsChangeWhenAnythingBelowChanges()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, destination);
        // Read before the change. A sync client finds changes by comparing folder ETags from the
        // root down and skips a folder whose ETag is the same, so a change that failed to reach
        // the root would go unnoticed.
        const QString root = etagOf(QString()), a = etagOf(QStringLiteral("A")), sub = etagOf(QStringLiteral("A/sub"));
        const QString top = etagOf(QStringLiteral("top.txt"));
        // Without this check an item that cannot be found would give an empty ETag before and
        // after, and the comparisons would say nothing about the server.
        QVERIFY(!root.isEmpty() && !a.isEmpty() && !sub.isEmpty() && !top.isEmpty());
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!destination.isEmpty())
            headers.append({"Destination", dav(QString::fromUtf8(destination)).toEncoded()});
        // Only PUT gets content. MKCOL in particular refuses a request with a body, as the status
        // table further down shows with 415.
        const auto r = send(method, dav(path), method == "PUT" ? QByteArray("new content") : QByteArray(), headers);
        // The rows answer with different success codes, 201 for something new and 204 for a
        // replaced or deleted item, so the range is accepted.
        QVERIFY2(r.status >= 200 && r.status < 300, qPrintable(QString::number(r.status)));
        QVERIFY(etagOf(QString()) != root);
        QVERIFY(etagOf(QStringLiteral("A")) != a);
        QVERIFY(etagOf(QStringLiteral("A/sub")) != sub);
        QCOMPARE(etagOf(QStringLiteral("top.txt")), top); // an unrelated file keeps its ETag
    }

    void fileIdsSurviveMovesAndCopiesGetNewOnes()
    {
        // Ids and ETag are noted before the moves. A client recognises a renamed item by its id,
        // and a kept ETag tells it that the content need not be fetched again.
        const QString fileId = idOf(QStringLiteral("A/a1.txt"));
        const QString folderId = idOf(QStringLiteral("A/sub"));
        const QString fileEtag = etagOf(QStringLiteral("A/a1.txt"));
        // The answer is 201 because nothing existed at the target. Moving onto an existing file
        // gives 204, which overwritingMoveReplacesTarget() checks.
        QCOMPARE(send("MOVE", dav(QStringLiteral("A/a1.txt")), {}, {{"Destination", dav(QStringLiteral("B/renamed.txt")).toEncoded()}}).status, 201);
        // a path-only Destination is accepted as well
        QCOMPARE(send("MOVE", dav(QStringLiteral("A/sub")), {}, {{"Destination", "/remote.php/dav/files/alice/B/sub2"}}).status, 201);
        QCOMPARE(idOf(QStringLiteral("B/renamed.txt")), fileId);
        QCOMPARE(idOf(QStringLiteral("B/sub2")), folderId);
        // A rename does not change the content, so the item keeps its ETag.
        QCOMPARE(etagOf(QStringLiteral("B/renamed.txt")), fileEtag);
        // The folder moved with its content: deep.txt was never named in a request, yet it is
        // found below the new path.
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("B/sub2/deep.txt")), QByteArray("deep"));
        QCOMPARE(send("COPY", dav(QStringLiteral("B/renamed.txt")), {}, {{"Destination", dav(QStringLiteral("copy.txt")).toEncoded()}}).status, 201);
        // The copy is a second item next to its source, so it must not share the id, although its
        // content is the same.
        QVERIFY(idOf(QStringLiteral("copy.txt")) != fileId);
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("copy.txt")), QByteArray("hello"));
    }

    void moveAndCopyRefusals_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("destination");
        QTest::addColumn<QByteArray>("overwrite");
        QTest::addColumn<int>("status");
        // An empty overwrite column means that the header is not sent. Only this row sends F,
        // which forbids replacing an existing target and leads to 412.
        QTest::newRow("existing target, Overwrite F") << QByteArray("MOVE") << QStringLiteral("top.txt") << QByteArray("B/b1.txt") << QByteArray("F") << 412;
        QTest::newRow("missing target folder") << QByteArray("MOVE") << QStringLiteral("top.txt") << QByteArray("nope/x.txt") << QByteArray() << 409;
        // The target would lie inside the folder that is being moved, which cannot be carried out;
        // 409 is expected, as for a missing target folder.
        QTest::newRow("folder into itself") << QByteArray("MOVE") << QStringLiteral("A") << QByteArray("A/sub/A") << QByteArray() << 409;
        QTest::newRow("onto itself") << QByteArray("COPY") << QStringLiteral("top.txt") << QByteArray("top.txt") << QByteArray() << 403;
        QTest::newRow("into another user's files") << QByteArray("MOVE") << QStringLiteral("top.txt")
                                                   << QByteArray("http://cloud.test/remote.php/dav/files/bob/x.txt") << QByteArray() << 502;
        // %2E%2E decodes to two dots. From alice/A, two steps up lead to the folder that holds all
        // users, and bob/x.txt would then be bob's file. The request has to fail with 400 before
        // the path is resolved.
        QTest::newRow("escaping with dot-dot") << QByteArray("MOVE") << QStringLiteral("top.txt")
                                               << QByteArray("http://cloud.test/remote.php/dav/files/alice/A/%2E%2E/%2E%2E/bob/x.txt") << QByteArray() << 400;
    }
    void moveAndCopyRefusals()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, source);
        QFETCH(QByteArray, destination);
        QFETCH(QByteArray, overwrite);
        QFETCH(int, status);
        // A destination that starts with http is sent byte for byte, so the encoded dots reach the
        // server as written. The others are short paths that dav() turns into full URLs.
        QList<QPair<QByteArray, QByteArray>> headers{
            {"Destination", destination.startsWith("http") ? destination : dav(QString::fromUtf8(destination)).toEncoded()}};
        if (!overwrite.isEmpty())
            headers.append({"Overwrite", overwrite});
        QCOMPARE(send(method, dav(source), {}, headers).status, status);
        // The same three checks suit all rows: top.txt and B/b1.txt still have their first
        // content, and nothing has turned up among bob's files. A refusal must have no partial
        // effect.
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("top.txt")), QByteArray("abcdefghij"));
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("B/b1.txt")), QByteArray("bee"));
        QVERIFY(!_server->files(QStringLiteral("bob"))->find(QStringLiteral("x.txt")));
    }

    void overwritingMoveReplacesTarget()
    {
        // Sends no Overwrite header. WebDAV treats that as permission to replace the target, and
        // 204 instead of 201 tells the client that something was replaced.
        const auto r = send("MOVE", dav(QStringLiteral("top.txt")), {}, {{"Destination", dav(QStringLiteral("B/b1.txt")).toEncoded()}});
        QCOMPARE(r.status, 204);
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("B/b1.txt")), QByteArray("abcdefghij"));
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("top.txt")));
    }

    void putHonoursIfMatch_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("ifMatch"); // "current" stands for the file's ETag
        QTest::addColumn<int>("status");
        // The word current is replaced in the test, because the ETag exists only after init() has
        // created the file.
        QTest::newRow("current ETag") << QStringLiteral("top.txt") << QByteArray("current") << 204;
        QTest::newRow("stale ETag") << QStringLiteral("top.txt") << QByteArray("\"0000\"") << 412;
        QTest::newRow("star on an existing file") << QStringLiteral("top.txt") << QByteArray("*") << 204;
        // A missing file has no ETag that could match, so the condition fails and the upload must
        // not create the file.
        QTest::newRow("ETag on a missing file") << QStringLiteral("new.txt") << QByteArray("\"0000\"") << 412;
        QTest::newRow("no condition") << QStringLiteral("top.txt") << QByteArray() << 204;
    }
    void putHonoursIfMatch()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, ifMatch);
        QFETCH(int, status);
        if (ifMatch == "current")
            ifMatch = etagOf(path).toUtf8();
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!ifMatch.isEmpty())
            headers.append({"If-Match", ifMatch});
        const auto r = send("PUT", dav(path), "replaced", headers);
        QCOMPARE(r.status, status);
        // After a 412 the old content must still be there: "abcdefghij" for top.txt, and for
        // new.txt the empty result that readFile() gives for a file that does not exist. In the
        // other rows the upload went through.
        const QByteArray expected = status == 412 ? (path == QLatin1String("top.txt") ? QByteArray("abcdefghij") : QByteArray()) : QByteArray("replaced");
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(path), expected);
        if (status == 204) {
            // The answer to the upload must already carry the values that a later listing shows. A
            // client stores them and would otherwise take its own upload for a change made on the
            // server.
            QCOMPARE(QString::fromUtf8(r.header("ETag")), etagOf(path));
            QCOMPARE(QString::fromUtf8(r.header("VY-FileId")), idOf(path));
        }
    }

    void putKeepsMtimeAndAnswersAccepted_data()
    {
        QTest::addColumn<QByteArray>("mtime");
        QTest::addColumn<QByteArray>("accepted");
        QTest::addColumn<bool>("kept");
        QTest::newRow("seconds") << QByteArray("1234567890") << QByteArray("accepted") << true;
        // The fraction is cut off, not rounded: 1234567890.75 is stored as 1234567890, since the
        // test compares with that whole number.
        QTest::newRow("fractional seconds") << QByteArray("1234567890.75") << QByteArray("accepted") << true;
        QTest::newRow("none sent") << QByteArray() << QByteArray() << false;
        // An unreadable time does not fail the upload. The file is stored with 201 and only the
        // accepted header is missing, which tells the client that its time was not taken over.
        QTest::newRow("not a number") << QByteArray("yesterday") << QByteArray() << false;
    }
    void putKeepsMtimeAndAnswersAccepted()
    {
        QFETCH(QByteArray, mtime);
        QFETCH(QByteArray, accepted);
        QFETCH(bool, kept);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!mtime.isEmpty())
            headers.append({"X-VY-Mtime", mtime});
        const auto r = send("PUT", dav(QStringLiteral("m.txt")), "x", headers);
        QCOMPARE(r.status, 201);
        QCOMPARE(r.header("X-VY-MTime"), accepted);
        const auto props = propfind(QStringLiteral("m.txt"), "0").value(QStringLiteral("/remote.php/dav/files/alice/m.txt"));
        // Goes through the listing instead of the tree, so it also checks that the date is written
        // in a form that can be parsed back to the same second.
        const qint64 seen = QDateTime::fromString(props.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date).toSecsSinceEpoch();
        // One comparison for both cases: the time read back equals the one sent exactly when the
        // row says so. Without a usable header the file gets some other time.
        QCOMPARE(seen == 1234567890, kept);
    }

    void checksumsAreVerifiedStoredAndReported()
    {
        const QByteArray data = "checked content";
        auto r = send("PUT", dav(QStringLiteral("top.txt")), data, {{"VY-Checksum", sha1Header(data)}});
        QCOMPARE(r.status, 204);
        // propfind() gives the property with its inner element as text, so the expected value is
        // built with the checksum tags around the header value.
        const auto props = propfind(QStringLiteral("top.txt"), "0").value(QStringLiteral("/remote.php/dav/files/alice/top.txt"));
        QCOMPARE(props.value(QStringLiteral("checksums")), QStringLiteral("<checksum>") + QString::fromUtf8(sha1Header(data)) + QStringLiteral("</checksum>"));
        r = send("GET", dav(QStringLiteral("top.txt")));
        QCOMPARE(r.header("VY-Checksum"), sha1Header(data));

        // a damaged upload is refused and the stored file stays as it was
        r = send("PUT", dav(QStringLiteral("top.txt")), "damaged content", {{"VY-Checksum", sha1Header(data)}});
        QCOMPARE(r.status, 400);
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("top.txt")), data);

        // new content without a checksum drops the stale one
        QCOMPARE(send("PUT", dav(QStringLiteral("top.txt")), "other").status, 204);
        QVERIFY(send("GET", dav(QStringLiteral("top.txt"))).header("VY-Checksum").isEmpty());
    }

    void checksumTypesKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("status");
        // digests of "abc"
        QTest::newRow("SHA1") << QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d") << 201;
        QTest::newRow("MD5") << QByteArray("MD5:900150983cd24fb0d6963f7d28e17f72") << 201;
        // Worked by hand for "abc": the low half is 1 + 97 + 98 + 99 = 295 = 0x127, the high half
        // the sum of the running totals 98 + 196 + 295 = 589 = 0x24d. Both halves are padded to
        // four digits, hence the leading zeros.
        QTest::newRow("ADLER32") << QByteArray("ADLER32:024d0127") << 201;
        QTest::newRow("SHA256") << QByteArray("SHA256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << 201;
        // Differs from the right digest only in its last digit, 3 instead of 2, so comparing a
        // part of the digest would not be enough.
        QTest::newRow("wrong MD5") << QByteArray("MD5:900150983cd24fb0d6963f7d28e17f73") << 400;
        // The server cannot compute this type, so it has nothing to compare with and accepts the
        // upload.
        QTest::newRow("unknown type is stored unchecked") << QByteArray("CRC99:1234") << 201;
    }
    void checksumTypesKnownAnswers()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, status);
        QCOMPARE(send("PUT", dav(QStringLiteral("abc.txt")), "abc", {{"VY-Checksum", header}}).status, status);
    }

    void permissionsAreEnforced_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("destination");
        // Each row takes one letter away from the full set, RGDNVW for a file or RGDNVCK for a
        // folder, and sends the request that needs it. The item column names the node that loses
        // the letter, which for new items is the parent folder.
        QTest::newRow("write without W") << QStringLiteral("top.txt") << QStringLiteral("RGDNV") << QByteArray("PUT") << QStringLiteral("top.txt") << QString();
        QTest::newRow("new file without C") << QStringLiteral("A") << QStringLiteral("RGDNVK") << QByteArray("PUT") << QStringLiteral("A/n.txt") << QString();
        QTest::newRow("new folder without K") << QStringLiteral("A") << QStringLiteral("RGDNVC") << QByteArray("MKCOL") << QStringLiteral("A/n") << QString();
        QTest::newRow("delete without D") << QStringLiteral("top.txt") << QStringLiteral("RGNVW") << QByteArray("DELETE") << QStringLiteral("top.txt") << QString();
        // Renaming in the same folder needs N, while the next row moves the file to another
        // folder, which needs V. The two rows differ in the target folder, so the server has to
        // compare the parents to pick the letter.
        QTest::newRow("rename without N") << QStringLiteral("top.txt") << QStringLiteral("RGDVW") << QByteArray("MOVE") << QStringLiteral("top.txt") << QStringLiteral("t2.txt");
        QTest::newRow("move without V") << QStringLiteral("top.txt") << QStringLiteral("RGDNW") << QByteArray("MOVE") << QStringLiteral("top.txt") << QStringLiteral("A/t2.txt");
        QTest::newRow("move into a folder without C") << QStringLiteral("A") << QStringLiteral("RGDNVK") << QByteArray("MOVE") << QStringLiteral("top.txt") << QStringLiteral("A/t2.txt");
    }
    void permissionsAreEnforced()
    {
        QFETCH(QString, item);
        QFETCH(QString, permissions);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, destination);
        DavTree *t = _server->files(QStringLiteral("alice"));
        // Written straight into the tree. The listing is read back first, so that a client sees
        // the same letters that are enforced afterwards.
        t->find(item)->permissions = permissions;
        // The href of a folder ends in a slash, so the key depends on the kind of item.
        QCOMPARE(propfind(item, "0").value(QStringLiteral("/remote.php/dav/files/alice/") + item + (t->find(item)->isDir ? QStringLiteral("/") : QString()))
                     .value(QStringLiteral("permissions")),
            permissions);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!destination.isEmpty())
            headers.append({"Destination", dav(destination).toEncoded()});
        QCOMPARE(send(method, dav(path), method == "PUT" ? QByteArray("x") : QByteArray(), headers).status, 403);
        // A refusal must come before any change: top.txt is still in place with its content, and
        // none of the new names that the rows use here exists.
        QCOMPARE(t->readFile(QStringLiteral("top.txt")), QByteArray("abcdefghij"));
        QVERIFY(!t->find(QStringLiteral("A/n.txt")) && !t->find(QStringLiteral("A/n")) && !t->find(QStringLiteral("t2.txt")));
    }

    void mkcolAndDeleteStatuses_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("mkcol") << QByteArray("MKCOL") << QStringLiteral("C") << QByteArray() << 201;
        QTest::newRow("mkcol existing") << QByteArray("MKCOL") << QStringLiteral("A") << QByteArray() << 405;
        // Folders are created one level at a time. X does not exist, so X/Y gets 409 and X is not
        // made along the way; the row for PUT further down expects the same.
        QTest::newRow("mkcol without parent") << QByteArray("MKCOL") << QStringLiteral("X/Y") << QByteArray() << 409;
        QTest::newRow("mkcol with body") << QByteArray("MKCOL") << QStringLiteral("C") << QByteArray("<x/>") << 415;
        QTest::newRow("delete folder") << QByteArray("DELETE") << QStringLiteral("A") << QByteArray() << 204;
        QTest::newRow("delete missing") << QByteArray("DELETE") << QStringLiteral("nope") << QByteArray() << 404;
        QTest::newRow("delete root") << QByteArray("DELETE") << QString() << QByteArray() << 403;
        QTest::newRow("put without parent") << QByteArray("PUT") << QStringLiteral("X/y.txt") << QByteArray("x") << 409;
        QTest::newRow("put over a folder") << QByteArray("PUT") << QStringLiteral("A") << QByteArray("x") << 405;
        QTest::newRow("unknown method") << QByteArray("FROBNICATE") << QStringLiteral("A") << QByteArray() << 501;
        // HEAD on a folder succeeds while GET on the same folder gives 501, so the two methods
        // cannot simply share one code path for folders.
        QTest::newRow("head on a folder") << QByteArray("HEAD") << QStringLiteral("A") << QByteArray() << 200;
        QTest::newRow("get on a folder") << QByteArray("GET") << QStringLiteral("A") << QByteArray() << 501;
    }
    void mkcolAndDeleteStatuses()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const auto r = send(method, dav(path), body);
        QCOMPARE(r.status, status);
        // A new item reports its id at once, for folders as well, so that a client can store it
        // without another listing.
        if (status == 201)
            QVERIFY(!r.header("VY-FileId").isEmpty());
        // Errors carry an exception name in an XML body. Only the common start of the name is
        // checked here; tests that expect a certain exception look for the full one.
        if (status >= 400)
            QVERIFY(r.body.contains("<s:exception>Sabre\\DAV\\Exception\\"));
    }

    void getServesRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole") << QByteArray() << 200 << QByteArray("abcdefghij") << QByteArray();
        // Both ends of a range are inclusive and count from 0, so 2-4 means the three bytes c, d
        // and e. The number after the slash is the size of the whole file.
        QTest::newRow("closed range") << QByteArray("bytes=2-4") << 206 << QByteArray("cde") << QByteArray("bytes 2-4/10");
        QTest::newRow("resume from offset") << QByteArray("bytes=7-") << 206 << QByteArray("hij") << QByteArray("bytes 7-9/10");
        // A range without a start counts from the end: the last 2 of 10 bytes are those at 8 and
        // 9.
        QTest::newRow("suffix") << QByteArray("bytes=-2") << 206 << QByteArray("ij") << QByteArray("bytes 8-9/10");
        // An end past the file is cut to the last byte, 9, and the answer stays a 206.
        QTest::newRow("end past the size") << QByteArray("bytes=8-100") << 206 << QByteArray("ij") << QByteArray("bytes 8-9/10");
        // The last byte has index 9, so a start of 10 lies just outside. This is the answer for a
        // client that tries to resume a download it already has in full.
        QTest::newRow("start past the end") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
        QTest::newRow("malformed is ignored") << QByteArray("bytes=x-y") << 200 << QByteArray("abcdefghij") << QByteArray();
        // Several ranges would need a multipart answer. The whole file with status 200 is an
        // allowed reply, and the client can see from the status that it did not get a part.
        QTest::newRow("several ranges get all") << QByteArray("bytes=0-1,4-5") << 200 << QByteArray("abcdefghij") << QByteArray();
    }
    void getServesRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!range.isEmpty())
            headers.append({"Range", range});
        const auto r = send("GET", dav(QStringLiteral("top.txt")), {}, headers);
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("Content-Range"), contentRange);
        // A 416 has an error document as its body, so the column is not compared in that row.
        if (status != 416) {
            QCOMPARE(r.body, body);
            QCOMPARE(r.header("ETag"), r.header("VY-ETag"));
            QVERIFY(!r.header("Last-Modified").isEmpty());
        }
    }

    void proppatchStoresDeadPropertiesAllOrNothing()
    {
        // The property belongs to a foreign namespace and mixes an element with text. That shows
        // that the server keeps the inner XML of properties it does not know, and not only their
        // text.
        const QByteArray set = "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
                               "<t:colour xmlns:t=\"urn:test\"><t:shade>dark</t:shade> blue</t:colour></d:prop></d:set></d:propertyupdate>";
        auto r = send("PROPPATCH", dav(QStringLiteral("top.txt")), set);
        QCOMPARE(r.status, 207);
        QVERIFY(r.body.contains("HTTP/1.1 200 OK"));
        const QByteArray get = "<d:propfind xmlns:d=\"DAV:\"><d:prop><t:colour xmlns:t=\"urn:test\"/></d:prop></d:propfind>";
        r = send("PROPFIND", dav(QStringLiteral("top.txt")), get, {{"Depth", "0"}});
        // The parser writes elements without prefix or namespace, so the shade element shows up
        // with its plain name. The blank in front of "blue" has to survive.
        QCOMPARE(parseMultistatus(r.body).value(QStringLiteral("/remote.php/dav/files/alice/top.txt")).value(QStringLiteral("colour")),
            QStringLiteral("<shade>dark</shade> blue"));

        // a protected property fails the whole update
        const QByteArray mixed = "<d:propertyupdate xmlns:d=\"DAV:\" xmlns:vy=\"http://fernwold.org/ns\"><d:set><d:prop>"
                                 "<vy:fileid>1</vy:fileid><t:other xmlns:t=\"urn:test\">v</t:other></d:prop></d:set></d:propertyupdate>";
        // The fileid belongs to the server and cannot be set, which gives 403. The second property
        // would be fine alone, but the update is all or nothing, so it fails with 424. The answer
        // as a whole is still a 207, because the results are reported per property.
        r = send("PROPPATCH", dav(QStringLiteral("top.txt")), mixed);
        QCOMPARE(r.status, 207);
        QVERIFY(r.body.contains("HTTP/1.1 403 Forbidden"));
        QVERIFY(r.body.contains("HTTP/1.1 424 Failed Dependency"));
        // Looks into the tree, where dead properties are kept under the namespace in braces
        // followed by the local name.
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("top.txt"))->deadProps.contains(QStringLiteral("{urn:test}other")));
    }

    void lockedFilesRefuseOtherUsers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<int>("status");
        QTest::newRow("put, locked by bob") << QByteArray("PUT") << QStringLiteral("bob") << 0 << 423;
        QTest::newRow("delete, locked by bob") << QByteArray("DELETE") << QStringLiteral("bob") << 0 << 423;
        // The lock binds other users only: the owner can still write, and the upload does not
        // release the lock, as the checks after the request show.
        QTest::newRow("put, my own lock") << QByteArray("PUT") << QStringLiteral("alice") << 0 << 204;
        // Owner type 1 refuses the upload even though the owner is alice, so comparing the names
        // is not enough: the type has to be looked at as well.
        QTest::newRow("put, app lock") << QByteArray("PUT") << QStringLiteral("alice") << 1 << 423;
    }
    void lockedFilesRefuseOtherUsers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, owner);
        QFETCH(int, ownerType);
        QFETCH(int, status);
        // A reference into the node itself, so the assignments below act on the server directly,
        // without a LOCK request.
        DavLock &lock = _server->files(QStringLiteral("alice"))->find(QStringLiteral("top.txt"))->lock;
        lock.locked = true;
        lock.owner = owner;
        lock.ownerType = ownerType;
        lock.ownerDisplayName = owner;
        // The lock has to be fresh. An expired one counts as free, as userLocks() shows with a
        // lock older than its 1800 seconds.
        lock.time = QDateTime::currentSecsSinceEpoch();
        lock.timeout = 1800;
        QCOMPARE(send(method, dav(QStringLiteral("top.txt")), method == "PUT" ? QByteArray("x") : QByteArray()).status, status);
        const auto props = propfind(QStringLiteral("top.txt"), "0").value(QStringLiteral("/remote.php/dav/files/alice/top.txt"));
        QCOMPARE(props.value(QStringLiteral("lock")), QStringLiteral("1"));
        QCOMPARE(props.value(QStringLiteral("lock-owner")), owner);
    }

    // ---- login ----

    void basicAuthentication_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("right password") << QByteArray("alice") << QByteArray("secret") << QStringLiteral("/remote.php/dav/files/alice/") << 207;
        // The old path names no user, so the server has to take the files of whoever is logged in.
        QTest::newRow("old webdav path") << QByteArray("alice") << QByteArray("secret") << QStringLiteral("/remote.php/webdav/") << 207;
        QTest::newRow("wrong password") << QByteArray("alice") << QByteArray("nope") << QStringLiteral("/remote.php/dav/files/alice/") << 401;
        QTest::newRow("unknown user") << QByteArray("eve") << QByteArray("secret") << QStringLiteral("/remote.php/dav/files/alice/") << 401;
        QTest::newRow("no credentials") << QByteArray() << QByteArray() << QStringLiteral("/remote.php/dav/files/alice/") << 401;
        // Bob's login is right, so this is no 401. The answer is the same 404 as for something
        // that does not exist.
        QTest::newRow("another user's files") << QByteArray("bob") << QByteArray("hunter2") << QStringLiteral("/remote.php/dav/files/alice/") << 404;
        // A client calls the status page before it knows of any account, so this row and the next
        // one have to work without credentials.
        QTest::newRow("status needs no login") << QByteArray() << QByteArray() << QStringLiteral("/status.php") << 200;
        QTest::newRow("cost-free URL") << QByteArray() << QByteArray() << QStringLiteral("/index.php/204") << 204;
    }
    void basicAuthentication()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, path);
        QFETCH(int, status);
        // The rows fall into two groups by their path: DAV addresses are listed with PROPFIND, the
        // other pages are fetched with GET. The Depth header has no meaning for the latter.
        const auto r = sendRequest(*_nam, path.startsWith(QLatin1String("/remote")) ? "PROPFIND" : "GET",
            QUrl(QStringLiteral("http://cloud.test") + path), {}, {{"Depth", "0"}}, user, password);
        QCOMPARE(r.status, status);
        if (status == 401) {
            QVERIFY(r.header("WWW-Authenticate").startsWith("Basic "));
            // Checks the network access manager as well: code that uses QNetworkReply looks at the
            // error, so the HTTP status has to be translated as Qt does it.
            QCOMPARE(r.error, QNetworkReply::AuthenticationRequiredError);
        }
    }

    void loginMethodModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("challengeOrLocation");
        using M = TestServer::LoginMethod;
        // Without credentials the mode can be told from two answers: the base URL either asks for
        // a password or sends the browser to the login page, and the DAV address names the scheme
        // it expects. The rows ask both addresses in each of the three modes.
        QTest::newRow("basic: base URL") << int(M::Basic) << QByteArray("GET") << QStringLiteral("/") << 401 << QByteArray("Basic ");
        QTest::newRow("basic: dav") << int(M::Basic) << QByteArray("PROPFIND") << QStringLiteral("/remote.php/dav/files/alice/") << 401 << QByteArray("Basic ");
        QTest::newRow("browser: base URL") << int(M::BrowserLogin) << QByteArray("GET") << QStringLiteral("/") << 302
                                           << QByteArray("http://cloud.test/index.php/login");
        QTest::newRow("browser: dav") << int(M::BrowserLogin) << QByteArray("PROPFIND") << QStringLiteral("/remote.php/dav/files/alice/") << 401 << QByteArray("Basic ");
        QTest::newRow("oauth2: base URL") << int(M::OAuth2) << QByteArray("GET") << QStringLiteral("/") << 302
                                          << QByteArray("http://cloud.test/index.php/login");
        QTest::newRow("oauth2: dav") << int(M::OAuth2) << QByteArray("PROPFIND") << QStringLiteral("/remote.php/dav/files/alice/") << 401 << QByteArray("Bearer ");
        QTest::newRow("capabilities are public") << int(M::Basic) << QByteArray("GET") << QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json") << 200 << QByteArray();
        QTest::newRow("login page") << int(M::BrowserLogin) << QByteArray("GET") << QStringLiteral("/index.php/login") << 200 << QByteArray();
    }
    void loginMethodModes()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, challengeOrLocation);
        // The mode travels through the table as an int, which needs no metatype declaration for
        // the enum, and is turned back here.
        _server->setLoginMethod(TestServer::LoginMethod(mode));
        QNetworkRequest::RedirectPolicy manual = QNetworkRequest::ManualRedirectPolicy;
        // Redirects must not be followed, otherwise the test would see the login page with 200 in
        // place of the 302 and its Location.
        _nam->setRedirectPolicy(manual);
        // The last two arguments are an empty user and password, so that the server has to show
        // how it wants to be logged in to. Both extra headers are sent in every row, because the
        // rows mix DAV and OCS addresses.
        const auto r = sendRequest(*_nam, method, QUrl(QStringLiteral("http://cloud.test") + path), {}, {{"Depth", "0"}, {"OCS-APIREQUEST", "true"}}, {}, {});
        QCOMPARE(r.status, status);
        if (status == 401)
            QVERIFY(r.header("WWW-Authenticate").startsWith(challengeOrLocation));
        if (status == 302)
            QCOMPARE(r.header("Location"), challengeOrLocation);
        // A login still works in every mode.
        QCOMPARE(sendRequest(*_nam, "PROPFIND", dav(), {}, {{"Depth", "0"}}).status, 207);
    }

    void pathPrefixAndRedirects()
    {
        _server->setPathPrefix(QStringLiteral("/skarvelin"));
        _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        FaultRule moved;
        QString error;
        // The rule is tried before the prefix is: the old path lies outside /skarvelin, where the
        // server itself has nothing, and still gets the 308. The value of the header contains
        // colons of its own, so only the first one separates name and value.
        QVERIFY(FaultRule::parse(QStringLiteral("GET ^/old/status.php$ status=308 header=Location:http://cloud.test/skarvelin/status.php"), &moved, &error));
        _server->addFault(moved);
        // With a prefix set, the address without it must be unknown, while status page and DAV
        // both answer below it.
        QCOMPARE(send("GET", QUrl(QStringLiteral("http://cloud.test/status.php"))).status, 404);
        QCOMPARE(send("GET", QUrl(QStringLiteral("http://cloud.test/skarvelin/status.php"))).status, 200);
        const auto r = send("GET", QUrl(QStringLiteral("http://cloud.test/old/status.php")));
        QCOMPARE(r.status, 308);
        QCOMPARE(r.header("Location"), QByteArray("http://cloud.test/skarvelin/status.php"));
        QCOMPARE(send("PROPFIND", QUrl(QStringLiteral("http://cloud.test/skarvelin/remote.php/dav/files/alice/")), {}, {{"Depth", "0"}}).status, 207);
    }

    void strictTransportSecurityOnEveryAnswer()
    {
        _server->setStrictTransportSecurity(true);
        // Asked for on two unrelated addresses, so the header cannot come from the handler of the
        // status page alone.
        QVERIFY(!send("GET", QUrl(QStringLiteral("http://cloud.test/status.php"))).header("Strict-Transport-Security").isEmpty());
        QVERIFY(!send("GET", QUrl(QStringLiteral("http://cloud.test/nothing"))).header("Strict-Transport-Security").isEmpty());
    }

    // The authorisation form, its redirect with a code, and the exchange of
    // the code, with the checks a real server makes.
    void authorizationCodeGrant_data()
    {
        QTest::addColumn<QString>("verifierSent");
        QTest::addColumn<QString>("redirectSent");
        QTest::addColumn<QByteArray>("clientAuth");
        QTest::addColumn<int>("status");
        const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789");
        const QString redirect = QStringLiteral("http://localhost:4242");
        const QByteArray client = "Basic " + QByteArray("cid:csecret").toBase64();
        // The row in which everything fits. The others change one thing each: a bad verifier or
        // redirect_uri gives 400, a bad or missing client identity 401.
        QTest::newRow("good") << verifier << redirect << client << 200;
        QTest::newRow("wrong verifier") << QStringLiteral("another-verifier") << redirect << client << 400;
        // An empty verifier means that the parameter is left out of the request, not that it is
        // sent empty.
        QTest::newRow("no verifier") << QString() << redirect << client << 400;
        QTest::newRow("other redirect_uri") << verifier << QStringLiteral("http://localhost:4243") << client << 400;
        QTest::newRow("wrong client") << verifier << redirect << QByteArray("Basic " + QByteArray("cid:nope").toBase64()) << 401;
        QTest::newRow("no client identity") << verifier << redirect << QByteArray() << 401;
    }
    void authorizationCodeGrant()
    {
        QFETCH(QString, verifierSent);
        QFETCH(QString, redirectSent);
        QFETCH(QByteArray, clientAuth);
        QFETCH(int, status);
        _server->oauth2().setClient(QStringLiteral("cid"), QStringLiteral("csecret"));
        _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        // Must be the same text as in the table, because the challenge made from it is what the
        // verifier of each row is measured against. The redirect address below is repeated from
        // the table for the same reason.
        const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789");
        // The S256 method of PKCE: the challenge is the SHA-256 of the verifier in URL-safe Base64
        // without padding. Ordinary Base64 could contain plus, slash and equals signs, and the
        // server would compute a different text.
        const QByteArray challenge = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QUrlQuery q;
        q.setQueryItems({ { QStringLiteral("response_type"), QStringLiteral("code") }, { QStringLiteral("client_id"), QStringLiteral("cid") },
            { QStringLiteral("redirect_uri"), QStringLiteral("http://localhost:4242") }, { QStringLiteral("state"), QStringLiteral("st4te") },
            { QStringLiteral("code_challenge"), QString::fromLatin1(challenge) }, { QStringLiteral("code_challenge_method"), QStringLiteral("S256") } });
        QUrl authorize(QStringLiteral("http://cloud.test/index.php/apps/oauth2/authorize"));
        authorize.setQuery(q);
        const auto form = sendRequest(*_nam, "GET", authorize, {}, {}, {}, {});
        QCOMPARE(form.status, 200);
        // The form has to hand the challenge on as a field, because the login is a separate
        // request and the server checks the verifier only at the exchange.
        QVERIFY(form.body.contains("name=\"code_challenge\""));

        // Stands for the browser that submits the form: all parameters of the first request plus
        // the login.
        QUrlQuery post = q;
        post.addQueryItem(QStringLiteral("user"), QStringLiteral("alice"));
        post.addQueryItem(QStringLiteral("password"), QStringLiteral("wrong"));
        const QUrl authorizePost(QStringLiteral("http://cloud.test/index.php/apps/oauth2/authorize"));
        // A wrong password stops here with 403, so no redirect and no code are given out.
        QCOMPARE(sendRequest(*_nam, "POST", authorizePost, post.query(QUrl::FullyEncoded).toLatin1(), {}, {}, {}).status, 403);
        // addQueryItem() appends and does not replace. Without the removal the query would hold
        // two passwords, the wrong one first.
        post.removeQueryItem(QStringLiteral("password"));
        post.addQueryItem(QStringLiteral("password"), QStringLiteral("secret"));
        const auto redirect = sendRequest(*_nam, "POST", authorizePost, post.query(QUrl::FullyEncoded).toLatin1(), {}, {}, {});
        QCOMPARE(redirect.status, 302);
        const QUrl location = QUrl::fromEncoded(redirect.header("Location"));
        // The browser must be sent back to the registered address, with only the query added.
        QCOMPARE(location.adjusted(QUrl::RemoveQuery), QUrl(QStringLiteral("http://localhost:4242")));
        const QUrlQuery back(location);
        // The state comes back unchanged, which lets the client match the answer to the request it
        // started.
        QCOMPARE(back.queryItemValue(QStringLiteral("state")), QStringLiteral("st4te"));
        const QString code = back.queryItemValue(QStringLiteral("code"));
        QVERIFY(QRegularExpression(QStringLiteral("^[a-zA-Z0-9]+$")).match(code).hasMatch());

        QUrlQuery exchange;
        exchange.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
        exchange.addQueryItem(QStringLiteral("code"), code);
        exchange.addQueryItem(QStringLiteral("redirect_uri"), redirectSent);
        if (!verifierSent.isEmpty())
            exchange.addQueryItem(QStringLiteral("code_verifier"), verifierSent);
        // The user and password passed to sendRequest below stay empty, so the Authorization
        // header carries the client's identity and nothing else.
        QList<QPair<QByteArray, QByteArray>> headers { { "Content-Type", "application/x-www-form-urlencoded" } };
        if (!clientAuth.isEmpty())
            headers.append({ "Authorization", clientAuth });
        const QUrl token(QStringLiteral("http://cloud.test/index.php/apps/oauth2/api/v1/token"));
        const auto tokens = sendRequest(*_nam, "POST", token, exchange.query(QUrl::FullyEncoded).toLatin1(), headers, {}, {});
        // The same request is sent a second time at the end. After a good exchange it must give
        // 400, since the code is used up, and a wrong client gets 401 both times, whatever became
        // of the code.
        QCOMPARE(tokens.status, status);
        if (status == 200) {
            const QJsonObject o = QJsonDocument::fromJson(tokens.body).object();
            QCOMPARE(o.value(QStringLiteral("user_id")).toString(), QStringLiteral("alice"));
            QCOMPARE(o.value(QStringLiteral("token_type")).toString(), QStringLiteral("Bearer"));
            // Asks the server for the owner of the token, so the token is known to be registered
            // and not just present in the answer.
            QVERIFY(!_server->oauth2().userForAccessToken(o.value(QStringLiteral("access_token")).toString()).isEmpty());
        }
        // A code is good for one exchange only.
        if (!clientAuth.isEmpty())
            QCOMPARE(sendRequest(*_nam, "POST", token, exchange.query(QUrl::FullyEncoded).toLatin1(), headers, {}, {}).status, status == 401 ? 401 : 400);
    }

    void appPasswordRevocation()
    {
        // An app password is a second password for the same user. The steps must stay in this
        // order: it has to work once before its removal can prove anything.
        _server->addAppPassword(QStringLiteral("alice"), QStringLiteral("app-token-1"));
        const QUrl revoke(QStringLiteral("http://cloud.test/ocs/v2.php/core/apppassword"));
        const QList<QPair<QByteArray, QByteArray>> ocs{{"OCS-APIREQUEST", "true"}};
        // the login password is no token and cannot be revoked
        QCOMPARE(sendRequest(*_nam, "DELETE", revoke, {}, ocs, "alice", "secret").status, 403);
        QCOMPARE(sendRequest(*_nam, "PROPFIND", dav(), {}, {{"Depth", "0"}}, "alice", "app-token-1").status, 207);
        // The token that makes the request is the one that is removed; no other parameter names
        // it. The lines after it show that only this token stops working, while the login password
        // still does.
        QCOMPARE(sendRequest(*_nam, "DELETE", revoke, {}, ocs, "alice", "app-token-1").status, 200);
        QCOMPARE(sendRequest(*_nam, "PROPFIND", dav(), {}, {{"Depth", "0"}}, "alice", "app-token-1").status, 401);
        QCOMPARE(sendRequest(*_nam, "PROPFIND", dav(), {}, {{"Depth", "0"}}, "alice", "secret").status, 207);
    }

    // ---- status and OCS ----

    void statusSwitches()
    {
        auto r = send("GET", QUrl(QStringLiteral("http://cloud.test/status.php")));
        QJsonObject o = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(o.value(QStringLiteral("installed")).toBool(), true);
        QCOMPARE(o.value(QStringLiteral("maintenance")).toBool(), false);

        _server->setVersion(QStringLiteral("23.0.4.1"));
        _server->setMaintenance(true);
        // The status page must go on answering during maintenance, because a client learns the
        // reason for the 503 of the DAV requests from it.
        r = send("GET", QUrl(QStringLiteral("http://cloud.test/status.php")));
        o = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(o.value(QStringLiteral("version")).toString(), QStringLiteral("23.0.4.1"));
        QCOMPARE(o.value(QStringLiteral("versionstring")).toString(), QStringLiteral("23.0.4"));
        QCOMPARE(o.value(QStringLiteral("maintenance")).toBool(), true);
        r = send("PROPFIND", dav(), {}, {{"Depth", "0"}});
        QCOMPARE(r.status, 503);
        QVERIFY(r.body.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<"));
    }

    void ocsFormatsAndStatusCodes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("apiHeader");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("statusText"); // what a client finds in the body
        // The same call counts as a success with code 100 in version 1 and 200 in version 2 of the
        // API, so a client has to look at the path it used. The HTTP status is 200 in both.
        QTest::newRow("v1 JSON") << QStringLiteral("/ocs/v1.php/cloud/user?format=json") << true << 200 << QByteArray("\"statuscode\":100");
        QTest::newRow("v2 JSON") << QStringLiteral("/ocs/v2.php/cloud/user?format=json") << true << 200 << QByteArray("\"statuscode\":200");
        QTest::newRow("v1 XML") << QStringLiteral("/ocs/v1.php/cloud/user") << true << 200 << QByteArray("<statuscode>100</statuscode>");
        QTest::newRow("v2 unknown endpoint") << QStringLiteral("/ocs/v2.php/cloud/nothing?format=json") << true << 404 << QByteArray("\"statuscode\":998");
        // The login is sent and is valid, yet the request is refused. Only the header is missing,
        // and code 997 tells this apart from other failures.
        QTest::newRow("without OCS-APIREQUEST") << QStringLiteral("/ocs/v2.php/cloud/user?format=json") << false << 401 << QByteArray("\"statuscode\":997");
    }
    void ocsFormatsAndStatusCodes()
    {
        QFETCH(QString, path);
        QFETCH(bool, apiHeader);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, statusText);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (apiHeader)
            headers.append(qMakePair(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true")));
        const auto r = send("GET", QUrl(QStringLiteral("http://cloud.test") + path), {}, headers);
        QCOMPARE(r.status, httpStatus);
        QVERIFY2(r.body.contains(statusText), r.body.constData());
        // Only the first row has both parts in its path, so the content of the user data is
        // checked once.
        if (path.contains(QLatin1String("v1.php/cloud/user")) && path.contains(QLatin1String("json"))) {
            const QJsonObject data = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
            QCOMPARE(data.value(QStringLiteral("id")).toString(), QStringLiteral("alice"));
            QCOMPARE(data.value(QStringLiteral("display-name")).toString(), QStringLiteral("Alice A."));
        }
        // Without the format parameter the answer is XML, so XML is the default and JSON has to be
        // asked for.
        if (!path.contains(QLatin1String("json")))
            QVERIFY(r.body.startsWith("<?xml version=\"1.0\"?>"));
    }

    void capabilitiesCanBeChangedByTests()
    {
        // Hides the dav() helper inside this test, which is why the URL is written out below.
        QJsonObject dav;
        dav.insert(QStringLiteral("chunking"), QStringLiteral("0.9"));
        QJsonObject over;
        over.insert(QStringLiteral("dav"), dav);
        // Only one nested value is passed. The checks below show that the merge goes into the
        // nested objects: the neighbour in the same section and the other sections keep their
        // defaults.
        _server->mergeCapabilities(over);
        const auto r = send("GET", QUrl(QStringLiteral("http://cloud.test/ocs/v2.php/cloud/capabilities?format=json")), {}, {{"OCS-APIREQUEST", "true"}});
        QCOMPARE(r.status, 200);
        // Follows a chain of keys into nested objects. A missing key gives an undefined value, and
        // toObject() on it an empty object, so a wrong path ends in an empty string and a failed
        // comparison.
        const auto at = [](QJsonValue v, const QStringList &keys) {
            for (const QString &k : keys)
                v = v.toObject().value(k);
            return v;
        };
        const QJsonValue caps = at(QJsonDocument::fromJson(r.body).object(),
            {QStringLiteral("ocs"), QStringLiteral("data"), QStringLiteral("capabilities")});
        QCOMPARE(at(caps, {QStringLiteral("dav"), QStringLiteral("chunking")}).toString(), QStringLiteral("0.9"));
        // merged over the defaults, not replacing them
        QCOMPARE(at(caps, {QStringLiteral("dav"), QStringLiteral("bulkupload")}).toString(), QStringLiteral("1.0"));
        QCOMPARE(at(caps, {QStringLiteral("core"), QStringLiteral("status"), QStringLiteral("version")}).toString(), _server->version());
        // the push endpoint follows the address the client used
        QCOMPARE(at(caps, {QStringLiteral("notify_push"), QStringLiteral("endpoints"), QStringLiteral("websocket")}).toString(),
            QStringLiteral("ws://cloud.test/push/ws"));
    }

    // ---- hostile input ----

    void pathsCannotEscapeTheUsersFiles_data()
    {
        QTest::addColumn<QByteArray>("target");
        // The rows use mixed upper and lower case in the escapes, because both decode to the same
        // dot. A check on the raw text would have to know all spellings.
        QTest::newRow("encoded dot-dot") << QByteArray("/remote.php/dav/files/alice/A/%2e%2e/%2E%2E/bob/secret.txt");
        QTest::newRow("dot-dot in the webdav path") << QByteArray("/remote.php/webdav/%2e%2e/%2e%2e/dav/files/bob/secret.txt");
        // Leads nowhere outside alice's files and is refused all the same. The rule is about dot
        // segments as such, not about where they end up.
        QTest::newRow("single dot") << QByteArray("/remote.php/dav/files/alice/%2e/top.txt");
        QTest::newRow("NUL byte") << QByteArray("/remote.php/dav/files/alice/top.txt%00.jpg");
    }
    void pathsCannotEscapeTheUsersFiles()
    {
        QFETCH(QByteArray, target);
        // The target really exists, so a path that did get through would be answered with bob's
        // content or at least not with the 400 that is expected.
        _server->files(QStringLiteral("bob"))->putFile(QStringLiteral("secret.txt"), "bob's");
        // Built by hand and given to handle() directly. The target then arrives exactly as
        // written, without QUrl or the network access manager between, either of which could
        // change the escapes.
        ServerRequest req;
        req.method = "GET";
        req.target = target;
        req.headers.append(qMakePair(QByteArrayLiteral("Authorization"), "Basic " + QByteArray("alice:secret").toBase64()));
        const ServerResponse r = _server->handle(req);
        QCOMPARE(r.status, 400);
        QVERIFY(r.body.contains("InvalidPath"));
    }

    // ---- fault injection and the request log ----

    void faultRulesAnswerInsteadOfTheServer()
    {
        FaultRule rule;
        QString error;
        // The path is a regular expression that covers everything below A. times=1 lets the rule
        // answer one request and then expire, so the later upload of the same file reaches the
        // server.
        QVERIFY(FaultRule::parse(QStringLiteral("PUT ^/remote\\.php/dav/files/alice/A/.* status=503 times=1"), &rule, &error));
        _server->addFault(rule);
        auto r = send("PUT", dav(QStringLiteral("A/x.txt")), "x");
        QCOMPARE(r.status, 503);
        // The injected status must look to the client like a real one: a matching network error
        // and the usual error body, although the rule gave only a number.
        QCOMPARE(r.error, QNetworkReply::ServiceUnavailableError);
        QVERIFY(r.body.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<"));
        // The fault replaces the request instead of following it, so nothing was stored.
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("A/x.txt")));
        // other methods and paths are not touched, and the rule is used up
        QCOMPARE(send("PUT", dav(QStringLiteral("B/x.txt")), "x").status, 201);
        QCOMPARE(send("PUT", dav(QStringLiteral("A/x.txt")), "x").status, 201);
    }

    void faultRuleParsing_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("delay");
        QTest::addColumn<qint64>("drop");
        QTest::addColumn<bool>("stall");
        // The columns show the defaults of a rule: status 0 means that none is forced, delay 0
        // none, and drop -1 that the connection stays up. -1 is used because 0 would be a real
        // number of bytes.
        QTest::newRow("status") << QStringLiteral("PUT /x status=507") << true << 507 << 0 << qint64(-1) << false;
        // The star stands for any method, and the dot is a regular expression that matches any
        // path that is not empty.
        QTest::newRow("any method, delay") << QStringLiteral("* . delay=250") << true << 0 << 250 << qint64(-1) << false;
        QTest::newRow("drop") << QStringLiteral("GET /big drop=1000 times=2") << true << 0 << 0 << qint64(1000) << false;
        QTest::newRow("stall") << QStringLiteral("GET /x stall") << true << 0 << 0 << qint64(-1) << true;
        // Method and pattern are both required, the options after them are not. The rows below
        // check that a bad pattern, an unknown option and a value that is no number make the whole
        // rule fail, so a typing error in a test cannot pass as a rule without effect.
        QTest::newRow("no pattern") << QStringLiteral("GET") << false << 0 << 0 << qint64(-1) << false;
        QTest::newRow("bad regex") << QStringLiteral("GET (unclosed") << false << 0 << 0 << qint64(-1) << false;
        QTest::newRow("unknown key") << QStringLiteral("GET /x colour=red") << false << 0 << 0 << qint64(-1) << false;
        QTest::newRow("non-numeric status") << QStringLiteral("GET /x status=oops") << false << 0 << 0 << qint64(-1) << false;
    }
    void faultRuleParsing()
    {
        QFETCH(QString, spec);
        QFETCH(bool, valid);
        QFETCH(int, status);
        QFETCH(int, delay);
        QFETCH(qint64, drop);
        QFETCH(bool, stall);
        FaultRule rule;
        QString error;
        QCOMPARE(FaultRule::parse(spec, &rule, &error), valid);
        // An error text is set exactly when parsing fails, so a caller can rely on either of the
        // two.
        QCOMPARE(error.isEmpty(), valid);
        if (!valid)
            return;
        QCOMPARE(rule.status, status);
        QCOMPARE(rule.transport.delayMs, delay);
        QCOMPARE(rule.transport.dropAfterBytes, drop);
        QCOMPARE(rule.transport.stall, stall);
    }

    void droppedConnectionGivesPartialBodyAndError()
    {
        const QByteArray big(300000, 'z');
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("big.bin"), big);
        FaultRule rule;
        rule.method = "GET";
        rule.path = QRegularExpression(QStringLiteral("big\\.bin$"));
        // A third of the 300000 bytes is delivered. The reply has to give both: an error as after
        // a closed connection, and exactly the bytes that had come through, so that resuming can
        // be tested.
        rule.transport.dropAfterBytes = 100000;
        _server->addFault(rule);
        const auto r = send("GET", dav(QStringLiteral("big.bin")));
        QCOMPARE(r.error, QNetworkReply::RemoteHostClosedError);
        QCOMPARE(r.body, big.left(100000));
    }

    void stalledRequestDoesNothingUntilAborted()
    {
        FaultRule rule;
        // Neither method nor status is set, so the rule applies to the PUT with its defaults.
        rule.path = QRegularExpression(QStringLiteral("stuck\\.txt$"));
        rule.transport.stall = true;
        _server->addFault(rule);
        QNetworkRequest req(dav(QStringLiteral("stuck.txt")));
        // Requests sent through the manager itself bypass sendRequest() and have to bring their
        // own login. The tests do this where they need the reply while it is still running.
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        QNetworkReply *reply = _nam->put(req, QByteArray("x"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // wait() gives false when the time runs out without a signal, which is what a stalled
        // request should do. The 300 ms always pass here.
        QVERIFY(!finished.wait(300));
        reply->abort();
        // Already counted right after abort(), without a return to the event loop: the signal
        // comes from inside the call.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("stuck.txt")));
        delete reply;
    }

    void delayedRequestCanBeAbortedBeforeItTakesEffect()
    {
        FaultRule rule;
        rule.path = QRegularExpression(QStringLiteral("slow\\.txt$"));
        rule.transport.delayMs = 200;
        _server->addFault(rule);
        QNetworkRequest req(dav(QStringLiteral("slow.txt")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        QNetworkReply *reply = _nam->put(req, QByteArray("x"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // 20 ms lie well within the delay of 200, so the abort comes before the server has handled
        // the request. The reply is given as context, so the timer cannot fire on a deleted
        // object.
        QTimer::singleShot(20, reply, &QNetworkReply::abort);
        QVERIFY(finished.wait());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QTest::qWait(300); // past the delay: the request must stay undone
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("slow.txt")));
        delete reply;

        // and without the abort it completes after the delay
        QCOMPARE(send("PUT", dav(QStringLiteral("slow.txt")), "x").status, 201);
    }

    void downloadArrivesInPiecesWithProgress()
    {
        QByteArray big(1000000, '\0');
        // The bytes repeat every 251 positions. 251 is prime and fits no block size that is a
        // power of two, so pieces that are swapped, doubled or missing would change the content.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i % 251);
        _server->files(QStringLiteral("alice"))->putFile(QStringLiteral("big.bin"), big);
        QNetworkRequest req(dav(QStringLiteral("big.bin")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        QNetworkReply *reply = _nam->get(req);
        QSignalSpy progress(reply, &QNetworkReply::downloadProgress);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QByteArray received;
        // Collects the pieces as they come, as a client does that writes to a file. The lambda
        // uses local variables by reference, so the reply has to be deleted before the test
        // returns.
        connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
        QVERIFY(finished.wait());
        // Picks up what arrived between the last readyRead and the end.
        received += reply->readAll();
        QCOMPARE(received, big);
        QVERIFY(progress.count() > 1);
        // The two arguments are the bytes received and the total. At the end both equal the size
        // of the file.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(big.size()));
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(big.size()));
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(big.size()));
        delete reply;
    }

    void uploadBodyComesFromADevice()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("up.bin")));
        QVERIFY(f.open(QIODevice::ReadWrite));
        const QByteArray data(200000, 'u');
        f.write(data);
        // Writing left the position at the end of the file, and the upload starts from the current
        // position. Without this step it would send nothing.
        f.seek(0);
        QNetworkRequest req(dav(QStringLiteral("up.bin")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        // The reply reads from the file while it runs, so the file has to stay open until
        // finished. It is declared before the reply and closed only at the end of the test.
        QNetworkReply *reply = _nam->put(req, &f);
        QSignalSpy upload(reply, &QNetworkReply::uploadProgress);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("up.bin")), data);
        QVERIFY(!upload.isEmpty());
        delete reply;
    }

    void requestLogShowsRequestsWithoutSecrets()
    {
        // Makes the two requests below the entries 0 and 1, whatever was sent before.
        _server->clearRequestLog();
        send("PROPFIND", dav(QStringLiteral("A")), propfindAll, {{"Depth", "1"}});
        send("GET", dav(QStringLiteral("missing")));
        const auto log = _server->requestLog();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).method, QByteArray("PROPFIND"));
        QCOMPARE(log.at(0).path, QStringLiteral("/remote.php/dav/files/alice/A"));
        QCOMPARE(log.at(0).status, 207);
        QCOMPARE(log.at(0).user, QStringLiteral("alice"));
        // The body is kept in full, so tests can check what a client asked for. Only the login is
        // masked, as the loop below checks: the scheme stays readable, the rest does not.
        QCOMPARE(log.at(0).body, propfindAll);
        QCOMPARE(log.at(1).status, 404);
        for (const auto &h : log.at(0).headers) {
            if (h.first == "Authorization")
                QCOMPARE(h.second, QByteArray("Basic <redacted>"));
        }
    }

    // ---- transfer protocols ----

    void firstProtocolChunksAppearOnlyWhenComplete_data()
    {
        QTest::addColumn<QList<int>>("order");
        // The numbers are chunk indexes in the order of sending. The second row sends the short
        // final chunk first, and the third stands for an upload that starts in the middle and adds
        // the first chunk at the end.
        QTest::newRow("in order") << QList<int>{0, 1, 2};
        QTest::newRow("last chunk first") << QList<int>{2, 0, 1};
        QTest::newRow("resumed, wrapping around") << QList<int>{1, 2, 0};
    }
    void firstProtocolChunksAppearOnlyWhenComplete()
    {
        QFETCH(QList<int>, order);
        // 12 bytes in chunks of 5: "aaaaa", "bbbbb" and "cc". mid(10, 5) stops at the end of the
        // data, so chunk 2 has 2 bytes.
        const QByteArray data = "aaaaabbbbbcc";
        for (int i = 0; i < order.size(); ++i) {
            const int k = order.at(i);
            // The name carries the whole protocol: the target, a marker, the number of the
            // transfer, the count of chunks and the index of this one.
            const QString name = QStringLiteral("A/big.bin-chunking-4711-3-%1").arg(k);
            QList<QPair<QByteArray, QByteArray>> headers{{"VY-Chunked", "1"}, {"VY-Total-Length", "12"}, {"VY-Chunk-Size", "5"},
                {"X-VY-Mtime", "1300000000"}};
            // The checksum covers the whole file but travels with chunk 2. When that chunk is sent
            // first, the server has to keep the checksum until the others have arrived.
            if (k == 2)
                headers.append({"VY-Checksum", sha1Header(data)});
            const auto r = send("PUT", dav(name), data.mid(k * 5, 5), headers);
            // Means the last one sent, not the one with the highest index. The file is complete
            // once all three are there, in any order.
            const bool last = i == order.size() - 1;
            QVERIFY2(r.status == 201 || r.status == 204, qPrintable(QString::number(r.status)));
            // ETag and file appear together with the completing chunk and not before, so a client
            // can use the ETag as the sign that the upload is done.
            QCOMPARE(r.header("ETag").isEmpty(), !last);
            QCOMPARE(_server->files(QStringLiteral("alice"))->find(QStringLiteral("A/big.bin")) != nullptr, last);
            if (last) {
                QCOMPARE(r.header("X-VY-MTime"), QByteArray("accepted"));
                QCOMPARE(QString::fromUtf8(r.header("VY-FileId")), idOf(QStringLiteral("A/big.bin")));
            }
        }
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("A/big.bin")), data);
        QCOMPARE(send("GET", dav(QStringLiteral("A/big.bin"))).header("VY-Checksum"), sha1Header(data));
        // chunk names never show up as files
        QCOMPARE(propfind(QStringLiteral("A")).size(), 4); // A/, a1.txt, sub/, big.bin
    }

    void firstProtocolRefusesDamagedAssembly()
    {
        // Both chunks arrive whole and their 6 bytes match the announced length. Only the checksum
        // shows that the second one is damaged, "XYZ" in place of "def".
        const QList<QPair<QByteArray, QByteArray>> base{{"VY-Chunked", "1"}, {"VY-Total-Length", "6"}};
        QCOMPARE(send("PUT", dav(QStringLiteral("x.bin-chunking-9-2-0")), "abc", base).status, 201);
        auto last = base;
        last.append({"VY-Checksum", sha1Header("abcdef")});
        // The check can run only when the parts are joined, so the first chunk was still accepted.
        // The file must not be created.
        QCOMPARE(send("PUT", dav(QStringLiteral("x.bin-chunking-9-2-1")), "XYZ", last).status, 400);
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("x.bin")));
        // without the chunk header such a name is just a name
        QCOMPARE(send("PUT", dav(QStringLiteral("y.bin-chunking-9-2-0")), "plain").status, 201);
        QVERIFY(_server->files(QStringLiteral("alice"))->find(QStringLiteral("y.bin-chunking-9-2-0")));
    }

    void ngUploadCanBeListedResumedAndAssembled()
    {
        const QUrl coll(QStringLiteral("http://cloud.test/remote.php/dav/uploads/alice/98765"));
        // Pads the number with zeros to 16 digits, so that sorting by name gives the numeric
        // order; unpadded, 10 would come before 2.
        const auto chunkUrl = [&](int n) { return QUrl(coll.toString() + QStringLiteral("/%1").arg(n, 16, 10, QLatin1Char('0'))); };
        // The upload folder is made once and its name identifies the transfer. Making it again
        // gives 405, so an existing transfer is not emptied by accident.
        QCOMPARE(send("MKCOL", coll, {}, {{"VY-Total-Length", "9"}}).status, 201);
        QCOMPARE(send("MKCOL", coll).status, 405);
        // The chunks hold 3 bytes each, so their offsets are 0, 3 and 6. All of them go to the
        // upload folder, and the target stays invisible until the MOVE.
        QCOMPARE(send("PUT", chunkUrl(0), "abc", {{"VY-Chunk-Offset", "0"}}).status, 201);
        QCOMPARE(send("PUT", chunkUrl(1), "def", {{"VY-Chunk-Offset", "3"}}).status, 201);
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("B/ng.bin")));

        // a later run lists what the server holds ...
        const auto listing = send("PROPFIND", coll, "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/></d:prop></d:propfind>",
            {{"Depth", "1"}});
        QCOMPARE(listing.status, 207);
        const Props p = parseMultistatus(listing.body);
        QCOMPARE(p.keys(), QStringList({QStringLiteral("/remote.php/dav/uploads/alice/98765/"),
                               QStringLiteral("/remote.php/dav/uploads/alice/98765/0000000000000000"),
                               QStringLiteral("/remote.php/dav/uploads/alice/98765/0000000000000001")}));
        // The size tells a resuming client how far it got: two chunks of 3 bytes, so it goes on
        // with chunk 2 at offset 6.
        QCOMPARE(p.value(QStringLiteral("/remote.php/dav/uploads/alice/98765/0000000000000001")).value(QStringLiteral("getcontentlength")), QStringLiteral("3"));

        // ... sends the rest and assembles
        QCOMPARE(send("PUT", chunkUrl(2), "ghi", {{"VY-Chunk-Offset", "6"}}).status, 201);
        // The file is assembled by moving the special item .file out of the upload folder. Its
        // Destination has to be a full address in the files area, while the source lies in the
        // uploads area.
        const QByteArray dest = "http://cloud.test/remote.php/dav/files/alice/B/ng.bin";
        const auto moved = send("MOVE", QUrl(coll.toString() + QStringLiteral("/.file")), {},
            {{"Destination", dest}, {"VY-Total-Length", "9"}, {"VY-Checksum", sha1Header("abcdefghi")}, {"X-VY-Mtime", "1200000000"}});
        QCOMPARE(moved.status, 201);
        QVERIFY(!moved.header("VY-FileId").isEmpty());
        // The answer to the MOVE must carry the final ETag and id, because it is the only answer
        // that belongs to the finished file.
        QCOMPARE(QString::fromUtf8(moved.header("ETag")), etagOf(QStringLiteral("B/ng.bin")));
        QCOMPARE(moved.header("X-VY-MTime"), QByteArray("accepted"));
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("B/ng.bin")), QByteArray("abcdefghi"));
        QCOMPARE(send("PROPFIND", coll, {}, {{"Depth", "0"}}).status, 404); // the collection is gone
    }

    void ngAssemblyRefusals_data()
    {
        QTest::addColumn<QByteArray>("totalLength");
        QTest::addColumn<QByteArray>("ifHeader"); // "current" stands for B/b1.txt's ETag
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<int>("status");
        // The single chunk "abcdef" has 6 bytes, so an announced length of 7 means that something
        // is missing. The other rows give the right length, and each of the refused ones fails for
        // its own reason.
        QTest::newRow("length differs") << QByteArray("7") << QByteArray() << QByteArray() << 400;
        QTest::newRow("stale ETag in If") << QByteArray("6") << QByteArray("\"0000\"") << QByteArray() << 412;
        QTest::newRow("checksum differs") << QByteArray("6") << QByteArray() << sha1Header("other!") << 400;
        QTest::newRow("current ETag in If") << QByteArray("6") << QByteArray("current") << QByteArray() << 204;
    }
    void ngAssemblyRefusals()
    {
        QFETCH(QByteArray, totalLength);
        QFETCH(QByteArray, ifHeader);
        QFETCH(QByteArray, checksum);
        QFETCH(int, status);
        const QUrl coll(QStringLiteral("http://cloud.test/remote.php/dav/uploads/alice/5"));
        QCOMPARE(send("MKCOL", coll).status, 201);
        QCOMPARE(send("PUT", QUrl(coll.toString() + QStringLiteral("/0000000000000000")), "abcdef").status, 201);
        const QByteArray dest = "http://cloud.test/remote.php/dav/files/alice/B/b1.txt";
        QList<QPair<QByteArray, QByteArray>> headers{{"Destination", dest}, {"VY-Total-Length", totalLength}};
        if (ifHeader == "current")
            ifHeader = etagOf(QStringLiteral("B/b1.txt")).toUtf8();
        // The condition goes into an If header and not into If-Match: the request is addressed to
        // .file in the upload folder, while the ETag belongs to the target. The header therefore
        // names the target in angle brackets, then the ETag in square brackets inside a list. The
        // ETag brings its own quotes.
        if (!ifHeader.isEmpty())
            headers.append({"If", "<" + dest + "> ([" + ifHeader + "])"});
        if (!checksum.isEmpty())
            headers.append({"VY-Checksum", checksum});
        QCOMPARE(send("MOVE", QUrl(coll.toString() + QStringLiteral("/.file")), {}, headers).status, status);
        // The target existed before, so success is a replacement with 204, and after a refusal the
        // old "bee" has to be there.
        QCOMPARE(_server->files(QStringLiteral("alice"))->readFile(QStringLiteral("B/b1.txt")), status == 204 ? QByteArray("abcdef") : QByteArray("bee"));
        // a refused assembly keeps the chunks for another try
        QCOMPARE(send("PROPFIND", coll, {}, {{"Depth", "0"}}).status, status == 204 ? 404 : 207);
    }

    void protocolsFollowTheCapabilitySwitches_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QList<QPair<QByteArray, QByteArray>>>("headers");
        // Each row names a capability and a request that needs it. The request is sent twice,
        // first with the default capabilities and then with that one changed, so an answer that
        // ignored the switch would show.
        QTest::newRow("NG chunking") << QStringLiteral("dav") << QStringLiteral("chunking") << QByteArray("MKCOL")
                                     << QStringLiteral("/remote.php/dav/uploads/alice/1") << QList<QPair<QByteArray, QByteArray>>();
        QTest::newRow("bulk upload") << QStringLiteral("dav") << QStringLiteral("bulkupload") << QByteArray("POST")
                                     << QStringLiteral("/remote.php/dav/bulk") << QList<QPair<QByteArray, QByteArray>>{{"Content-Type", "multipart/related; boundary=x"}};
        QTest::newRow("file locking") << QStringLiteral("files") << QStringLiteral("locking") << QByteArray("LOCK")
                                      << QStringLiteral("/remote.php/dav/files/alice/top.txt") << QList<QPair<QByteArray, QByteArray>>{{"X-User-Lock", "1"}};
    }
    void protocolsFollowTheCapabilitySwitches()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        using Headers = QList<QPair<QByteArray, QByteArray>>;
        // The alias is needed because QFETCH is a macro: the comma in the type would split it into
        // two arguments.
        QFETCH(Headers, headers);
        const QUrl url(QStringLiteral("http://cloud.test") + path);
        // Only the closing delimiter, which is a valid bulk upload without any files. It is enough
        // to see whether the address answers, and stores nothing.
        const QByteArray body = method == "POST" ? QByteArray("--x--\r\n") : QByteArray();
        const int onStatus = send(method, url, body, headers).status;
        QVERIFY2(onStatus >= 200 && onStatus < 300, qPrintable(QString::number(onStatus)));
        // Takes the current section and changes one key in it, so the other capabilities of the
        // section keep their values.
        QJsonObject sectionObject = _server->capabilities().value(section).toObject();
        sectionObject.insert(key, QStringLiteral("0.9"));
        QJsonObject over;
        over.insert(section, sectionObject);
        _server->mergeCapabilities(over);
        const int offStatus = send(method, url, body, headers).status;
        // Depending on the protocol the address is unknown or the method is not allowed there;
        // both tell the client that the feature is absent.
        QVERIFY2(offStatus == 404 || offStatus == 405, qPrintable(QString::number(offStatus)));
    }

    void bulkUploadCreatesFilesAndReportsPerFileErrors()
    {
        FaultRule rule;
        QString error;
        // BULKFILE is a method name that exists only for fault rules. It addresses a single file
        // inside a bulk request by its path, and the body given here becomes the error message of
        // that file.
        QVERIFY(FaultRule::parse(QStringLiteral("BULKFILE ^/bulk/f0117\\.txt$ body=quota-exceeded-for-this-one"), &rule, &error));
        _server->addFault(rule);
        QHttpMultiPart multi(QHttpMultiPart::RelatedType);
        const int count = 250;
        for (int i = 0; i < count; ++i) {
            const QByteArray content = "file number " + QByteArray::number(i);
            QHttpPart part;
            part.setRawHeader("Content-Length", QByteArray::number(content.size()));
            part.setRawHeader("Content-Type", "application/octet-stream");
            // File 3 carries a digest that does not belong to its content, so it fails by the
            // server's own check, in contrast to file 117, which fails by the rule.
            part.setRawHeader("X-File-MD5", i == 3 ? QByteArray("00000000000000000000000000000000")
                                                  : QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
            part.setRawHeader("X-File-Mtime", "1250000000");
            // The number is padded to four digits, so file 7 becomes /bulk/f0007.txt. The loop
            // over the answer builds the same text to find its entry.
            part.setRawHeader("X-File-Path", QStringLiteral("/bulk/f%1.txt").arg(i, 4, 10, QLatin1Char('0')).toUtf8());
            part.setBody(content);
            multi.append(part);
        }
        // The folder has to exist before the upload, which sends only files.
        QVERIFY(send("MKCOL", dav(QStringLiteral("bulk"))).status == 201);
        QNetworkRequest req(QUrl(QStringLiteral("http://cloud.test/remote.php/dav/bulk")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        // The reply reads from the multipart object while it runs, so that object lives in the
        // test and not in the loop or a helper.
        QNetworkReply *reply = _nam->post(req, &multi);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait());
        // The request as a whole succeeds although two files fail. A client must look at the entry
        // of each file, and a bad one must not stop those after it.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        delete reply;
        QCOMPARE(answer.size(), count);
        DavTree *t = _server->files(QStringLiteral("alice"));
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("/bulk/f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            const QJsonObject entry = answer.value(path).toObject();
            const bool shouldFail = i == 117 || i == 3;
            QCOMPARE(entry.value(QStringLiteral("error")).toBool(), shouldFail);
            // Keys in the answer start with a slash, paths in the tree do not, hence the mid(1).
            QCOMPARE(t->find(path.mid(1)) != nullptr, !shouldFail);
            if (!shouldFail) {
                QCOMPARE(t->readFile(path.mid(1)), "file number " + QByteArray::number(i));
                QCOMPARE(entry.value(QStringLiteral("fileid")).toString(), t->fileIdOf(t->find(path.mid(1))));
                // The tree keeps ETags without quotes and the answer sends them with quotes, as a
                // header would.
                QCOMPARE(entry.value(QStringLiteral("etag")).toString().toUtf8(), '"' + t->find(path.mid(1))->etag + '"');
                QCOMPARE(entry.value(QStringLiteral("permissions")).toString(), QStringLiteral("RGDNVW"));
                QCOMPARE(entry.value(QStringLiteral("X-VY-MTime")).toString(), QStringLiteral("accepted"));
                QCOMPARE(t->find(path.mid(1))->mtime, qint64(1250000000));
            }
        }
        QCOMPARE(answer.value(QStringLiteral("/bulk/f0117.txt")).toObject().value(QStringLiteral("message")).toString(),
            QStringLiteral("quota-exceeded-for-this-one"));
        QCOMPARE(answer.value(QStringLiteral("/bulk/f0003.txt")).toObject().value(QStringLiteral("message")).toString(),
            QStringLiteral("Computed md5 hash is incorrect."));
    }

    void malformedBulkBodiesAreRefusedWithoutStoringAnything_data()
    {
        QTest::addColumn<QByteArray>("body");
        // The length of a part can come from its header or from the next delimiter. This row has
        // neither, so the end of the part cannot be known.
        QTest::newRow("no closing delimiter") << QByteArray("--b\r\nX-File-Path: /x.txt\r\n\r\nabc");
        // Both bad lengths come with an otherwise complete body. The length must be checked
        // against 0 and against the bytes that are left before it is used to cut out the content.
        QTest::newRow("negative part length") << QByteArray("--b\r\nContent-Length: -3\r\nX-File-Path: /x.txt\r\n\r\nabc\r\n--b--\r\n");
        QTest::newRow("part length past the end") << QByteArray("--b\r\nContent-Length: 999\r\nX-File-Path: /x.txt\r\n\r\nabc\r\n--b--\r\n");
        // After the delimiter only a line end or the two closing hyphens may follow.
        QTest::newRow("garbage after delimiter") << QByteArray("--bXX\r\n\r\nabc\r\n--b--\r\n");
    }
    void malformedBulkBodiesAreRefusedWithoutStoringAnything()
    {
        QFETCH(QByteArray, body);
        const auto r = send("POST", QUrl(QStringLiteral("http://cloud.test/remote.php/dav/bulk")), body,
            {{"Content-Type", "multipart/related; boundary=b"}});
        QCOMPARE(r.status, 400);
        QVERIFY(!_server->files(QStringLiteral("alice"))->find(QStringLiteral("x.txt")));
    }

    void asyncUploadsAnswerThroughThePoll()
    {
        // The second argument is the number of polls that still answer "started". With 1, the
        // first poll finds the job running and the second finds it finished.
        _server->setAsyncUploads(true, 1);
        auto r = send("PUT", dav(QStringLiteral("async.txt")), "later", {{"X-VY-Mtime", "1600000000"}});
        QCOMPARE(r.status, 202);
        const QByteArray location = r.header("VY-JobStatus-Location");
        // The location is a path without a host, so the test puts the host in front, as a client
        // has to.
        QVERIFY(location.startsWith('/'));
        const QUrl poll(QStringLiteral("http://cloud.test") + QString::fromUtf8(location));
        auto p = QJsonDocument::fromJson(send("GET", poll).body).object();
        QCOMPARE(p.value(QStringLiteral("status")).toString(), QStringLiteral("started"));
        p = QJsonDocument::fromJson(send("GET", poll).body).object();
        QCOMPARE(p.value(QStringLiteral("status")).toString(), QStringLiteral("finished"));
        // The final poll brings the values that a direct upload would give in its headers.
        QCOMPARE(p.value(QStringLiteral("fileId")).toString(), idOf(QStringLiteral("async.txt")));
        QCOMPARE(p.value(QStringLiteral("ETag")).toString(), etagOf(QStringLiteral("async.txt")));

        // a failed upload reports its code and message through the poll
        r = send("PUT", dav(QStringLiteral("top.txt")), "x", {{"If-Match", "\"0000\""}});
        // The precondition fails, but the upload is accepted with 202 all the same. The 412
        // appears only in the job, so a client that looks at the first answer alone would miss it.
        QCOMPARE(r.status, 202);
        const QUrl poll2(QStringLiteral("http://cloud.test") + QString::fromUtf8(r.header("VY-JobStatus-Location")));
        // Uses up the poll that answers "started"; its result does not matter here.
        send("GET", poll2);
        p = QJsonDocument::fromJson(send("GET", poll2).body).object();
        QCOMPARE(p.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QCOMPARE(p.value(QStringLiteral("errorCode")).toInt(), 412);
        QVERIFY(!p.value(QStringLiteral("errorMessage")).toString().isEmpty());
        // another user's job is not visible
        QCOMPARE(sendRequest(*_nam, "GET", poll, {}, {}, "bob", "hunter2").status, 404);
    }

    void checksumRecalculation_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        // "abcdefghij"
        QTest::newRow("SHA1") << QByteArray("SHA1") << QStringLiteral("27.1.2.1") << 200 << QByteArray("SHA1:d68c19a0a345b7eab78d5e11e991c026ec60db63");
        QTest::newRow("MD5") << QByteArray("MD5") << QStringLiteral("27.1.2.1") << 200 << QByteArray("MD5:a925576942e94b2ef57a066101b48876");
        // Worked by hand for "abcdefghij": the letters add up to 1015, plus 1 gives 1016 = 0x3f8,
        // and the running totals add up to 5510 = 0x1586. The row also runs with version 24, next
        // to the refused 23 further down.
        QTest::newRow("ADLER32") << QByteArray("ADLER32") << QStringLiteral("24.0.0.1") << 200 << QByteArray("ADLER32:158603f8");
        QTest::newRow("unknown type") << QByteArray("CRC99") << QStringLiteral("27.1.2.1") << 400 << QByteArray();
        QTest::newRow("server too old") << QByteArray("SHA1") << QStringLiteral("23.0.4.1") << 501 << QByteArray();
    }
    void checksumRecalculation()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, version);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        _server->setVersion(version);
        // The request has no body. The header names the type, and the server computes the checksum
        // from the content it holds.
        const auto r = send("PATCH", dav(QStringLiteral("top.txt")), {}, {{"X-Recalculate-Hash", type}});
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("VY-Checksum"), answer);
        // The result is also stored, so a later download carries it without another request.
        if (status == 200)
            QCOMPARE(send("GET", dav(QStringLiteral("top.txt"))).header("VY-Checksum"), answer);
    }

    void userLocks_data()
    {
        QTest::addColumn<QString>("heldBy"); // empty: unlocked
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("lockAfter");
        QTest::addColumn<QString>("ownerAfter");
        QTest::newRow("lock a free file") << QString() << QByteArray("LOCK") << 200 << QStringLiteral("1") << QStringLiteral("alice");
        QTest::newRow("lock my own lock again") << QStringLiteral("alice") << QByteArray("LOCK") << 200 << QStringLiteral("1") << QStringLiteral("alice");
        QTest::newRow("lock bob's file") << QStringLiteral("bob") << QByteArray("LOCK") << 423 << QStringLiteral("1") << QStringLiteral("bob");
        QTest::newRow("unlock mine") << QStringLiteral("alice") << QByteArray("UNLOCK") << 200 << QStringLiteral("0") << QString();
        QTest::newRow("unlock bob's") << QStringLiteral("bob") << QByteArray("UNLOCK") << 423 << QStringLiteral("1") << QStringLiteral("bob");
        QTest::newRow("unlock a free file") << QString() << QByteArray("UNLOCK") << 412 << QStringLiteral("0") << QString();
        // The text in brackets is only a mark for the test, which cuts it off to get the owner's
        // name and makes the lock old enough.
        QTest::newRow("expired lock is free") << QStringLiteral("bob (expired)") << QByteArray("LOCK") << 200 << QStringLiteral("1") << QStringLiteral("alice");
    }
    void userLocks()
    {
        QFETCH(QString, heldBy);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QString, lockAfter);
        QFETCH(QString, ownerAfter);
        DavNode *node = _server->files(QStringLiteral("alice"))->find(QStringLiteral("top.txt"));
        if (!heldBy.isEmpty()) {
            const bool expired = heldBy.endsWith(QLatin1String("(expired)"));
            node->lock.locked = true;
            node->lock.owner = heldBy.section(QLatin1Char(' '), 0, 0);
            // Upper case makes this name differ from the display name the server knows. When alice
            // locks her own file again, "Alice A." in the answer therefore proves that the lock
            // was written anew.
            node->lock.ownerDisplayName = node->lock.owner.toUpper();
            // An expired lock is 4000 seconds old and has passed its timeout of 1800; a valid one
            // is 10 seconds old.
            node->lock.time = QDateTime::currentSecsSinceEpoch() - (expired ? 4000 : 10);
            node->lock.timeout = 1800;
        }
        const auto r = send(method, dav(QStringLiteral("top.txt")), {}, {{"X-User-Lock", "1"}});
        QCOMPARE(r.status, status);
        // the answer carries the lock as the file now has it
        const Props answer = {{QString(), [&] {
                                   // The answer to LOCK and UNLOCK is a bare prop element without
                                   // responses, so parseMultistatus() would find nothing in it.
                                   // The loop enters prop and reads each child as plain text. The
                                   // result is wrapped in Props under an empty key and read with
                                   // first(), like a listing of one item.
                                   QMap<QString, QString> m;
                                   QXmlStreamReader x(r.body);
                                   while (!x.atEnd()) {
                                       if (x.readNextStartElement() && x.name() != QLatin1String("prop"))
                                           m.insert(x.name().toString(), x.readElementText());
                                   }
                                   return m;
                               }()}};
        // Also holds for refusals: a 423 has to tell who holds the lock, and a 412 that there is
        // none. The listing afterwards must agree with the answer.
        QCOMPARE(answer.first().value(QStringLiteral("lock")), lockAfter);
        QCOMPARE(answer.first().value(QStringLiteral("lock-owner")), ownerAfter);
        const auto listed = propfind(QStringLiteral("top.txt"), "0").first();
        QCOMPARE(listed.value(QStringLiteral("lock")), lockAfter);
        QCOMPARE(listed.value(QStringLiteral("lock-owner")), ownerAfter);
        // Only when alice holds the lock at the end are its details known in advance: her display
        // name, a time that was set, and the timeout of 1800.
        if (lockAfter == QLatin1String("1") && ownerAfter == QLatin1String("alice")) {
            QCOMPARE(answer.first().value(QStringLiteral("lock-owner-displayname")), QStringLiteral("Alice A."));
            QVERIFY(answer.first().value(QStringLiteral("lock-time")).toLongLong() > 0);
            QCOMPARE(answer.first().value(QStringLiteral("lock-timeout")), QStringLiteral("1800"));
        }
    }

    // ---- disk storage ----

    void diskStorageKeepsFilesAndIdsAcrossRestarts()
    {
        QTemporaryDir dir;
        // Declared outside the block, because they have to outlive the first server, whose
        // destruction at the end of the block stands for the shutdown.
        QString id, etag;
        {
            TestServer server;
            QString error;
            // The folder is set before the user is added, so that alice's files are looked for in
            // it. All the disk tests keep this order.
            QVERIFY(server.setDataDirectory(dir.path(), &error));
            QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
            // The helpers send() and propfind() are tied to the shared server, so the disk tests
            // use sendRequest() with a manager of their own.
            TestServerNam nam(&server);
            QCOMPARE(sendRequest(nam, "MKCOL", dav(QStringLiteral("Docs"))).status, 201);
            QCOMPARE(sendRequest(nam, "PUT", dav(QStringLiteral("Docs/a.txt")), "on disk", {{"X-VY-Mtime", "1400000000"}}).status, 201);
            QCOMPARE(sendRequest(nam, "MOVE", dav(QStringLiteral("Docs/a.txt")), {}, {{"Destination", dav(QStringLiteral("b.txt")).toEncoded()}}).status, 201);
            const auto p = parseMultistatus(sendRequest(nam, "PROPFIND", dav(QStringLiteral("b.txt")), propfindAll, {{"Depth", "0"}}).body);
            id = p.first().value(QStringLiteral("id"));
            etag = p.first().value(QStringLiteral("getetag"));
        }
        // The files lie on disk as a user would expect, one folder per user with plain names
        // inside, so they can be checked without the server. The move has to be carried out on
        // disk too.
        QFile f(dir.filePath(QStringLiteral("alice/b.txt")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("on disk"));
        // The time sent with the upload is set on the file itself, and moving the file must not
        // change it.
        QCOMPARE(QFileInfo(f).lastModified().toSecsSinceEpoch(), qint64(1400000000));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("alice/Docs"))).isDir());

        TestServer again;
        QString error;
        QVERIFY(again.setDataDirectory(dir.path(), &error));
        QVERIFY(again.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        TestServerNam nam(&again);
        const auto p = parseMultistatus(sendRequest(nam, "PROPFIND", dav(), propfindAll, {{"Depth", "1"}}).body);
        const auto b = p.value(QStringLiteral("/remote.php/dav/files/alice/b.txt"));
        // Only the first eight digits are compared. The rest of the id belongs to the server
        // instance and changes with a restart.
        QCOMPARE(b.value(QStringLiteral("id")).left(8), id.left(8));
        QCOMPARE(b.value(QStringLiteral("getetag")), etag);
        // The server keeps its own data in a folder named .testserver, which must not be offered
        // to clients.
        QVERIFY(!p.contains(QStringLiteral("/remote.php/dav/files/alice/.testserver/")));
        QCOMPARE(p.size(), 3); // root, Docs, b.txt
    }

    // Files that lie in the data folder before the first start get ids of
    // their own (none shared with the user's root), and their previews are
    // found by those ids.
    void filesFoundOnDiskGetIdsOfTheirOwn()
    {
        QTemporaryDir dir;
        // Everything is put in place before a server exists, so the server has to find these files
        // by itself and give them ids.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("alice/Photos")));
        QFile text(dir.filePath(QStringLiteral("alice/hello.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly) && text.write("hello") == 5);
        // Closed so that the content has reached the disk when the server reads it.
        text.close();
        QImage picture(8, 8, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(dir.filePath(QStringLiteral("alice/Photos/dot.png")), "PNG"));

        TestServer server;
        QString error;
        QVERIFY(server.setDataDirectory(dir.path(), &error));
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        TestServerNam nam(&server);
        const Props p = parseMultistatus(sendRequest(nam, "PROPFIND", dav(), propfindAll, {{"Depth", "infinity"}}).body);
        QCOMPARE(p.size(), 4); // root, Photos, dot.png, hello.txt
        // A set drops duplicates, so it has as many entries as the listing only if no two items
        // share an id.
        QSet<QString> ids;
        for (const auto &props : p)
            ids.insert(props.value(QStringLiteral("id")));
        QCOMPARE(ids.size(), p.size());

        const auto preview = [&](const QString &file) {
            // The preview address takes the bare number, so the suffix is cut off and the leading
            // zeros go with the conversion: 00000012 becomes 12.
            const quint64 number = p.value(QStringLiteral("/remote.php/dav/files/alice/") + file).value(QStringLiteral("id")).left(8).toULongLong();
            return sendRequest(nam, "GET", QUrl(QStringLiteral("http://cloud.test/index.php/core/preview?fileId=%1&x=4&y=4").arg(number)));
        };
        const TestServerAnswer image = preview(QStringLiteral("Photos/dot.png"));
        QCOMPARE(image.status, 200);
        // The picture has 8 by 8 pixels and the request asks for 4 by 4, so the size shows that a
        // preview was made and not the file returned.
        QCOMPARE(QImage::fromData(image.body).size(), QSize(4, 4));
        // What a server answers for a file it makes no preview of.
        const TestServerAnswer none = preview(QStringLiteral("hello.txt"));
        QCOMPARE(none.status, 200);
        QCOMPARE(none.body, QByteArray("[]"));
    }

    void diskStorageKeepsEveryChangeAcrossRestarts()
    {
        QTemporaryDir dir;
        const QByteArray colour = "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
                                  "<t:colour xmlns:t=\"urn:test\">blue</t:colour></d:prop></d:set></d:propertyupdate>";
        // This property is not in the usual request, so it is asked for by itself before and after
        // the restart.
        const QByteArray getColour = "<d:propfind xmlns:d=\"DAV:\"><d:prop><t:colour xmlns:t=\"urn:test\"/></d:prop></d:propfind>";
        const QString colourOf = QStringLiteral("/remote.php/dav/files/alice/Moved/sub/a.txt");
        // The state before the restart is kept as a whole and compared as a whole later, so the
        // test need not name every property that has to survive.
        Props before;
        QString colourBefore;
        quint64 deletedId = 0;
        {
            TestServer server;
            QString error;
            QVERIFY(server.setDataDirectory(dir.path(), &error));
            QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
            TestServerNam nam(&server);
            QCOMPARE(sendRequest(nam, "MKCOL", dav(QStringLiteral("Docs"))).status, 201);
            QCOMPARE(sendRequest(nam, "MKCOL", dav(QStringLiteral("Docs/sub"))).status, 201);
            QCOMPARE(sendRequest(nam, "PUT", dav(QStringLiteral("Docs/sub/a.txt")), "abc",
                         {{"X-VY-Mtime", "1400000000"}, {"VY-Checksum", "SHA1:a9993e364706816aba3e25717850c26c9cd0d89d"}}).status,
                201);
            QCOMPARE(sendRequest(nam, "PUT", dav(QStringLiteral("Docs/sub/gone.txt")), "x").status, 201);
            QCOMPARE(sendRequest(nam, "PROPPATCH", dav(QStringLiteral("Docs/sub/a.txt")), colour).status, 207);
            // Property and lock are set before the folder is moved, so the move has to carry both
            // to the new path.
            QCOMPARE(sendRequest(nam, "LOCK", dav(QStringLiteral("Docs/sub/a.txt")), {}, {{"X-User-Lock", "1"}}).status, 200);
            // A folder moved and copied with what is inside; an item removed.
            QCOMPARE(sendRequest(nam, "MOVE", dav(QStringLiteral("Docs")), {}, {{"Destination", dav(QStringLiteral("Moved")).toEncoded()}}).status, 201);
            QCOMPARE(sendRequest(nam, "COPY", dav(QStringLiteral("Moved")), {}, {{"Destination", dav(QStringLiteral("Copy")).toEncoded()}}).status, 201);
            // Deleted only after the copy was made. Copy therefore still has its gone.txt, which
            // the count of 408 below includes, while Moved has lost it.
            QCOMPARE(sendRequest(nam, "DELETE", dav(QStringLiteral("Moved/sub/gone.txt"))).status, 204);
            // Enough changes to have the metadata rewritten in between.
            QCOMPARE(sendRequest(nam, "MKCOL", dav(QStringLiteral("Many"))).status, 201);
            for (int i = 0; i < 400; ++i)
                QCOMPARE(sendRequest(nam, "PUT", dav(QStringLiteral("Many/f%1.txt").arg(i)), QByteArray::number(i)).status, 201);
            // The newest item goes: no item left holds the highest id.
            deletedId = server.files(QStringLiteral("alice"))->find(QStringLiteral("Many/f399.txt"))->id;
            QCOMPARE(sendRequest(nam, "DELETE", dav(QStringLiteral("Many/f399.txt"))).status, 204);
            // The last request to the first server, after all the changes. Anything done later
            // would be missing from the comparison.
            before = parseMultistatus(sendRequest(nam, "PROPFIND", dav(), propfindAll, {{"Depth", "infinity"}}).body);
            colourBefore = parseMultistatus(sendRequest(nam, "PROPFIND", dav(QStringLiteral("Moved/sub/a.txt")), getColour,
                                                {{"Depth", "0"}}).body)
                               .value(colourOf)
                               .value(QStringLiteral("colour"));
        }
        QCOMPARE(colourBefore, QStringLiteral("blue"));
        QCOMPARE(before.size(), 408); // root, Moved, Copy, Many, 2 x (sub, a.txt), Copy/sub/gone.txt, 399 files
        QCOMPARE(before.value(QStringLiteral("/remote.php/dav/files/alice/Moved/sub/a.txt")).value(QStringLiteral("lock")), QStringLiteral("1"));
        // A server stopped in the middle of writing a change leaves it torn.
        QFile log(dir.filePath(QStringLiteral(".testserver/alice.json.changes")));
        QVERIFY(log.open(QIODevice::Append));
        // The line breaks off in the middle of a number and has no end. It names an existing file,
        // so a server that took over the broken entry would show up as a changed Many/f1.txt in
        // the comparison.
        log.write("{\"set\":\"Many/f1.txt\",\"node\":{\"id\":\"99");
        log.close();

        TestServer again;
        QString error;
        QVERIFY(again.setDataDirectory(dir.path(), &error));
        QVERIFY(again.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        TestServerNam nam(&again);
        Props after = parseMultistatus(sendRequest(nam, "PROPFIND", dav(), propfindAll, {{"Depth", "infinity"}}).body);
        // The id's number stays; its suffix names the server instance.
        for (Props *props : {&before, &after}) {
            // Iterating over the map gives the property maps of the items. Each id is cut to its
            // eight digits, as otherwise every item would differ after the restart.
            for (auto &p : *props)
                p[QStringLiteral("id")].truncate(8);
        }
        // Compares all items with all their properties at once: ETags, times, permissions,
        // checksums and locks.
        QCOMPARE(after, before);
        QCOMPARE(parseMultistatus(sendRequest(nam, "PROPFIND", dav(QStringLiteral("Moved/sub/a.txt")), getColour, {{"Depth", "0"}}).body)
                     .value(colourOf)
                     .value(QStringLiteral("colour")),
            QStringLiteral("blue"));
        // Ids are never handed out twice, also those of removed items.
        QCOMPARE(sendRequest(nam, "PUT", dav(QStringLiteral("new.txt")), "n").status, 201);
        // f399.txt was the newest item and held the highest id when it was deleted. Taking the
        // highest id still in use plus one would hand that id out again, so the server has to
        // remember the last one given out.
        QVERIFY(again.files(QStringLiteral("alice"))->find(QStringLiteral("new.txt"))->id > deletedId);
    }

    // ---- sharing ----

    // Creating a share under the rules the capabilities set.
    void shareCreationFollowsTheRules_data()
    {
        QTest::addColumn<QByteArray>("capabilities");
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<int>("statuscode");
        QTest::addColumn<QString>("key"); // a member of the created share
        QTest::addColumn<QJsonValue>("value");

        // An empty object changes nothing, so these rows run with the default capabilities.
        const QByteArray none = "{}";
        // Dates are counted from today in the form the API answers with, a day followed by
        // midnight. The rows use 3 and 5 days, so an expiry taken from the wrong rule would show.
        const QString in3 = QDate::currentDate().addDays(3).toString(QStringLiteral("yyyy-MM-dd 00:00:00"));
        const QString in5 = QDate::currentDate().addDays(5).toString(QStringLiteral("yyyy-MM-dd 00:00:00"));
        // kinds of share
        QTest::newRow("link") << none << QByteArray("path=%2FA&shareType=3") << 200 << QStringLiteral("permissions") << QJsonValue(1);
        QTest::newRow("file drop") << none << QByteArray("path=%2FA&shareType=3&permissions=4") << 200 << QStringLiteral("permissions")
                                   << QJsonValue(4);
        QTest::newRow("user") << none << QByteArray("path=%2FA&shareType=0&shareWith=bob") << 200 << QStringLiteral("share_with")
                              << QJsonValue(QStringLiteral("bob"));
        // 19 is 16 + 2 + 1. The bits 4 and 8 are missing, and 4 is the value with which the file
        // drop row asks for creating, which makes no sense for a single file.
        QTest::newRow("user, file takes no create") << none << QByteArray("path=%2Ftop.txt&shareType=0&shareWith=bob") << 200
                                                    << QStringLiteral("permissions") << QJsonValue(19);
        QTest::newRow("group") << none << QByteArray("path=%2FA&shareType=1&shareWith=staff") << 200
                               << QStringLiteral("share_with_displayname") << QJsonValue(QStringLiteral("Staff"));
        QTest::newRow("e-mail") << none << QByteArray("path=%2FA&shareType=4&shareWith=c%40x.org") << 200 << QStringLiteral("password")
                                << QJsonValue(QJsonValue::Null);
        QTest::newRow("remote") << none << QByteArray("path=%2FA&shareType=6&shareWith=d%40far.org") << 200 << QStringLiteral("share_type")
                                << QJsonValue(6);
        QTest::newRow("circle") << none << QByteArray("path=%2FA&shareType=7&shareWith=c1") << 200 << QStringLiteral("share_type") << QJsonValue(7);
        QTest::newRow("conversation") << none << QByteArray("path=%2FA&shareType=10&shareWith=r1") << 200 << QStringLiteral("share_type")
                                      << QJsonValue(10);
        // refusals
        QTest::newRow("unknown type") << none << QByteArray("path=%2FA&shareType=2&shareWith=x") << 400 << QString() << QJsonValue();
        QTest::newRow("missing path") << none << QByteArray("path=%2FNope&shareType=3") << 404 << QString() << QJsonValue();
        QTest::newRow("unknown user") << none << QByteArray("path=%2FA&shareType=0&shareWith=nobody") << 404 << QString() << QJsonValue();
        // The test takes the R away from B, and without it the folder cannot be shared on. The
        // other rows use A or top.txt, which keep theirs.
        QTest::newRow("no resharing") << none << QByteArray("path=%2FB&shareType=3") << 403 << QString() << QJsonValue();
        QTest::newRow("link password enforced")
            << QByteArray(R"({"files_sharing":{"public":{"password":{"enforced":true}}}})") << QByteArray("path=%2FA&shareType=3") << 403
            << QString() << QJsonValue();
        // The passwords for links and for mail shares are enforced by separate settings, so each
        // has a row with only its own switch set.
        QTest::newRow("mail password enforced")
            << QByteArray(R"({"files_sharing":{"sharebymail":{"password":{"enforced":true}}}})")
            << QByteArray("path=%2FA&shareType=4&shareWith=c%40x.org") << 403 << QString() << QJsonValue();
        // expiry by kind of share
        QTest::newRow("link expiry enforced")
            << QByteArray(R"({"files_sharing":{"public":{"expire_date":{"enabled":true,"enforced":true,"days":5}}}})")
            << QByteArray("path=%2FA&shareType=3") << 200 << QStringLiteral("expiration") << QJsonValue(in5);
        QTest::newRow("internal expiry enforced")
            << QByteArray(R"({"files_sharing":{"public":{"expire_date_internal":{"enabled":true,"enforced":true,"days":3}}}})")
            << QByteArray("path=%2FA&shareType=0&shareWith=bob") << 200 << QStringLiteral("expiration") << QJsonValue(in3);
        // The counterpart of the row before: the same rule must not touch a link, whose expiry
        // therefore stays null.
        QTest::newRow("internal rule, link free")
            << QByteArray(R"({"files_sharing":{"public":{"expire_date_internal":{"enabled":true,"enforced":true,"days":3}}}})")
            << QByteArray("path=%2FA&shareType=3") << 200 << QStringLiteral("expiration") << QJsonValue(QJsonValue::Null);
        QTest::newRow("remote expiry enforced")
            << QByteArray(R"({"files_sharing":{"public":{"expire_date_remote":{"enabled":true,"enforced":true,"days":5}}}})")
            << QByteArray("path=%2FA&shareType=6&shareWith=d%40far.org") << 200 << QStringLiteral("expiration") << QJsonValue(in5);
    }

    void shareCreationFollowsTheRules()
    {
        QFETCH(QByteArray, capabilities);
        QFETCH(QByteArray, form);
        QFETCH(int, statuscode);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);

        // Has to come before the request, as the rules are those in force when the share is
        // created.
        _server->mergeCapabilities(QJsonDocument::fromJson(capabilities).object());
        // Set up for every row, although only the group row needs it. The display name differs
        // from the id in its capital letter, which lets that row check which of the two is
        // returned.
        _server->sharingApi().addGroup(QStringLiteral("staff"), QStringLiteral("Staff"), { QStringLiteral("bob") });
        _server->files(QStringLiteral("alice"))->find(QStringLiteral("B"))->permissions = QStringLiteral("GDNVCK");
        // Noted before the share is made and compared at the end. Sharing is no change of content,
        // and a new ETag would make every client list the folder again.
        const QByteArray etag = _server->files(QStringLiteral("alice"))->root()->etag;

        const auto a = sharing("POST", QStringLiteral("shares"), form);
        QCOMPARE(a.statuscode, statuscode);
        // A refusal has to come with a text for the user and must leave no share behind, not even
        // an incomplete one.
        if (statuscode != 200) {
            QVERIFY(!a.message.isEmpty());
            QVERIFY(_server->sharingApi().shares().isEmpty());
            return;
        }
        const QJsonObject share = a.data.toObject();
        QCOMPARE(share.value(key), value);
        // The types matter to clients that parse the JSON strictly: the id is a string although it
        // looks like a number, while the share type and the download flag are numbers.
        QVERIFY(share.value(QStringLiteral("id")).isString());
        QVERIFY(share.value(QStringLiteral("share_type")).isDouble());
        QVERIFY(share.value(QStringLiteral("hide_download")).isDouble());
        // The item tells of its share, but no ETag changed.
        const QString path = share.value(QStringLiteral("path")).toString().mid(1);
        // The share shows on the item itself, which is where listings take their share-types from.
        QCOMPARE(_server->files(QStringLiteral("alice"))->find(path)->shareTypes,
            QList<int>({ share.value(QStringLiteral("share_type")).toInt() }));
        QCOMPARE(_server->files(QStringLiteral("alice"))->root()->etag, etag);
    }

    void linkPasswordsAreKeptAsHashes()
    {
        const auto created = sharing("POST", QStringLiteral("shares"), "path=%2FA&shareType=3&password=Sekrit");
        QCOMPARE(created.statuscode, 200);
        const QJsonObject link = created.data.toObject();
        const QString id = link.value(QStringLiteral("id")).toString();
        const QString token = link.value(QStringLiteral("token")).toString();
        QVERIFY(!token.isEmpty());
        QCOMPARE(link.value(QStringLiteral("url")).toString(), QStringLiteral("http://cloud.test/index.php/s/") + token);
        // For a link the share_with member has no recipient to name and carries the hash of the
        // password. A client can see from it that a password is set, without learning it.
        QCOMPARE(link.value(QStringLiteral("share_with")).toString(), _server->sharingApi().passwordHash(id));
        QVERIFY(!link.value(QStringLiteral("share_with")).toString().contains(QStringLiteral("Sekrit")));

        // An empty value removes the password, and share_with becomes null instead of an empty
        // string.
        const auto cleared = sharing("PUT", QStringLiteral("shares/") + id, "password=");
        QCOMPARE(cleared.statuscode, 200);
        QVERIFY(cleared.data.toObject().value(QStringLiteral("share_with")).isNull());
    }

    // Changes and removals: one field at a time, only by the owner, only of
    // shares that exist, within the rules.
    void shareChangesFollowTheRules()
    {
        _server->mergeCapabilities(
            QJsonDocument::fromJson(R"({"files_sharing":{"public":{"expire_date":{"enabled":true,"enforced":true,"days":7}}}})").object());
        // The form gives no date, so the rule sets one at the limit of 7 days. The steps below
        // then move it.
        const QString id = sharing("POST", QStringLiteral("shares"), "path=%2FA&shareType=3").data.toObject().value(QStringLiteral("id")).toString();
        // Day 6 lies within the enforced limit of 7 days, day 9 beyond it.
        const QString in6 = QDate::currentDate().addDays(6).toString(QStringLiteral("yyyy-MM-dd"));
        const QString in9 = QDate::currentDate().addDays(9).toString(QStringLiteral("yyyy-MM-dd"));

        struct Step
        {
            QByteArray method;
            QString endpoint;
            QByteArray form;
            QByteArray user;
            int statuscode;
        };
        // The steps run in order on the same share, so a refused one must leave it as it was for
        // those that follow. Moving the date is allowed within the limit; passing the limit gives
        // 404 and clearing an enforced date 400. Two fields in one request are refused, as only
        // one may change at a time. Bob exists but does not own the share, hence 403, while an
        // unknown id gives 404.
        const QList<Step> steps {
            { "PUT", QStringLiteral("shares/") + id, "expireDate=" + in6.toLatin1(), "alice", 200 },
            { "PUT", QStringLiteral("shares/") + id, "expireDate=" + in9.toLatin1(), "alice", 404 },
            { "PUT", QStringLiteral("shares/") + id, "expireDate=", "alice", 400 },
            { "PUT", QStringLiteral("shares/") + id, "note=a&label=b", "alice", 400 },
            { "PUT", QStringLiteral("shares/") + id, "hideDownload=true", "alice", 200 },
            { "PUT", QStringLiteral("shares/") + id, "permissions=0", "alice", 400 },
            { "PUT", QStringLiteral("shares/") + id, "note=mine", "bob", 403 },
            { "DELETE", QStringLiteral("shares/") + id, QByteArray(), "bob", 403 },
            { "PUT", QStringLiteral("shares/999"), "note=x", "alice", 404 },
            { "DELETE", QStringLiteral("shares/999"), QByteArray(), "alice", 404 },
        };
        for (const auto &step : steps) {
            const auto a = sharing(step.method, step.endpoint, step.form, step.user, step.user == "bob" ? "hunter2" : "secret");
            // The message names method, endpoint, form and the code received, because all steps
            // fail at this same line.
            QVERIFY2(a.statuscode == step.statuscode,
                qPrintable(QStringLiteral("%1 %2 %3: %4").arg(QString::fromLatin1(step.method), step.endpoint, QString::fromLatin1(step.form)).arg(a.statuscode)));
        }
        // Only the two accepted changes may have left a trace: the date of day 6 and the hidden
        // download. The note stays empty, since both requests that tried to set it were refused.
        const QJsonObject share = _server->sharingApi().shares().first();
        QCOMPARE(share.value(QStringLiteral("expiration")).toString(), in6 + QStringLiteral(" 00:00:00"));
        QCOMPARE(share.value(QStringLiteral("hide_download")).toInt(), 1);
        QCOMPARE(share.value(QStringLiteral("note")).toString(), QString());

        // Comes last, because the steps need the share. With it the mark on the folder has to
        // disappear too.
        QCOMPARE(sharing("DELETE", QStringLiteral("shares/") + id).statuscode, 200);
        QVERIFY(_server->sharingApi().shares().isEmpty());
        QVERIFY(_server->files(QStringLiteral("alice"))->find(QStringLiteral("A"))->shareTypes.isEmpty());
    }

    void listingsByPathAndIncoming()
    {
        _server->sharingApi().addGroup(QStringLiteral("staff"), QString(), { QStringLiteral("bob") });
        // The same folder is shared twice, once with bob himself and once with a group he belongs
        // to.
        QCOMPARE(sharing("POST", QStringLiteral("shares"), "path=%2FA%2Fsub&shareType=0&shareWith=bob").statuscode, 200);
        QCOMPARE(sharing("POST", QStringLiteral("shares"), "path=%2FA%2Fsub&shareType=1&shareWith=staff").statuscode, 200);
        QCOMPARE(sharing("POST", QStringLiteral("shares"), "path=%2FB&shareType=3").statuscode, 200);

        QCOMPARE(sharing("GET", QStringLiteral("shares?path=%2FA%2Fsub&reshares=true")).data.toArray().size(), 2);
        // A listing by path covers the item itself and not what lies below it: A has no share of
        // its own, although A/sub has two.
        QCOMPARE(sharing("GET", QStringLiteral("shares?path=%2FA&reshares=true")).data.toArray().size(), 0);
        QCOMPARE(sharing("GET", QStringLiteral("shares?path=%2FNope&reshares=true")).statuscode, 404);
        const auto incoming = sharing("GET", QStringLiteral("shares?shared_with_me=true"), QByteArray(), "bob", "hunter2").data.toArray();
        // Bob finds both, the direct one and the one that reaches him through the group. The link
        // on B has no recipient and is not among them.
        QCOMPARE(incoming.size(), 2);
        // The target is the name under which the item appears for the recipient, at the top of his
        // files: A/sub becomes /sub, so the owner's folders above it are not shown.
        QCOMPARE(incoming.first().toObject().value(QStringLiteral("file_target")).toString(), QStringLiteral("/sub"));
        QCOMPARE(sharing("GET", QStringLiteral("shares?shared_with_me=true")).data.toArray().size(), 0);
    }

    void shareesAnswerTheGroupsOfRecipients()
    {
        _server->sharingApi().addGroup(QStringLiteral("alpha"), QStringLiteral("Alpha team"));
        _server->sharingApi().addShareeEntry(QStringLiteral("emails"), 4, QStringLiteral("al@x.org"), QStringLiteral("Al"));
        // Belongs to the lookup group, which is meant for addresses elsewhere and is only searched
        // when the request asks for it.
        _server->sharingApi().addShareeEntry(QStringLiteral("lookup"), 6, QStringLiteral("al@far.org"), QStringLiteral("Al Far"));
        // The whole id is the search text, which makes this user an exact match. The id alice also
        // contains it, but she sends the request.
        _server->addUser(QStringLiteral("al"), QStringLiteral("pw"), QStringLiteral("Al"));

        const auto local = sharing("GET", QStringLiteral("sharees?search=al&itemType=file&page=1&perPage=50&lookup=false")).data.toObject();
        // Reduces a group of the answer to the ids of its recipients. A missing group gives an
        // empty list, as toArray() on it is empty.
        const auto names = [](const QJsonValue &group) {
            QStringList list;
            for (const auto &entry : group.toArray())
                list << entry.toObject().value(QStringLiteral("value")).toObject().value(QStringLiteral("shareWith")).toString();
            return list;
        };
        // The requester is not offered; exact matches by id or name.
        QCOMPARE(names(local.value(QStringLiteral("users"))), QStringList());
        QCOMPARE(names(local.value(QStringLiteral("exact")).toObject().value(QStringLiteral("users"))), QStringList({ QStringLiteral("al") }));
        // "alpha" only begins with the search text, so it is listed with the ordinary matches and
        // not among the exact ones.
        QCOMPARE(names(local.value(QStringLiteral("groups"))), QStringList({ QStringLiteral("alpha") }));
        QCOMPARE(names(local.value(QStringLiteral("exact")).toObject().value(QStringLiteral("emails"))), QStringList({ QStringLiteral("al@x.org") }));
        QCOMPARE(names(local.value(QStringLiteral("lookup"))), QStringList());
        QCOMPARE(local.value(QStringLiteral("groups")).toArray().first().toObject().value(QStringLiteral("value")).toObject().value(
                     QStringLiteral("shareType")),
            QJsonValue(1));

        const auto global = sharing("GET", QStringLiteral("sharees?search=al&itemType=file&page=1&perPage=50&lookup=true")).data.toObject();
        QCOMPARE(names(global.value(QStringLiteral("lookup"))), QStringList({ QStringLiteral("al@far.org") }));

        // Pages cut the matches that are not exact.
        for (int i = 0; i < 5; ++i)
            _server->sharingApi().addGroup(QStringLiteral("al%1").arg(i), QString());
        // Six groups match now. In order of their ids they are al0 to al4 and then alpha, so the
        // first page of two holds al0 and al1 and the second al2 and al3. The order in which they
        // were added, with alpha first, would give a different page.
        const auto page2 = sharing("GET", QStringLiteral("sharees?search=al&itemType=file&page=2&perPage=2&lookup=false")).data.toObject();
        QCOMPARE(names(page2.value(QStringLiteral("groups"))), QStringList({ QStringLiteral("al2"), QStringLiteral("al3") }));
    }
};

// Runs without a GUI application, so no display is needed. QImage, used for the previews, works
// without one too.
QTEST_GUILESS_MAIN(TestTestServer)
#include "testtestserver.moc"
