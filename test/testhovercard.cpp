/*
 * Drives OcsProfileConnector against a scripted FakeServer and checks what it requests, which
 * signals it emits and what its hovercard holds afterwards. init() rebuilds the server, the
 * account and the scripted state before each test. A test then fills actions, statusCode or icons,
 * calls fetchHovercard() and waits on signal spies. The server's handler reads those members when
 * a request arrives, so they must be set before the event loop delivers it. Where the expected
 * result is that nothing happens, a short wait gives a late request or signal time to show up.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>
#include <QPixmapCache>

#include "fakenetwork.h"
#include "fileopenwatch.h"
#include "messagecapture.h"
#include "ocsprofileconnector.h"
#include "pngbomb.h"
#include "residentmemory.h"

using namespace VYC;
using namespace VYC::Test;

// A user's hovercard: the actions the server offers and their icons, fetched
// from a scripted server.
namespace {

// Declares 20x20, while the tests expect a 16x16 pixmap, so a passing size check also shows that
// the icon was scaled.
const QByteArray svgIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
                           "<rect width=\"20\" height=\"20\" fill=\"#0082c9\"/></svg>";

// Encodes a 4x4 red image in memory: the buffer writes straight into data, and has to be open for
// writing before save() can use it.
QByteArray pngIcon()
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// Wraps the actions in the ocs envelope, with meta.statuscode beside data. The status in this body
// is separate from the HTTP status, which the server's handler sets on the response.
QByteArray hovercardReply(const QJsonArray &actions, int statusCode = 200)
{
    const QJsonObject meta { { QStringLiteral("statuscode"), statusCode } };
    const QJsonObject data { { QStringLiteral("userId"), QStringLiteral("bob") }, { QStringLiteral("actions"), actions } };
    const QJsonObject ocs { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), data } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), ocs } }).toJson(QJsonDocument::Compact);
}

// A null string leaves its key out, whereas an empty but non-null one would be inserted as "".
// Three QString() arguments therefore give the empty object {}.
QJsonObject action(const QString &title, const QString &icon, const QString &link)
{
    QJsonObject o;
    if (!title.isNull())
        o.insert(QStringLiteral("title"), title);
    if (!icon.isNull())
        o.insert(QStringLiteral("icon"), icon);
    if (!link.isNull())
        o.insert(QStringLiteral("hyperlink"), link);
    return o;
}

}

// Qt Test runs the private slots as tests, except init(), which runs before each test and each
// data row, and the _data slots, which supply the rows for the test of the same name.
class TestHovercard : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;
    AccountPtr account;
    QJsonArray actions;
    int statusCode = 200;
    // Keyed by the icon's complete URL without a query, the form in which the handler looks it up.
    QMap<QString, FakeResponse> icons;

private slots:
    void init()
    {
        // The pixmap cache is shared by the whole process. Tests reuse icon URLs, as the rows of
        // iconsAreBounded() do, so an icon kept from an earlier run could hide what the current
        // one loads.
        QPixmapCache::clear();
        server = std::make_shared<FakeServer>();
        actions = QJsonArray();
        statusCode = 200;
        icons.clear();
        // A URL listed in icons gets its scripted response; any other URL gets the hovercard
        // reply, whatever its path. Capturing this lets a test change the members after init() has
        // returned.
        server->handler = [this](const SentRequest &request) {
            const QString url = request.request.url().toString(QUrl::RemoveQuery);
            if (icons.contains(url))
                return icons.value(url);
            // An error code goes into both the HTTP status and the body's statuscode, so the two
            // agree.
            FakeResponse r = statusCode == 200 ? FakeResponse() : statusResponse(statusCode, "Error");
            r.body = hovercardReply(actions, statusCode);
            r.header("Content-Type", "application/json");
            return r;
        };
        account = fakeAccount(server, QUrl(QStringLiteral("https://cloud.example/")));
        account->setServerVersion(QStringLiteral("27.1.0"));
        // Tests count requests from zero and read at(0) as the hovercard request, so anything
        // recorded during account setup must be dropped.
        server->requests.clear();
    }

    void oldServerIsNotAsked()
    {
        // Replaces the 27.1.0 set by init(). The error count is compared without waiting, so the
        // signal has to be emitted before fetchHovercard() returns.
        account->setServerVersion(QStringLiteral("22.2.9"));
        OcsProfileConnector connector(account);
        QSignalSpy error(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(QStringLiteral("bob"));
        QCOMPARE(error.count(), 1);
        QTest::qWait(50);
        QVERIFY(server->requests.isEmpty());
    }

    void userIdIsOnePathSegment_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("path"); // empty: nothing is sent
        QTest::newRow("blank, # and ?") << QStringLiteral("b o#b?x") << QStringLiteral("/ocs/v2.php/hovercard/v1/b%20o%23b%3Fx");
        QTest::newRow("slash") << QStringLiteral("../../apps/x") << QStringLiteral("/ocs/v2.php/hovercard/v1/..%2F..%2Fapps%2Fx");
        // Percent-encoding leaves dots as they are, so "." and ".." would remain special path
        // segments even when encoded. These rows expect an error instead of a request.
        QTest::newRow("dot dot") << QStringLiteral("..") << QString();
        QTest::newRow("dot") << QStringLiteral(".") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void userIdIsOnePathSegment()
    {
        QFETCH(QString, userId);
        QFETCH(QString, path);
        OcsProfileConnector connector(account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy error(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(userId);
        if (path.isEmpty()) {
            QCOMPARE(error.count(), 1);
            QTest::qWait(50);
            QVERIFY(server->requests.isEmpty());
            return;
        }
        QTRY_COMPARE(fetched.count(), 1);
        // The path is compared in encoded form because decoding would turn %2F back into a slash,
        // and one segment could no longer be told from several.
        QCOMPARE(server->requests.at(0).request.url().path(QUrl::FullyEncoded), path);
        QCOMPARE(server->requests.at(0).request.url().query(), QStringLiteral("format=json"));
        QCOMPARE(server->requests.at(0).request.rawHeader("OCS-APIREQUEST"), QByteArray("true"));
    }

    void actionsAreReadInOrder()
    {
        // Four entries go in and three are expected out: the plain string is dropped, while the
        // empty object stays and gets placeholder texts. Input positions 0, 2 and 3 thus become 0,
        // 1 and 2.
        actions = QJsonArray {
            action(QStringLiteral("View profile"), QStringLiteral("https://cloud.example/p.svg"), QStringLiteral("https://cloud.example/u/bob")),
            QStringLiteral("not an action"),
            action(QString(), QString(), QString()),
            action(QStringLiteral("Talk"), QStringLiteral("https://cloud.example/t.svg"), QString()),
        };
        OcsProfileConnector connector(account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        connector.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(fetched.count(), 1);

        const auto &list = connector.hovercard()._actions;
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0]._title, QStringLiteral("View profile"));
        QCOMPARE(list[0]._link, QUrl(QStringLiteral("https://cloud.example/u/bob")));
        QCOMPARE(list[1]._title, QStringLiteral("No title"));
        QCOMPARE(list[1]._iconUrl, QUrl(QStringLiteral("no-icon")));
        QCOMPARE(list[1]._link, QUrl(QStringLiteral("no-link")));
        QCOMPARE(list[2]._title, QStringLiteral("Talk"));
        QCOMPARE(list[2]._link, QUrl(QStringLiteral("no-link")));
    }

    void failedFetchChangesNothing()
    {
        statusCode = 404;
        OcsProfileConnector connector(account);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy error(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(QStringLiteral("bob"));
        // Neither signal is expected after a 404, so the recorded request is the only event to
        // wait for. The pause after it leaves time for the reply to be handled.
        QTRY_COMPARE(server->requests.size(), 1);
        QTest::qWait(50);
        QCOMPARE(fetched.count(), 0);
        QCOMPARE(error.count(), 0);
        QVERIFY(connector.hovercard()._actions.isEmpty());
    }

    void onlySvgIconsAreLoaded()
    {
        const QString svgUrl = QStringLiteral("https://cloud.example/svg-icon.svg");
        const QString pngUrl = QStringLiteral("https://cloud.example/png-icon.png");
        const QString brokenUrl = QStringLiteral("https://cloud.example/missing.svg");
        FakeResponse svg;
        svg.body = svgIcon;
        FakeResponse png;
        png.body = pngIcon();
        icons.insert(svgUrl, svg);
        icons.insert(pngUrl, png);
        icons.insert(brokenUrl, statusResponse(404, "Not Found"));
        // The SVG sits in the middle so that its index, 1, differs from that of a first or last
        // entry when the argument of iconLoaded is checked.
        actions = QJsonArray { action(QStringLiteral("png"), pngUrl, QString()), action(QStringLiteral("svg"), svgUrl, QString()),
            action(QStringLiteral("broken"), brokenUrl, QString()) };

        OcsProfileConnector connector(account);
        QSignalSpy loaded(&connector, &OcsProfileConnector::iconLoaded);
        connector.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(loaded.count(), 1);
        // One hovercard request plus three icon requests make four: the PNG is fetched too, and
        // ends up without an icon only after its reply.
        QTRY_COMPARE(server->requests.size(), 4);
        QTest::qWait(50);
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(loaded.at(0).at(0).value<size_t>(), size_t(1));

        const auto &list = connector.hovercard()._actions;
        QVERIFY(list[0]._icon.isNull());
        QVERIFY(!list[1]._icon.isNull());
        QCOMPARE(list[1]._icon.size(), QSize(16, 16));
        QVERIFY(list[2]._icon.isNull());

        // A later hovercard with the same icon takes it from the cache.
        OcsProfileConnector second(account);
        // Only hovercardFetched is awaited here; the icon is checked right after it, with no wait
        // for iconLoaded.
        QSignalSpy fetched(&second, &OcsProfileConnector::hovercardFetched);
        second.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(fetched.count(), 1);
        QVERIFY(!second.hovercard()._actions[1]._icon.isNull());
    }

    // An action's icon is drawn at the size it is shown at, whatever size
    // it declares, and only when it refers to nothing outside itself: one
    // that holds a picture or names a local file or another document gets
    // no icon and a log line. Nothing is opened and
    // the resident memory stays where it was.
    void iconsAreBounded_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drawn");
        // A fragment the log must contain when no icon is drawn; rows that draw one leave it empty
        // and it is not checked.
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("watchLocal");

        // The svg tag is left open so that each row can append its own size and the closing
        // bracket.
        const QByteArray svgHead = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" ";
        // Drawn at its declared size with 4 bytes a pixel, this would take 12000 * 12000 * 4 =
        // 576,000,000 bytes, about 562,500 KiB, far above the 49,152 KiB growth the test allows.
        QTest::newRow("SVG declaring 12000x12000") << QByteArray(svgHead + "width=\"12000\" height=\"12000\">"
                                                                          "<rect width=\"12000\" height=\"12000\" fill=\"#0082c9\"/></svg>")
                                                   << true << QString() << false;
        QTest::newRow("SVG using a part of itself")
            << QByteArray(svgHead + "width=\"20\" height=\"20\"><defs><rect id=\"r\" width=\"20\" height=\"20\" fill=\"#0082c9\"/>"
                                    "</defs><use xlink:href=\"#r\"/></svg>")
            << true << QString() << false;
        // Decoded at 4 bytes a pixel, the picture would need 256,000,000 bytes, or 250,000 KiB,
        // which also exceeds the limit.
        QTest::newRow("SVG holding an 8000x8000 PNG")
            << svgHolding(pngBomb(8000, 8000)) << false << QStringLiteral("holds a picture: <image> of \"data:") << false;
        // The body is empty here because the file's path is known only once the test has made its
        // temporary directory.
        QTest::newRow("SVG naming a local file") << QByteArray() << false << QStringLiteral("holds a picture: <image> of \"/") << true;
        QTest::newRow("SVG using another document")
            << QByteArray(svgHead + "width=\"20\" height=\"20\"><use xlink:href=\"https://elsewhere.example/a.svg#r\"/></svg>")
            << false << QStringLiteral("links to \"https://elsewhere.example/a.svg#r\"") << false;
    }

    void iconsAreBounded()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, drawn);
        QFETCH(QString, logged);
        QFETCH(bool, watchLocal);

        QTemporaryDir dir;
        const QString local = dir.filePath(QStringLiteral("local.png"));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A real PNG is written, and the file closed, before the watch begins, so the test's own
        // access is not counted as an opening.
        file.write(pngIcon());
        file.close();
        if (watchLocal)
            body = svgNaming(QFile::encodeName(local));
        std::unique_ptr<FileOpenWatch> watch;
        if (watchLocal) {
            watch = std::make_unique<FileOpenWatch>(local);
            QVERIFY(watch->isWatching());
        }

        const QString iconUrl = QStringLiteral("https://cloud.example/icon.svg");
        FakeResponse icon;
        icon.body = body;
        icons.insert(iconUrl, icon);
        actions = QJsonArray { action(QStringLiteral("icon"), iconUrl, QString()) };

        // Capturing starts before the fetch, since the log line is both a way to end the wait
        // below and the text checked at the end.
        MessageCapture capture;
        // The peak is reset before the baseline is read, so that the later difference covers the
        // fetch and the drawing rather than earlier rows.
        QVERIFY(resetResidentPeak());
        const qint64 before = residentKiB();
        OcsProfileConnector connector(account);
        QSignalSpy loaded(&connector, &OcsProfileConnector::iconLoaded);
        connector.fetchHovercard(QStringLiteral("bob"));
        // Either outcome ends the wait, so a wrong one fails in the specific checks below instead
        // of as a timeout.
        QTRY_VERIFY(loaded.count() == 1 || capture.contains(QStringLiteral("Could not load Svg icon")));
        const qint64 peak = residentPeakKiB();
        if (residentSizeIsMeasured)
            QVERIFY2(peak - before < 48 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));

        if (watch)
            QVERIFY2(!watch->opened(), qPrintable(local + QStringLiteral(" was opened")));

        // value(0) yields a default entry when the list is empty, where indexing would be out of
        // range.
        const QPixmap shown = connector.hovercard()._actions.value(0)._icon;
        if (drawn) {
            QCOMPARE(loaded.count(), 1);
            QCOMPARE(shown.size(), QSize(16, 16));
            // The centre pixel shows that the rectangle was really painted; a blank pixmap of the
            // right size would pass the size check alone.
            QCOMPARE(shown.toImage().pixelColor(8, 8), QColor(QStringLiteral("#0082c9")));
        } else {
            QCOMPARE(loaded.count(), 0);
            QVERIFY(shown.isNull());
            QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n')).left(4000)));
        }
    }
};

// QPixmap needs a GUI application object, which this main creates. The moc output is included
// below because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_MAIN(TestHovercard)
#include "testhovercard.moc"
