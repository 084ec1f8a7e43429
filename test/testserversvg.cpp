#include <QtTest>

#include <QBuffer>
#include <QImageReader>
#include <QTemporaryDir>

#include "fileopenrecorder.h"
#include "serverpicture.h"
#include "serverlimits.h"

using namespace VYC;

// An SVG from a server (an avatar, an app, activity or action icon, a
// preview) is drawn only when every part of it is one a drawing needs;
// anything else refuses the whole picture, and the placeholder shows.
// Drawing one, refused or not, opens no file of any kind, neither in the
// program nor in the picture decoder, which runs the same drawing.
namespace {

const QByteArray svgOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                           "width=\"20\" height=\"20\">";
const QByteArray greenSquare = "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/>";

// A picture of 20 x 20 whose square is green unless `inside` paints it.
QByteArray svgWith(const QByteArray &inside, const QByteArray &before = QByteArray())
{
    return before + svgOpen + greenSquare + inside + "</svg>";
}

using Way = VYC::Test::PictureWay;

QImage draw(Way way, const QByteArray &data)
{
    return VYC::Test::drawServerPicture(way, data, QSize(20, 20));
}

}

Q_DECLARE_METATYPE(Way)

class TestServerSvg : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // A local file that SVGs name; as CSS it would paint the square red.
    QString _local;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _local = _dir.filePath(QStringLiteral("style.css"));
        QFile file(_local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("rect { fill: #ff0000 }\n");
        file.close();
        // The image formats are loaded once, on first use.
        for (const Way way : { Way::InProcess, Way::Program })
            QVERIFY(!draw(way, svgWith(QByteArray())).isNull());
    }

    void serverSvgIsDrawnOnlyWhenAllOfItIsAllowed_data()
    {
        QTest::addColumn<Way>("way");
        QTest::addColumn<QByteArray>("body"); // "LOCAL" stands for the local file's path
        QTest::addColumn<bool>("drawn"); // false: refused, no picture

        QList<QPair<QByteArray, QPair<QByteArray, bool>>> cases;
        const auto add = [&cases](const char *name, const QByteArray &body, bool drawn) {
            cases.append(qMakePair(QByteArray(name), qMakePair(body, drawn)));
        };

        // What real avatars and icons hold.
        add("shapes", svgWith("<circle cx=\"10\" cy=\"10\" r=\"3\" fill=\"#00ff00\" stroke=\"#00ff00\"/>"), true);
        add("XML declaration and a comment",
            svgWith("<!-- drawn by hand -->", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"), true);
        add("letter avatar",
            svgWith("<text x=\"50%\" y=\"19\" style=\"font-weight:normal;font-size:6px;font-family:'Noto Sans';"
                    "text-anchor:middle;fill:#ffffff\">A</text>"),
            true);
        add("gradient by url(#id)",
            svgWith("<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#00ff00\"/>"
                    "<stop offset=\"1\" stop-color=\"#00ff00\"/></linearGradient></defs>"
                    "<rect width=\"20\" height=\"20\" fill=\"url(#g)\"/>"),
            true);
        add("use of a part of itself",
            svgWith("<defs><rect id=\"r\" width=\"20\" height=\"20\" fill=\"#00ff00\"/></defs><use xlink:href=\"#r\"/>"), true);
        add("<style> with rules only",
            svgWith("<style type=\"text/css\"><![CDATA[ .a { fill: #00ff00 } ]]></style><rect class=\"a\" width=\"20\" height=\"20\"/>"),
            true);

        // Processing instructions and declarations.
        add("stylesheet instruction naming a local file",
            svgWith(QByteArray(), "<?xml-stylesheet type=\"text/css\" href=\"LOCAL\"?>"), false);
        add("stylesheet instruction after the XML declaration",
            svgWith(QByteArray(), "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"LOCAL\" type=\"text/css\"?>\n"), false);
        add("another processing instruction", svgWith("<?render fast?>"), false);
        add("DOCTYPE", svgWith(QByteArray(), "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"LOCAL\">"), false);
        add("DOCTYPE declaring entities",
            svgWith("<text>&a;</text>", "<!DOCTYPE svg [<!ENTITY a SYSTEM \"LOCAL\">]>"), false);

        // Elements and attributes that are not on the list.
        add("<image> naming a local file", svgWith("<image width=\"20\" height=\"20\" xlink:href=\"LOCAL\"/>"), false);
        add("<image> under another prefix",
            svgWith("<s:image xmlns:s=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\" xlink:href=\"LOCAL\"/>"), false);
        add("<rect> under a prefix",
            svgWith("<s:rect xmlns:s=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\" fill=\"#00ff00\"/>"), false);
        add("<foreignObject>", svgWith("<foreignObject width=\"20\" height=\"20\"><p>x</p></foreignObject>"), false);
        add("<script>", svgWith("<script>alert(1)</script>"), false);
        add("element in a <style>", svgWith("<style><title>rect { fill: #ff0000 }</title></style>"), false);
        add("event attribute", svgWith("<g onload=\"alert(1)\"/>"), false);
        add("xml:base", svgWith("<g xml:base=\"file:///\"/>"), false);

        // References that leave the document.
        add("link to a local file", svgWith("<use xlink:href=\"LOCAL#r\"/>"), false);
        add("plain href to a local file", svgWith("<use href=\"LOCAL#r\"/>"), false);
        add("url() of a local file", svgWith("<rect width=\"20\" height=\"20\" fill=\"url(LOCAL#g)\"/>"), false);
        add("url() of a local file in a style attribute",
            svgWith("<rect width=\"20\" height=\"20\" style=\"fill: URL( 'file://LOCAL#g' )\"/>"), false);
        add("@import in a <style>", svgWith("<style>@import url(LOCAL);</style>"), false);
        add("@import without url() in a <style>", svgWith("<style>@import \"LOCAL\";</style>"), false);
        add("url() in a <style>", svgWith("<style>rect { fill: url(LOCAL#g) }</style>"), false);
        add("url() split by a comment in a <style>", svgWith("<style>rect { fill: ur<!-- -->l(LOCAL#g) }</style>"), false);
        add("escape in a <style>", svgWith("<style>rect { fill: u\\72l(LOCAL#g) }</style>"), false);

        for (const auto &c : cases) {
            QByteArray body = c.second.first;
            body.replace("LOCAL", QFile::encodeName(_local));
            QTest::newRow(QByteArray("in process: " + c.first).constData()) << Way::InProcess << body << c.second.second;
            QTest::newRow(QByteArray("program: " + c.first).constData()) << Way::Program << body << c.second.second;
        }
    }

    void serverSvgIsDrawnOnlyWhenAllOfItIsAllowed()
    {
        QFETCH(Way, way);
        QFETCH(QByteArray, body);
        QFETCH(bool, drawn);

        // What drawing a picture needs once (fonts) is there before.
        if (drawn)
            QVERIFY(!draw(way, body).isNull());

        FileOpenRecorder::start();
        const QImage image = draw(way, body);
        const QStringList opened = FileOpenRecorder::stop();
        QVERIFY2(opened.isEmpty(), qPrintable(QStringLiteral("opened: ") + opened.join(QStringLiteral(", "))));

        if (drawn) {
            QCOMPARE(image.size(), QSize(20, 20));
            QCOMPARE(image.pixelColor(1, 1), QColor(Qt::green));
        } else {
            QVERIFY2(image.isNull(), qPrintable(QStringLiteral("drawn, the corner %1").arg(image.pixelColor(1, 1).name())));
        }
    }
};

QTEST_MAIN(TestServerSvg)
#include "testserversvg.moc"
