/*
 * Drives the network jobs against an in-process fake server and checks both sides of the exchange:
 * the request a job sent and the signals it raised. A typical test installs a handler that turns a
 * SentRequest into a FakeResponse, starts a job on the shared account, spins the event loop until
 * a signal arrives, then inspects the spy and the server's recorded requests. Handlers and slots
 * often capture the test's locals by reference, so a test has to wait for its job before it
 * returns. The free functions at the top assemble WebDAV replies from raw XML fragments and
 * collect a whole directory listing into one value.
 */
#include <QtTest>

#include <QPainter>

#include "creds/httpcredentials.h"
#include "fakenetwork.h"
#include "networkjobs.h"
#include "xmlnamespaces.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Starts with a slash and ends without one, so tests append suffixes such as "/A/". Expected
// request paths and the hrefs in replies are both built on it.
const QString davRoot = QStringLiteral("/remote.php/dav/files/admin");

// The href goes into the XML as it stands, neither percent-encoded nor XML-escaped. Callers write
// the encoding themselves, which lets a row send "%20" or "%2F" exactly as a server would.
QByteArray response(const QString &href, const QByteArray &propstats)
{
    return "<d:response><d:href>" + href.toUtf8() + "</d:href>" + propstats + "</d:response>";
}

// Takes ready-made property elements and wraps them with one status line. Concatenating two
// results gives an entry whose properties have different outcomes, for example 200 for the etag
// and 404 for the file id.
QByteArray propstat(const QByteArray &props, const QByteArray &status = "HTTP/1.1 200 OK")
{
    return "<d:propstat><d:prop>" + props + "</d:prop><d:status>" + status + "</d:status></d:propstat>";
}

// Declares the prefixes d and vy that the fragments rely on. A fragment using another prefix has
// to declare it itself, as the system-tags element in the PropfindJob test does.
QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\">"
        + responses + "</d:multistatus>";
}

// Both the content type and, through the returned value, the status can be altered, so tests can
// break one condition of a valid listing reply at a time.
FakeResponse multistatusResponse(const QByteArray &body, const QByteArray &contentType = "application/xml; charset=utf-8")
{
    auto r = statusResponse(207, "Multi-Status", body);
    r.header("Content-Type", contentType);
    return r;
}

FakeResponse hanging()
{
    // With hang set the request gets no answer, which leaves the job's own timeout as the way for
    // it to end.
    FakeResponse r;
    r.hang = true;
    return r;
}

// What a listing reported.
struct Listing
{
    // Filled by the same slot as properties, so index i in both lists describes the same entry.
    QStringList iterated;
    QList<QMap<QString, QString>> properties;
    QStringList subfolders;
    QStringList refused;
    // Copied from the job on success only, so it stays empty for a listing that failed. The keys
    // are the paths as the job stores them, with a trailing slash for folders.
    QHash<QString, ExtraFolderInfo> extra;
    // If both ok and error are false after listDirectory(), neither finishing signal arrived
    // before the wait gave up.
    bool ok = false;
    bool error = false;
};

// Runs one LsColJob to its end and returns what its signals carried, blocking in a nested event
// loop meanwhile. Handlers that refer to the calling test's locals therefore stay valid while the
// job runs.
Listing listDirectory(const AccountPtr &account, const QString &path)
{
    Listing listing;
    auto *job = new LsColJob(account, path);
    // A property outside the DAV: namespace is named as namespace, colon, local name. Names
    // without a namespace, such as getetag, are requested as DAV: properties.
    job->setProperties({ "resourcetype", "getetag", QByteArray(XmlNamespaces::vy) + ":fileid", QByteArray(XmlNamespaces::vy) + ":size" });
    QObject::connect(job, &LsColJob::directoryListingIterated, [&](const QString &name, const QMap<QString, QString> &props) {
        listing.iterated.append(name);
        listing.properties.append(props);
    });
    // Assigned rather than appended, so if the signal came more than once the last list would win.
    QObject::connect(job, &LsColJob::directoryListingSubfolders, [&](const QStringList &list) { listing.subfolders = list; });
    QObject::connect(job, &LsColJob::directoryListingRefused, [&](const QString &href) { listing.refused.append(href); });
    // The job pointer is captured by value and read inside the slot, while the sender certainly
    // exists. Nothing touches the job after the wait.
    QObject::connect(job, &LsColJob::finishedWithoutError, [&, job] {
        listing.ok = true;
        listing.extra = job->_extraFolderInfos;
    });
    QObject::connect(job, &LsColJob::finishedWithError, [&] { listing.error = true; });
    job->start();
    // Either outcome ends the wait. Running out of time only logs a warning and leaves both flags
    // false, so it is the callers' checks that turn it into a test failure.
    if (!QTest::qWaitFor([&] { return listing.ok || listing.error; }))
        qWarning("listing did not finish");
    return listing;
}

// The format has an alpha channel, which the avatar test needs in order to tell transparent pixels
// from painted ones.
QImage pngImage(int w, int h, QColor color)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(color);
    return img;
}

// Encodes into memory through a QBuffer that writes straight into bytes, so the result can serve
// as a reply body without a temporary file.
QByteArray pngBytes(const QImage &img)
{
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes;
}

}

// QtTest runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name without the suffix, which then runs once per row.
class TestNetworkJobs : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;
    // Bound to the current server by init(). A test that changes it, for instance by setting a
    // server version, does not affect the next one.
    AccountPtr account;

private slots:
    // QtTest calls this before each test function and again before each data row. The request log
    // therefore starts empty every time, which checks such as requests.first() and requests.size()
    // depend on.
    void init()
    {
        server = std::make_shared<FakeServer>();
        account = fakeAccount(server);
    }

    // ---- directory listing

    void listingReportsEntriesAndFolders()
    {
        // The reply holds the listed folder itself, a sub-folder with an encoded blank and a file
        // whose size is not a number. Between them they cover decoding, folder detection and a
        // size that cannot be parsed.
        server->handler = [](const SentRequest &) {
            return multistatusResponse(multistatus(
                response(davRoot + QStringLiteral("/A/"), propstat("<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"e0\"</d:getetag>"))
                + response(davRoot + QStringLiteral("/A/sub%20dir/"),
                    propstat("<d:resourcetype><d:collection/></d:resourcetype><vy:fileid>00000042</vy:fileid><vy:size>1234</vy:size>"))
                + response(davRoot + QStringLiteral("/A/file.txt"), propstat("<d:resourcetype/><d:getetag>\"e2\"</d:getetag><vy:size>x</vy:size>"))));
        };
        const auto listing = listDirectory(account, QStringLiteral("A"));
        QVERIFY(listing.ok);
        // Entry names are reported percent-decoded and without a trailing slash: "/A/sub%20dir/"
        // in the reply becomes "/A/sub dir".
        QCOMPARE(listing.iterated,
            (QStringList{ davRoot + QStringLiteral("/A"), davRoot + QStringLiteral("/A/sub dir"), davRoot + QStringLiteral("/A/file.txt") }));
        // The sub-folder list keeps the trailing slash and includes the listed folder itself. Code
        // that recurses over it has to expect that first element.
        QCOMPARE(listing.subfolders, (QStringList{ davRoot + QStringLiteral("/A/"), davRoot + QStringLiteral("/A/sub dir/") }));
        // The lookup key is the decoded path with its trailing slash, unlike the name reported for
        // the same entry in iterated.
        const QString subKey = davRoot + QStringLiteral("/A/sub dir/");
        QCOMPARE(listing.extra.value(subKey).fileId, QByteArray("00000042"));
        QCOMPARE(listing.extra.value(subKey).size, 1234);
        // The size "x" reads back as -1, so it cannot be mistaken for a real size of 0.
        QCOMPARE(listing.extra.value(davRoot + QStringLiteral("/A/file.txt")).size, -1);
        // A property with child elements is kept as markup text, with prefixes dropped and empty
        // elements written out as an opening and a closing tag.
        QCOMPARE(listing.properties.at(0).value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        // The listing leaves the quotes around an etag in place. RequestEtagJob, tested further
        // down, strips them, so the two values cannot be compared directly.
        QCOMPARE(listing.properties.at(2).value(QStringLiteral("getetag")), QStringLiteral("\"e2\""));

        QCOMPARE(server->requests.size(), 1);
        const auto &sent = server->requests.first();
        QCOMPARE(sent.verb, QByteArray("PROPFIND"));
        QCOMPARE(sent.request.url().path(), davRoot + QStringLiteral("/A"));
        // Depth 1 asks for the folder and its direct children, which is why the folder shows up as
        // the first entry of its own listing.
        QCOMPARE(sent.request.rawHeader("Depth"), QByteArray("1"));
        // LsColJob writes properties with prefixes declared once on the root element. PropfindJob
        // instead puts an xmlns attribute on each foreign property, so the expected bodies of the
        // two jobs differ.
        QVERIFY(sent.body.contains("    <d:resourcetype />\n"));
        QVERIFY(sent.body.contains("    <vy:fileid />\n"));
        QVERIFY(sent.body.contains("xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\""));
    }

    void listingAcceptsAnyXmlMediaType_data()
    {
        // A listing needs both status 207 and an XML media type. The rows vary the spelling of the
        // type, its parameters and its blanks, and the last one breaks only the status.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("ok");
        QTest::newRow("application/xml") << 207 << QByteArray("application/xml; charset=utf-8") << true;
        QTest::newRow("application/xml quoted") << 207 << QByteArray("application/xml; charset=\"utf-8\"") << true;
        QTest::newRow("text/xml") << 207 << QByteArray("text/xml; charset=utf-8") << true;
        QTest::newRow("text/xml quoted") << 207 << QByteArray("text/xml; charset=\"utf-8\"") << true;
        QTest::newRow("no charset") << 207 << QByteArray("application/xml") << true;
        QTest::newRow("upper-case charset") << 207 << QByteArray("application/xml; charset=UTF-8") << true;
        // Media types compare without regard to case, so "Text/XML" has to pass just as "text/xml"
        // does.
        QTest::newRow("upper-case media type") << 207 << QByteArray("Text/XML;charset=utf-8") << true;
        QTest::newRow("blanks around") << 207 << QByteArray("  application/xml  ;  charset=utf-8") << true;
        // not XML
        QTest::newRow("html") << 207 << QByteArray("text/html; charset=utf-8") << false;
        // Searching the whole header for "application/xml" would accept this row. The type has to
        // be taken from the part before the first semicolon.
        QTest::newRow("xml as a parameter only") << 207 << QByteArray("text/plain; note=application/xml") << false;
        // A plain prefix comparison would accept this one, because "application/xml-dtd" begins
        // with "application/xml".
        QTest::newRow("xml subtype of another type") << 207 << QByteArray("application/xml-dtd") << false;
        QTest::newRow("none") << 207 << QByteArray() << false;
        // The content type is fine here and the body is a valid multistatus, so the rejection
        // comes from the status being 200 instead of 207.
        QTest::newRow("status 200") << 200 << QByteArray("application/xml; charset=utf-8") << false;
    }
    void listingAcceptsAnyXmlMediaType()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, ok);
        // Capturing the fetched values by reference works because listDirectory() does not return
        // until the job has finished or the wait has run out.
        server->handler = [&](const SentRequest &) {
            auto r = multistatusResponse(multistatus(response(davRoot + QStringLiteral("/"), propstat("<d:getetag>1</d:getetag>"))), contentType);
            r.status = status;
            return r;
        };
        // An empty path lists the account's WebDAV root, which is why the reply's href is the root
        // with a trailing slash.
        const auto listing = listDirectory(account, QString());
        QCOMPARE(listing.ok, ok);
        // Checking error as well as ok matters for the rejecting rows: a listing that merely timed
        // out has ok false too, but it also has error false and fails here.
        QCOMPARE(listing.error, !ok);
    }

    // Column "refused": what the listing reports in place of the entry,
    // empty when the entry is accepted.
    void listingRefusesEntriesOutsideTheDirectory_data()
    {
        // The href is what the server sends, still encoded. The refused text is decoded, and it is
        // relative to the listed folder if the href lies under it, otherwise the full path.
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("refused");
        QTest::newRow("child") << davRoot + QStringLiteral("/A/x") << QString();
        QTest::newRow("encoded child") << davRoot + QStringLiteral("/A/a%20b") << QString();
        // A single dot, a doubled slash and a name that begins with a dot do not leave the folder,
        // so these rows guard against a check that is too strict.
        QTest::newRow("dot segment inside") << davRoot + QStringLiteral("/A/./x") << QString();
        QTest::newRow("doubled slash") << davRoot + QStringLiteral("/A//x") << QString();
        QTest::newRow("hidden name") << davRoot + QStringLiteral("/A/.x") << QString();
        // "/AB/x" begins with the characters of "/A" but is not inside it. The comparison has to
        // include the slash after the folder name.
        QTest::newRow("sibling with common prefix") << davRoot + QStringLiteral("/AB/x") << davRoot + QStringLiteral("/AB/x");
        // The listing covers one level, so an entry two levels down is refused although it lies
        // under the folder.
        QTest::newRow("grandchild") << davRoot + QStringLiteral("/A/b/c") << QStringLiteral("b/c");
        QTest::newRow("dot-dot") << davRoot + QStringLiteral("/A/..") << QStringLiteral("..");
        QTest::newRow("dot-dot escape") << davRoot + QStringLiteral("/A/x/../../B") << QStringLiteral("x/../../B");
        // The escape becomes visible only after decoding: "x%2F..%2F..%2FB" turns into
        // "x/../../B". A check on the raw href would see one harmless-looking name.
        QTest::newRow("encoded escape") << davRoot + QStringLiteral("/A/x%2F..%2F..%2FB") << QStringLiteral("x/../../B");
        // The listed folder's own parent is a prefix of the folder, not the other way round, so it
        // counts as outside and is reported in full.
        QTest::newRow("parent") << davRoot << davRoot;
        QTest::newRow("elsewhere") << QStringLiteral("/etc/passwd") << QStringLiteral("/etc/passwd");
    }
    void listingRefusesEntriesOutsideTheDirectory()
    {
        QFETCH(QString, href);
        QFETCH(QString, refused);
        // The entry under test sits between two good ones and claims to be a collection with a
        // file id. If it were wrongly kept, it would leave a trace in the names, the sub-folders
        // and the extra infos.
        server->handler = [&](const SentRequest &) {
            return multistatusResponse(multistatus(response(davRoot + QStringLiteral("/A/"), propstat("<d:getetag>1</d:getetag>"))
                + response(href, propstat("<d:resourcetype><d:collection/></d:resourcetype><vy:fileid>66</vy:fileid>"))
                + response(davRoot + QStringLiteral("/A/after"), propstat("<d:getetag>3</d:getetag>"))));
        };
        const auto listing = listDirectory(account, QStringLiteral("A"));
        // One bad entry spoils neither the listing nor the entries after it.
        QVERIFY(listing.ok);
        // value(0) yields an empty string for an empty list, so this check fails and leaves the
        // function before last() below could be called on nothing.
        QCOMPARE(listing.iterated.value(0), davRoot + QStringLiteral("/A"));
        QCOMPARE(listing.iterated.last(), davRoot + QStringLiteral("/A/after"));
        if (refused.isEmpty()) {
            // Three names are the folder, the entry under test and "after".
            QCOMPARE(listing.iterated.size(), 3);
            QVERIFY(listing.refused.isEmpty());
        } else {
            QCOMPARE(listing.iterated.size(), 2);
            QCOMPARE(listing.refused, QStringList { refused });
            // Nothing of it is kept: neither as a sub-folder nor its file id.
            QCOMPARE(listing.subfolders, QStringList());
            // Both containers can be expected to be completely empty because the other two entries
            // carry only an etag, with neither a collection type nor a file id.
            QCOMPARE(listing.extra.size(), 0);
        }
    }

    // The server's bytes are read off the job's thread (the GUI thread in
    // the program): nothing is reported from within the reply's end, and
    // afterwards everything is, in the listing's order.
    void listingIsReadAfterTheReplyEnds()
    {
        // Large enough that reading the entries is real work, and the refused entry in the middle
        // gives a position to check the order against.
        const int entries = 2000;
        QByteArray responses = response(davRoot + QStringLiteral("/A/"), propstat("<d:getetag>0</d:getetag>"));
        QStringList expected { davRoot + QStringLiteral("/A") };
        for (int i = 0; i < entries; ++i) {
            const QString href = davRoot + QStringLiteral("/A/f%1").arg(i);
            responses += response(href, propstat("<d:getetag>" + QByteArray::number(i) + "</d:getetag>"));
            expected.append(href);
            // Placed directly after the entry numbered 1000, so entries exist on both sides of the
            // refused one.
            if (i == entries / 2)
                responses += response(QStringLiteral("/elsewhere"), propstat("<d:getetag>x</d:getetag>"));
        }
        server->handler = [&](const SentRequest &) { return multistatusResponse(multistatus(responses)); };

        auto *job = new LsColJob(account, QStringLiteral("A"));
        QStringList iterated;
        int iteratedBeforeTheRefused = -1;
        // Starts at -1 so that the 0 expected later proves the slot really ran, rather than being
        // an untouched initial value.
        int reportedWhenTheReplyEnded = -1;
        bool ok = false;
        QObject::connect(job, &LsColJob::directoryListingIterated, [&](const QString &name) { iterated.append(name); });
        QObject::connect(job, &LsColJob::directoryListingRefused, [&] { iteratedBeforeTheRefused = iterated.size(); });
        QObject::connect(job, &LsColJob::finishedWithoutError, [&] { ok = true; });
        job->start();
        // start() has to have created the reply by the time it returns, since the next connection
        // is made on that object.
        QVERIFY(job->reply());
        // Connected after the job's own handler, so it runs once that returned.
        QObject::connect(job->reply(), &QNetworkReply::finished, [&] { reportedWhenTheReplyEnded = iterated.size(); });
        QTRY_VERIFY(ok);
        // Zero names at the reply's end shows that the entries are delivered from a later turn of
        // the event loop. Code that uses the job must wait for its finishing signal, not for the
        // reply's.
        QCOMPARE(reportedWhenTheReplyEnded, 0);
        QCOMPARE(iterated, expected);
        // Before the refused entry come the folder and f0 to f1000, which makes 1 + 1001 = 1002,
        // or 2000 / 2 + 2. This shows that refusals keep their place among the accepted entries.
        QCOMPARE(iteratedBeforeTheRefused, entries / 2 + 2);
    }

    void listingKeepsPropertiesOfTheOkPropstat()
    {
        // Entry "/a" mixes a successful group with a 404 group, and "/b" has a single group whose
        // status line is "HTTP/2 200".
        server->handler = [](const SentRequest &) {
            return multistatusResponse(multistatus(
                response(davRoot + QStringLiteral("/a"),
                    propstat("<d:getetag>\"1\"</d:getetag>") + propstat("<vy:fileid>99</vy:fileid><vy:permissions/>", "HTTP/1.1 404 Not Found"))
                + response(davRoot + QStringLiteral("/b"), propstat("<d:getetag>\"2\"</d:getetag>", "HTTP/2 200"))));
        };
        const auto listing = listDirectory(account, QString());
        QVERIFY(listing.ok);
        // Properties from the 404 group are dropped, so neither fileid nor permissions shows up as
        // an empty value that could be taken for a real one.
        QCOMPARE(listing.properties.at(0).keys(), QStringList{ QStringLiteral("getetag") });
        // The status line "HTTP/2 200" does not count as successful here. The entry is still
        // reported, but with no properties.
        QVERIFY(listing.properties.at(1).isEmpty());
        // fileid is taken whatever the propstat's status.
        QCOMPARE(listing.extra.value(davRoot + QStringLiteral("/a")).fileId, QByteArray("99"));
    }

    void truncatedListingFailsAfterReportedEntries()
    {
        server->handler = [](const SentRequest &) {
            auto body = multistatus(response(davRoot + QStringLiteral("/a"), propstat("<d:getetag>1</d:getetag>"))
                + response(davRoot + QStringLiteral("/b"), propstat("<d:getetag>2</d:getetag>")));
            // The last 29 characters close the response and the multistatus. The other 11 cut into
            // the closing propstat tag of "/b" and leave just its "</", so "/a" is complete and
            // "/b" is not.
            body.chop(40);
            return multistatusResponse(body);
        };
        const auto listing = listDirectory(account, QString());
        QVERIFY(listing.error);
        // Entries completed before the break have already been reported and are not taken back. A
        // receiver must treat what it has collected as provisional until the finishing signal
        // tells it which way the listing ended.
        QCOMPARE(listing.iterated, QStringList{ davRoot + QStringLiteral("/a") });
    }

    void listingWithoutMultistatusFails()
    {
        // Well-formed XML with the right status and content type, but with a different root
        // element. Without this failure such a reply would look like an empty folder.
        server->handler = [](const SentRequest &) { return multistatusResponse("<?xml version=\"1.0\"?><d:foo xmlns:d=\"DAV:\"/>"); };
        QVERIFY(listDirectory(account, QString()).error);
    }

    // ---- single-resource jobs

    void propfindReadsTagsAndSystemTags()
    {
        // The system tags live in a namespace of their own, declared inside the fragment. The
        // result map below is keyed by local names alone.
        server->handler = [](const SentRequest &) {
            return multistatusResponse(multistatus(response(davRoot + QStringLiteral("/f"),
                propstat("<vy:tags><vy:tag>red</vy:tag><vy:tag>blue</vy:tag></vy:tags>"
                         "<zv:system-tags xmlns:zv=\"http://skarvelin.org/ns\"><zv:system-tag zv:can-assign=\"true\">Legal</zv:system-tag></zv:system-tags>"
                         "<d:getcontentlength>12</d:getcontentlength>"))));
        };
        auto *job = new PropfindJob(account, QStringLiteral("f"));
        job->setProperties({ "getcontentlength", QByteArray(XmlNamespaces::vy) + ":tags" });
        // The spy is created before start() so that no emission can be missed. The other spies in
        // this file follow the same order.
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait());
        const auto map = result.at(0).at(0).toMap();
        QCOMPARE(map.value(QStringLiteral("tags")).toStringList(), (QStringList{ QStringLiteral("red"), QStringLiteral("blue") }));
        // Plain tags become a list of strings, while each system tag becomes a map: its text under
        // "tag", and its attributes under their names without the prefix.
        const auto systemTags = map.value(QStringLiteral("system-tags")).toList();
        QCOMPARE(systemTags.size(), 1);
        QCOMPARE(systemTags.at(0).toMap().value(QStringLiteral("tag")).toString(), QStringLiteral("Legal"));
        QCOMPARE(systemTags.at(0).toMap().value(QStringLiteral("can-assign")).toString(), QStringLiteral("true"));
        QCOMPARE(map.value(QStringLiteral("getcontentlength")).toString(), QStringLiteral("12"));

        const auto &sent = server->requests.first();
        // Depth 0 limits the reply to the resource itself, in contrast to the listing's depth of
        // 1.
        QCOMPARE(sent.request.rawHeader("Depth"), QByteArray("0"));
        // Compared byte for byte, so whitespace, property order and the attribute layout are all
        // fixed by this test. A change in how PropfindJob formats its request has to be mirrored
        // here.
        QCOMPARE(sent.body, QByteArray("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n"
                                       "    <d:getcontentlength />\n    <tags xmlns=\"")
                + XmlNamespaces::vy + "\" />\n  </d:prop>\n</d:propfind>\n");
    }

    void propfindErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // One row fails at the HTTP level, while the other arrives as a proper 207 and fails
        // during parsing. Both have to end in the same error signal, with no result before it.
        QTest::newRow("not found") << 404 << QByteArray();
        QTest::newRow("broken XML") << 207 << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>");
    }
    void propfindErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        server->handler = [&](const SentRequest &) { return status == 207 ? multistatusResponse(body) : statusResponse(status, "Not Found"); };
        auto *job = new PropfindJob(account, QStringLiteral("f"));
        job->setProperties({ "getetag" });
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy error(job, &PropfindJob::finishedWithError);
        job->start();
        QVERIFY(error.wait());
        QCOMPARE(result.count(), 0);
        // The signal carries the reply for the parse failure as well, although the HTTP exchange
        // itself succeeded in that case.
        QVERIFY(error.at(0).at(0).value<QNetworkReply *>());
    }

    void proppatchSendsRawValuesAndJudgesByStatus()
    {
        int status = 207;
        // The status variable is captured by reference, so changing it further down alters what
        // the second job gets. The body uses an undeclared prefix, and the first job still
        // succeeds, because the outcome rests on the status.
        server->handler = [&](const SentRequest &) { return statusResponse(status, "Status", "<d:multistatus/>"); };
        auto *job = new ProppatchJob(account, QStringLiteral("f"));
        // Values go into the request as raw XML, so escaping is the caller's duty. A text such as
        // "a<b&c" has to pass through xmlEscaped() first or it would break the document.
        job->setProperties({ { QByteArray(XmlNamespaces::vy) + ":favorite", "1" },
            { "displayname", ProppatchJob::xmlEscaped(QStringLiteral("a<b&c")) } });
        QSignalSpy success(job, &ProppatchJob::success);
        job->start();
        QVERIFY(success.wait());
        const auto body = server->requests.first().body;
        QVERIFY(body.contains("    <displayname>a&lt;b&amp;c</displayname>\n"));
        // A property given with a namespace carries it as an attribute on its own element, while
        // displayname above is written without one.
        QVERIFY(body.contains("    <favorite xmlns=\"" + QByteArray(XmlNamespaces::vy) + "\" >1</favorite>\n"));
        QVERIFY(body.startsWith("<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n"));

        status = 403;
        auto *failing = new ProppatchJob(account, QStringLiteral("f"));
        failing->setProperties({ { "displayname", "x" } });
        QSignalSpy error(failing, &ProppatchJob::finishedWithError);
        failing->start();
        // The second job differs in the server's status of 403, and that is enough to turn success
        // into the error signal.
        QVERIFY(error.wait());
    }

    void mkcolHeaders()
    {
        server->handler = [](const SentRequest &) { return statusResponse(201, "Created"); };
        // An explicit Content-Length from the caller takes precedence. The second job below passes
        // no headers and gets a length of 0.
        auto *job = new MkColJob(account, QStringLiteral("new"), { { "Content-Length", "5" }, { "X-Extra", "1" } });
        QSignalSpy ok(job, &MkColJob::finishedWithoutError);
        job->start();
        QVERIFY(ok.wait());
        const auto &sent = server->requests.first();
        QCOMPARE(sent.verb, QByteArray("MKCOL"));
        QCOMPARE(sent.request.rawHeader("Content-Length"), QByteArray("5"));
        QCOMPARE(sent.request.rawHeader("X-Extra"), QByteArray("1"));
        QCOMPARE(sent.request.url().path(), davRoot + QStringLiteral("/new"));

        server->handler = [](const SentRequest &) { return statusResponse(405, "Method Not Allowed"); };
        // Built from a URL instead of a relative path, the job uses that URL as it stands and does
        // not put the WebDAV root in front.
        auto *exists = new MkColJob(account, QUrl(QStringLiteral("https://cloud.example/abs/dir")), {});
        QSignalSpy error(exists, &MkColJob::finishedWithError);
        exists->start();
        QVERIFY(error.wait());
        // The server's log keeps growing when the handler is replaced, so the second job's request
        // is the last one, not the first.
        QCOMPARE(server->requests.last().request.url().path(), QStringLiteral("/abs/dir"));
        QCOMPARE(server->requests.last().request.rawHeader("Content-Length"), QByteArray("0"));
    }

    void etagIsNormalised()
    {
        // The etag combines three decorations: the weak marker W/, the quotes and a "-gzip"
        // suffix. All of them have to go, leaving abc, so that the same content compares equal
        // however it was delivered.
        server->handler = [](const SentRequest &) {
            auto r = multistatusResponse(multistatus(response(davRoot + QStringLiteral("/"),
                propstat("<d:getetag>W/\"abc-gzip\"</d:getetag>"))));
            r.header("Date", "Sat, 12 Dec 2026 10:00:00 GMT");
            return r;
        };
        auto *job = new RequestEtagJob(account, QString());
        QSignalSpy etag(job, &RequestEtagJob::etagRetrieved);
        QSignalSpy result(job, &RequestEtagJob::finishedWithResult);
        job->start();
        QVERIFY(result.wait());
        // Waiting was done on the other signal, so this also requires etagRetrieved to have been
        // emitted by the time the result is reported.
        QCOMPARE(etag.count(), 1);
        QCOMPARE(etag.at(0).at(0).toByteArray(), QByteArray("abc"));
        // The second argument comes from the reply's Date header, read as UTC.
        QCOMPARE(etag.at(0).at(1).toDateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC));
        QCOMPARE(server->requests.first().request.rawHeader("Depth"), QByteArray("0"));
    }

    void etagOfMissingFolderIsAnError()
    {
        server->handler = [](const SentRequest &) { return statusResponse(404, "Not Found"); };
        auto *job = new RequestEtagJob(account, QStringLiteral("gone"));
        QSignalSpy etag(job, &RequestEtagJob::etagRetrieved);
        int code = 0;
        // A failing QVERIFY in here returns from the lambda, not from the test. The code then
        // stays 0, and the comparison after start() is what stops the test.
        connect(job, &RequestEtagJob::finishedWithResult, this, [&](const HttpResult<QByteArray> &r) {
            QVERIFY(!r);
            code = r.error().code;
        });
        job->start();
        QTRY_COMPARE(code, 404);
        // A failed request must not produce an etag signal, since a receiver could store an empty
        // value as the folder's state.
        QCOMPARE(etag.count(), 0);
    }

    void deleteSendsTokenOnlyWhenSet()
    {
        server->handler = [](const SentRequest &) { return statusResponse(204, "No Content"); };
        auto *plain = new DeleteJob(account, QStringLiteral("a.txt"));
        QSignalSpy plainDone(plain, &SimpleFileJob::finishedSignal);
        plain->start();
        // The first job is finished before the second starts, which fixes the order of the two
        // logged requests that are examined by index below.
        QVERIFY(plainDone.wait());

        auto *encrypted = new DeleteJob(account, QUrl(QStringLiteral("https://cloud.example/other/b")));
        // Has no effect on a job built from a full URL: the request further down still goes to
        // "/other/b".
        encrypted->setPath(QStringLiteral("ignored"));
        encrypted->setFolderToken("tok");
        QSignalSpy encryptedDone(encrypted, &SimpleFileJob::finishedSignal);
        encrypted->start();
        QVERIFY(encryptedDone.wait());

        QCOMPARE(server->requests.at(0).verb, QByteArray("DELETE"));
        QCOMPARE(server->requests.at(0).request.url().path(), davRoot + QStringLiteral("/a.txt"));
        // Without a token the header is absent altogether, which is different from being sent with
        // an empty value.
        QVERIFY(!server->requests.at(0).request.hasRawHeader("e2e-token"));
        QCOMPARE(server->requests.at(1).request.url().path(), QStringLiteral("/other/b"));
        QCOMPARE(server->requests.at(1).request.rawHeader("e2e-token"), QByteArray("tok"));
    }

    void entityExistsAsksTheAccountUrl()
    {
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK"); };
        auto *job = new EntityExistsJob(account, QStringLiteral("index.php"));
        QSignalSpy exists(job, &EntityExistsJob::exists);
        job->start();
        QVERIFY(exists.wait());
        // HEAD is enough to learn whether something exists. The path is resolved against the
        // account's base URL and not against the WebDAV root.
        QCOMPARE(server->requests.first().verb, QByteArray("HEAD"));
        QCOMPARE(server->requests.first().request.url(), QUrl(QStringLiteral("https://cloud.example/index.php")));
    }

    // ---- OCS jobs

    void jsonApiRequestShape()
    {
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK", "{\"ocs\":{\"meta\":{\"statuscode\":100}}}"); };
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/x"));
        QUrlQuery first;
        first.addQueryItem(QStringLiteral("a"), QStringLiteral("1"));
        QUrlQuery second;
        second.addQueryItem(QStringLiteral("b"), QStringLiteral("2"));
        job->addQueryParams(first);
        // The second call replaces the parameters of the first instead of adding to them. The
        // expected query is therefore "b=2&format=json", with a=1 gone and the format appended by
        // the job itself.
        job->addQueryParams(second);
        job->setVerb(SimpleApiJob::Verb::Post);
        job->setBody(QJsonDocument(QJsonObject{ { QStringLiteral("k"), 1 } }));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        // The second argument of the signal is the status from the JSON's meta object, 100 here,
        // and not the HTTP status of 200.
        QCOMPARE(json.at(0).at(1).toInt(), 100);

        const auto &sent = server->requests.first();
        QCOMPARE(sent.verb, QByteArray("POST"));
        QCOMPARE(sent.request.url().query(), QStringLiteral("b=2&format=json"));
        QCOMPARE(sent.request.url().path(), QStringLiteral("/ocs/v2.php/apps/x"));
        QCOMPARE(sent.request.rawHeader("OCS-APIREQUEST"), QByteArray("true"));
        // Passing a JSON body is enough to set this content type, since the test adds no such
        // header itself.
        QCOMPARE(sent.request.header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
        QCOMPARE(QJsonDocument::fromJson(sent.body).object().value(QStringLiteral("k")).toInt(), 1);
    }

    void jsonApiStatusCode_data()
    {
        // The code column is the status the job should report, which may differ from the HTTP
        // status. The last column tells whether the document handed over is null, meaning that the
        // body was not JSON.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("nullDocument");
        QTest::newRow("json") << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200}}}") << 200 << false;
        // However the server spaces its JSON, the status is the one in "meta".
        QTest::newRow("blank after colon") << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\": 200}}}") << 200 << false;
        // A status sent as a string is converted, so "100" counts as the number 100.
        QTest::newRow("status as text") << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":\"100\"}}}") << 100 << false;
        // A search for the first "statuscode" in the text would find 200. The value has to be
        // looked up inside meta, which gives 997.
        QTest::newRow("another statuscode first")
            << 200 << QByteArray("{\"ocs\":{\"data\":{\"statuscode\":200},\"meta\":{\"statuscode\":997}}}") << 997 << false;
        // Some answers come as XML even though JSON was asked for. The status is still recovered
        // from it, 997 from meta and not the 1 that follows, but there is no document to deliver.
        QTest::newRow("xml") << 200
                             << QByteArray("<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>997</statuscode></meta>"
                                           "<data><statuscode>1</statuscode></data></ocs>")
                             << 997 << true;
        // A 304 has no body to read a status from, so the HTTP status stands in for it.
        QTest::newRow("empty 304") << 304 << QByteArray() << 304 << true;
        // With HTTP 200 and an unreadable body the code is 0, so a receiver can tell this case
        // from a reported success.
        QTest::newRow("not json") << 200 << QByteArray("garbage") << 0 << true;
    }
    void jsonApiStatusCode()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(bool, nullDocument);
        server->handler = [&](const SentRequest &) { return statusResponse(httpStatus, "X", body); };
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/x"));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        QCOMPARE(json.at(0).at(1).toInt(), code);
        QCOMPARE(json.at(0).at(0).value<QJsonDocument>().isNull(), nullDocument);
    }

    void jsonApiNetworkErrorGivesEmptyDocument()
    {
        // The body carries a well-formed status of 996, which is ignored: after a network error
        // the job reports the HTTP status and an empty document. The signal is still emitted, so
        // receivers need not listen for a separate failure.
        server->handler = [](const SentRequest &) { return statusResponse(500, "Internal Server Error", "{\"ocs\":{\"meta\":{\"statuscode\":996}}}"); };
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/x"));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        QCOMPARE(json.at(0).at(1).toInt(), 500);
        QVERIFY(json.at(0).at(0).value<QJsonDocument>().isEmpty());
    }

    void jsonApiEtagHeaderMatchesExactName_data()
    {
        // The name comparison in the job is sensitive to case, so a reply with "etag" in lower
        // case raises no etag signal.
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("expectedSignals");
        QTest::newRow("ETag") << QByteArray("ETag") << 1;
        QTest::newRow("lower-case etag") << QByteArray("etag") << 0;
    }
    void jsonApiEtagHeaderMatchesExactName()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, expectedSignals);
        server->handler = [&](const SentRequest &) {
            return statusResponse(200, "OK", "{\"ocs\":{\"meta\":{\"statuscode\":200}}}").header(name, "\"v1\"");
        };
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/x"));
        QSignalSpy etag(job, &JsonApiJob::etagResponseHeaderReceived);
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        // Counting after jsonReceived is meaningful only if the etag is announced no later than
        // the JSON, an order this test relies on.
        QCOMPARE(etag.count(), expectedSignals);
        // The spy is empty in the lower-case row, so at(0) must not be reached there. The value
        // keeps its quotes, as no normalising happens in this job.
        if (expectedSignals)
            QCOMPARE(etag.at(0).at(0).toByteArray(), QByteArray("\"v1\""));
    }

    void simpleApiReportsHttpStatus()
    {
        server->handler = [](const SentRequest &) { return statusResponse(403, "Forbidden"); };
        auto *job = new SimpleApiJob(account, QStringLiteral("ocs/v2.php/apps/x"));
        job->setVerb(SimpleApiJob::Verb::Put);
        job->setBody("a=1");
        job->addRawHeader("X-Test", "yes");
        QSignalSpy result(job, &SimpleApiJob::resultReceived);
        job->start();
        QVERIFY(result.wait());
        // A refused request arrives through the ordinary result signal with its HTTP status, so
        // receivers have to look at the number instead of assuming success.
        QCOMPARE(result.at(0).at(0).toInt(), 403);
        const auto &sent = server->requests.first();
        QCOMPARE(sent.verb, QByteArray("PUT"));
        QCOMPARE(sent.body, QByteArray("a=1"));
        QCOMPARE(sent.request.rawHeader("X-Test"), QByteArray("yes"));
        QCOMPARE(sent.request.rawHeader("OCS-APIREQUEST"), QByteArray("true"));
        // The plain API job adds no format parameter. That is a trait of JsonApiJob, although both
        // send the OCS header.
        QVERIFY(!sent.request.url().hasQuery());
    }

    void deleteApiJobFlagsOcs()
    {
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK", "{}"); };
        auto *job = new DeleteApiJob(account, QStringLiteral("trash/x"));
        QSignalSpy result(job, &DeleteApiJob::result);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        job->start();
        QVERIFY(result.wait());
        QCOMPARE(result.at(0).at(0).toInt(), 200);
        // Both signals have to be out by the time the result has been received: the job's own one
        // with the status code and the general one from SimpleFileJob.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(server->requests.first().verb, QByteArray("DELETE"));
        // Despite the OCS header the path is taken relative to the WebDAV root, as for an ordinary
        // file deletion.
        QCOMPARE(server->requests.first().request.url().path(), davRoot + QStringLiteral("/trash/x"));
        QCOMPARE(server->requests.first().request.rawHeader("OCS-APIREQUEST"), QByteArray("true"));
    }

    // ---- server probing

    void statusFoundInSubdirectory()
    {
        // Only the path in the subdirectory answers, so the first probe ends in a 404 and the job
        // has to try a second place.
        server->handler = [](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/skarvelin/status.php"))
                return statusResponse(200, "OK", "{\"installed\":true,\"version\":\"27.1.0.4\",\"versionstring\":\"27.1.0\"}");
            return statusResponse(404, "Not Found");
        };
        auto *job = new CheckServerJob(account);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        QVERIFY(found.wait());
        // The URL reported is the account's own, without the subdirectory in which the status file
        // was found.
        QCOMPARE(found.at(0).at(0).toUrl(), QUrl(QStringLiteral("https://cloud.example/")));
        const auto info = found.at(0).at(1).toJsonObject();
        QVERIFY(CheckServerJob::installed(info));
        QCOMPARE(CheckServerJob::version(info), QStringLiteral("27.1.0.4"));
        QCOMPARE(CheckServerJob::versionString(info), QStringLiteral("27.1.0"));
        // One request for the first place and one for the subdirectory. Probing stops at the first
        // usable answer.
        QCOMPARE(server->requests.size(), 2);
    }

    void permanentRedirectMovesServerUrl_data()
    {
        QTest::addColumn<bool>("temporaryFirst");
        QTest::addColumn<QUrl>("expected");
        // The new server URL is the redirect target with "/status.php" removed, which leaves the
        // "/cloud" folder of the new host.
        QTest::newRow("301 adopted") << false << QUrl(QStringLiteral("https://new.example/cloud"));
        // A permanent redirect counts only if the steps before it were permanent too. Here a 302
        // comes first, so the 301 after it must not change the stored URL.
        QTest::newRow("after a 302 not adopted") << true << QUrl(QStringLiteral("https://cloud.example/"));
    }
    void permanentRedirectMovesServerUrl()
    {
        QFETCH(bool, temporaryFirst);
        QFETCH(QUrl, expected);
        server->handler = [&](const SentRequest &sent) {
            const auto url = sent.request.url();
            // Tested first so that the new host ends the chain. Otherwise its own status file
            // would be redirected to itself again.
            if (url.host() == QLatin1String("new.example"))
                return statusResponse(200, "OK", "{\"installed\":false}");
            // The path has to match exactly: "/tmp/status.php" must fall through to the 301 below
            // so that the second row gets its two steps.
            if (url.path() == QLatin1String("/status.php") && temporaryFirst)
                return redirectResponse(302, QUrl(QStringLiteral("https://cloud.example/tmp/status.php")));
            return redirectResponse(301, QUrl(QStringLiteral("https://new.example/cloud/status.php")));
        };
        auto *job = new CheckServerJob(account);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        QVERIFY(found.wait());
        QCOMPARE(found.at(0).at(0).toUrl(), expected);
        // A server that says it is not installed is still reported as found. Judging the installed
        // flag is left to the receiver.
        QVERIFY(!CheckServerJob::installed(found.at(0).at(1).toJsonObject()));
    }

    void statusNotFound_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The JSON would be valid and says installed, so its size of more than 5000 bytes is what
        // rules it out.
        QTest::newRow("oversized answer") << 200 << ("{\"installed\":true,\"pad\":\"" + QByteArray(5000, 'x') + "\"}");
        QTest::newRow("no installed key") << 200 << QByteArray("{\"version\":\"1\"}");
        QTest::newRow("empty body") << 200 << QByteArray();
        // The body alone would pass, but the HTTP status of 500 prevails.
        QTest::newRow("server error") << 500 << QByteArray("{\"installed\":true}");
    }
    void statusNotFound()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // The same answer is given for any path, so the fallback probe in the subdirectory cannot
        // rescue the search.
        server->handler = [&](const SentRequest &) { return statusResponse(status, "X", body); };
        auto *job = new CheckServerJob(account);
        QSignalSpy notFound(job, &CheckServerJob::instanceNotFound);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        QVERIFY(notFound.wait());
        QCOMPARE(found.count(), 0);
    }

    void statusTimeoutReportsRequestedUrl()
    {
        server->handler = [](const SentRequest &) { return hanging(); };
        auto *job = new CheckServerJob(account);
        // Turns null once the job has been destroyed, which allows the job's lifetime to be
        // watched without owning it.
        QPointer<CheckServerJob> guard(job);
        // Thirty milliseconds keeps the test short, well below the time the spy is prepared to
        // wait.
        job->setTimeout(30);
        QSignalSpy timeout(job, &CheckServerJob::timeout);
        job->start();
        QVERIFY(timeout.wait());
        QCOMPARE(timeout.at(0).at(0).toUrl(), QUrl(QStringLiteral("https://cloud.example/status.php")));
        // The job disposes of itself after a timeout, possibly in a later turn of the event loop,
        // so the check is repeated until it holds. Callers must not keep using the pointer after
        // this signal.
        QTRY_VERIFY(!guard);
    }

    void costFreeUrlIsNotFollowed()
    {
        server->handler = [](const SentRequest &) { return redirectResponse(302, QUrl(QStringLiteral("https://portal.example/login"))); };
        auto *job = new CheckRedirectCostFreeUrlJob(account);
        QSignalSpy done(job, &CheckRedirectCostFreeUrlJob::jobFinished);
        job->start();
        QVERIFY(done.wait());
        QCOMPARE(done.at(0).at(0).toInt(), 302);
        // A single request proves that the 302 was handed over as the result. Following it would
        // have logged a second one.
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.first().request.url(), QUrl(QStringLiteral("https://cloud.example/index.php/204")));
    }

    void avatarUrlFollowsServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QByteArray>("path");
        // The version decides between two URL layouts, and the requested size of 64 appears in
        // both. Only the newer one ends in ".png".
        QTest::newRow("old server") << "9.1.0" << "jane" << QByteArray("/index.php/avatar/jane/64");
        QTest::newRow("new server") << "27.0.0" << "jane" << QByteArray("/remote.php/dav/avatars/jane/64.png");
        // The slashes and the question mark in the id are encoded. Left as they are, they would
        // add path segments or start a query, and the request would go to another resource.
        QTest::newRow("id is one segment") << "27.0.0" << "a/../b?c" << QByteArray("/remote.php/dav/avatars/a%2F..%2Fb%3Fc/64.png");
    }
    void avatarUrlFollowsServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, userId);
        QFETCH(QByteArray, path);
        // Has to be set before the job is started, since the URL is chosen from it.
        account->setServerVersion(version);
        const auto png = pngBytes(pngImage(4, 4, Qt::red));
        server->handler = [&](const SentRequest &) { return statusResponse(200, "OK", png); };
        auto *job = new AvatarJob(account, userId, 64);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(avatar.wait());
        // The encoded form is compared because a decoded path would show "%2F" as a plain slash
        // and hide the difference the third row is about.
        QCOMPARE(server->requests.first().request.url().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), path);
        // The picture arrives in the size the server sent, 4 by 4, and is not scaled to the 64
        // that was asked for.
        QCOMPARE(avatar.at(0).at(0).value<QImage>().size(), QSize(4, 4));
    }

    void avatarOfNonImageIsNull()
    {
        // The HTTP request succeeds but the body is no picture. The signal still has to come, with
        // a null image, or the receiver would wait for ever.
        server->handler = [](const SentRequest &) { return statusResponse(200, "OK", "<html>no</html>"); };
        auto *job = new AvatarJob(account, QStringLiteral("jane"), 64);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(avatar.wait());
        QVERIFY(avatar.at(0).at(0).value<QImage>().isNull());
    }

    void circularAvatarIsSquareAndClipped()
    {
        // The side of the result is the larger one of the source, 64, and the circle has its
        // centre at (32, 32) with a radius of 32. The source covers rows 0 to 47.
        const auto round = AvatarJob::makeCircularAvatar(pngImage(64, 48, Qt::blue));
        QCOMPARE(round.size(), QSize(64, 64));
        QCOMPARE(qAlpha(round.pixel(0, 0)), 0); // outside the circle
        // Eight pixels above the centre and within the source rows, so the colour must come
        // through unchanged. Row 56 below is also inside the circle, at a distance of 24, but past
        // the source's end.
        QCOMPARE(round.pixel(32, 24), QColor(Qt::blue).rgba());
        QCOMPARE(qAlpha(round.pixel(32, 56)), 0); // below the source
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());
    }

    void authTypeDecision_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("getChallenge");
        QTest::addColumn<QByteArray>("propfindChallenge");
        QTest::addColumn<bool>("globalScale");
        QTest::addColumn<int>("expected");
        // Each row sets the server version, the challenges on the GET and PROPFIND probes and the
        // global scale capability, then names the expected login method.
        QTest::newRow("16 with Basic GET challenge") << "16.0.0" << QByteArray("Basic realm=\"x\"") << QByteArray() << false
                                                    << int(DetermineAuthTypeJob::Basic);
        QTest::newRow("16 otherwise") << "16.0.0" << QByteArray() << QByteArray() << false << int(DetermineAuthTypeJob::LoginFlowV2);
        QTest::newRow("14") << "14.0.0" << QByteArray() << QByteArray() << false << int(DetermineAuthTypeJob::WebViewFlow);
        // The bearer challenge is placed on the PROPFIND reply alone, so the job has to look at
        // both probes to arrive at OAuth.
        QTest::newRow("11 with bearer on PROPFIND") << "11.0.0" << QByteArray() << QByteArray("Bearer realm=\"x\"") << false
                                                    << int(DetermineAuthTypeJob::OAuth);
        // Global scale overrides the version: by version 27 alone the web view would not be the
        // expected choice, as the row for 16 without a challenge shows for newer servers.
        QTest::newRow("global scale") << "27.0.0" << QByteArray() << QByteArray() << true << int(DetermineAuthTypeJob::WebViewFlow);
    }
    void authTypeDecision()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, getChallenge);
        QFETCH(QByteArray, propfindChallenge);
        QFETCH(bool, globalScale);
        QFETCH(int, expected);
        account->setServerVersion(version);
        server->handler = [&](const SentRequest &sent) {
            // Must be checked before the general GET case below, because the capabilities request
            // is a GET as well and would otherwise receive the probe's answer.
            if (sent.verb == "GET" && sent.request.url().path().contains(QLatin1String("capabilities"))) {
                // The leading comma joins the fragment to the "x" member before it, so the JSON is
                // valid with or without the addition.
                const QByteArray gs = globalScale ? ",\"globalscale\":{\"desktoplogin\":1}" : "";
                return statusResponse(200, "OK", "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"capabilities\":{\"x\":1" + gs + "}}}}");
            }
            if (sent.verb == "GET") {
                if (getChallenge.isEmpty())
                    return statusResponse(200, "OK");
                return statusResponse(401, "Unauthorized").header("WWW-Authenticate", getChallenge);
            }
            // Reached by the remaining verb, the PROPFIND probe. It is answered with 401 in each
            // row, and the challenge header is added only if the row has one.
            auto r = statusResponse(401, "Unauthorized");
            if (!propfindChallenge.isEmpty())
                r.header("WWW-Authenticate", propfindChallenge);
            return r;
        };
        auto *job = new DetermineAuthTypeJob(account);
        QSignalSpy authType(job, &DetermineAuthTypeJob::authType);
        job->start();
        QVERIFY(authType.wait());
        QCOMPARE(authType.at(0).at(0).toInt(), expected);

        // The probes carry no credentials.
        for (const auto &sent : qAsConst(server->requests)) {
            // The capabilities request is left out because the rule below concerns the probes,
            // whose answers have to show how the server treats a client without credentials.
            if (sent.request.url().path().contains(QLatin1String("capabilities")))
                continue;
            QVERIFY(sent.request.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool());
        }
    }

    void privateLinkFallsBackToServersFileId()
    {
        server->handler = [](const SentRequest &) {
            // The server knows the file id but answers 404 for the private link, so a link has to
            // be built from the id.
            return multistatusResponse(multistatus(response(davRoot + QStringLiteral("/f"),
                propstat("<vy:fileid>777</vy:fileid>") + propstat("<vy:privatelink/>", "HTTP/1.1 404 Not Found"))));
        };
        QObject target;
        QString link;
        fetchPrivateLinkUrl(account, QStringLiteral("f"), "123", &target, [&](const QString &url) { link = url; });
        // The id 777 from the server wins over the 123 passed in by the caller.
        QTRY_COMPARE(link, QStringLiteral("https://cloud.example/index.php/f/777"));
        QVERIFY(server->requests.first().body.contains("<fileid xmlns=\"" + QByteArray(XmlNamespaces::vy) + "\" />"));

        server->handler = [](const SentRequest &) { return statusResponse(500, "Error"); };
        QString fallback;
        fetchPrivateLinkUrl(account, QStringLiteral("f"), "123", &target, [&](const QString &url) { fallback = url; });
        // With no usable reply at all, the caller's own id is the last resort, so the callback
        // still receives a link.
        QTRY_COMPARE(fallback, QStringLiteral("https://cloud.example/index.php/f/123"));
    }

    void iconJobDeliversBodyOrError()
    {
        server->handler = [](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/icon.svg"))
                return statusResponse(200, "OK", "<svg/>");
            return statusResponse(404, "Not Found");
        };
        // There is no start() call: creating the job is enough to send the request. The spy can
        // still be attached afterwards, as the signal comes only once the event loop runs.
        auto *ok = new IconJob(account, QUrl(QStringLiteral("https://cloud.example/icon.svg")));
        QSignalSpy data(ok, &IconJob::jobFinished);
        QVERIFY(data.wait());
        QCOMPARE(data.at(0).at(0).toByteArray(), QByteArray("<svg/>"));
        // Redirects are followed within the same origin only, so an icon request cannot be led on
        // to another host.
        QCOMPARE(server->requests.first().request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
            int(QNetworkRequest::SameOriginRedirectPolicy));

        auto *missing = new IconJob(account, QUrl(QStringLiteral("https://icons.example/missing.svg")));
        QSignalSpy error(missing, &IconJob::error);
        QVERIFY(error.wait());
        // The error signal carries Qt's network error value, to which a 404 is mapped, and not the
        // HTTP status.
        QCOMPARE(error.at(0).at(0).value<QNetworkReply::NetworkError>(), QNetworkReply::ContentNotFoundError);
        // A foreign icon URL gets no credentials.
        QVERIFY(server->requests.last().request.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool());
    }
};

// Supplies main() and the application object whose event loop the waits depend on. The moc output
// is included after it because the Q_OBJECT class is defined in this source file rather than in a
// header.
QTEST_MAIN(TestNetworkJobs)
#include "testnetworkjobs.moc"
