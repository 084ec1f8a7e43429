// The GUI program's small helpers: what reaches the desktop's opener, the
// file manager service, recoloured icons, the eliding label and the legal
// notice. Runs under Xvfb in a D-Bus session of its own.
#include "elidedlabel.h"
#include "guiutility.h"
#include "iconutils.h"
#include "labeltesting.h"
#include "legalnotice.h"
#include "theme.h"
#include "urlrecorder.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QUrlQuery>

using namespace VYC;

using VYC::Test::UrlRecorder;

namespace {

// Plays the desktop's file manager on the session bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Both lists grow with each call and are not cleared, so comparing a whole list also checks
    // how many URIs arrived.
    QStringList shownItems;
    QStringList shownFolders;
public slots:
    // The slot's name and its parameters, a string list and a string, make up the method a caller
    // finds on the bus. The second argument is not recorded.
    void ShowItems(const QStringList &uris, const QString &) { shownItems += uris; }
    void ShowFolders(const QStringList &uris, const QString &) { shownFolders += uris; }
};

// These schemes go to the recorder instead of the real desktop. Schemes the tests expect to be
// refused are listed too: without a handler, a link opened by mistake would leave the process and
// the recorder would still show nothing.
const QStringList openedSchemes = { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("oauthtest"),
    QStringLiteral("file"), QStringLiteral("javascript"), QStringLiteral("data"), QStringLiteral("mailto"),
    QStringLiteral("ftp"), QStringLiteral("HTTP") };

// Writes the bytes as given, so it serves plain text files as well. Returns the full path, or an
// empty string when the file cannot be opened. The file is closed on return, so the content is on
// disk before the caller uses the path.
QString writeSvg(const QString &dir, const QString &name, const QByteArray &content)
{
    QFile f(dir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(content);
    return f.fileName();
}

} // namespace

// The recorder is shared by all test functions. Its handlers are set once, and its list is emptied
// before each function and each data row, so a test may count opened links from zero.
class TestGuiUtility : public QObject
{
    Q_OBJECT

    UrlRecorder _desktop;

private slots:
    void initTestCase()
    {
        // The handler is registered by object and slot name. The recorder is a member of the test
        // object, so it lives as long as the tests that may reach it.
        for (const auto &scheme : openedSchemes)
            QDesktopServices::setUrlHandler(scheme, &_desktop, "open");
    }
    void init() { _desktop.opened.clear(); }

    void openBrowserOpensOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        // the two schemes a browser gets
        QTest::newRow("http") << "http://example.org/a?b=c" << true;
        QTest::newRow("https") << "https://example.org/" << true;
        // a scheme only a test would register is not opened either
        QTest::newRow("oauthtest") << "oauthtest://callback/x" << false;
        // everything else, however it is spelt
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,<script>alert(1)</script>" << false;
        QTest::newRow("mailto") << "mailto:a@example.org" << false;
        QTest::newRow("ftp") << "ftp://example.org/x" << false;
        // Without a scheme QUrl holds a relative URL with an empty scheme; it must not be taken
        // for a local file.
        QTest::newRow("no scheme") << "/home/user/file.txt" << false;
    }
    void openBrowserOpensOnlyWebLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        // The expected warning has to be announced before the call that logs it. If it does not
        // come, the test fails, so this also checks that a refusal is logged.
        if (!opened)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^URL format is not supported, or it has been compromised for:")));
        QCOMPARE(Utility::openBrowser(QUrl(url)), opened);
        // The return value alone would not show a link that was opened and then reported as
        // refused, so the recorder is checked as well.
        QCOMPARE(_desktop.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(_desktop.opened.first(), QUrl(url));
    }

    // Links beside a server's words open only when they lead to that server.
    void serverLinksOpenOnlyOnTheServer_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        // This path lies outside the /skarvelin of the server URL used below, so the row passes
        // only if the path plays no part in the check.
        QTest::newRow("same server, a page") << "https://cloud.example/index.php/settings" << true;
        // 443 is the default port of https, so this is the same server as one written without a
        // port.
        QTest::newRow("same server, default port spelt out") << "https://cloud.example:443/" << true;
        QTest::newRow("host in capitals") << "https://CLOUD.example/" << true;
        QTest::newRow("another host") << "https://elsewhere.example/" << false;
        QTest::newRow("another port") << "https://cloud.example:8443/" << false;
        // Same host name, but another scheme and with it another default port, 80 instead of 443.
        QTest::newRow("plain http") << "http://cloud.example/" << false;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
    }
    void serverLinksOpenOnlyOnTheServer()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        QLabel label(QStringLiteral("<a href=\"%1\">the link</a>").arg(link.toHtmlEscaped()));
        // As a label from a form may come: opening links itself.
        label.setOpenExternalLinks(true);
        // Called after the label was set to open links itself, so it has to undo that. Otherwise
        // QLabel would hand the click straight to the desktop, and a link to elsewhere.example
        // would turn up in the recorder.
        Utility::sendLinksToServerCheck(&label, [] { return QUrl(QStringLiteral("https://cloud.example/skarvelin")); });
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        // The user clicks the link the label draws.
        const auto points = Test::linkPoints(&label);
        // The label must contain exactly one link, and its address must come back from the HTML
        // escaping unchanged; the click below looks up its position by that address.
        QCOMPARE(points.keys(), QStringList { link });
        if (!opened)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Not opening a link that leads away from the server")));
        QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, points.value(link));
        // Lets pending events run first, so that a refused link opened with a delay would still be
        // noticed.
        QCoreApplication::processEvents();
        QCOMPARE(_desktop.opened, opened ? QList<QUrl> { QUrl(link) } : QList<QUrl> {});
    }

    // Tool tips show a server's names as written, whatever they hold.
    void plainToolTipShowsMarkupAsText()
    {
        // Each part would change if it were read as HTML: the tags would vanish or become an
        // image, the ampersand could start an entity, and the line break would collapse into a
        // space.
        const QString name = QStringLiteral("<img src=\"file:///etc/x.png\"> & <b>bold</b>\nline two");
        const QString tip = Utility::plainToolTip(name);
        // Qt has to recognise the tip as rich text; taken as plain text, it would show its escapes
        // to the user.
        QVERIFY(Qt::mightBeRichText(tip));
        QTextDocument document;
        document.setHtml(tip);
        QCOMPARE(document.toPlainText(), name);
        QCOMPARE(Utility::plainToolTip(QString()), QString());
    }

    void emailComposerPutsSubjectBeforeBody()
    {
        // The ampersand and the equals sign are also the separators of a URL query. Left
        // unencoded, "Hello & bye" would be split in two and the item count below would be 3
        // instead of 2.
        QVERIFY(Utility::openEmailComposer(QStringLiteral("Hello & bye"), QStringLiteral("line 1\nline=2")));
        QCOMPARE(_desktop.opened.size(), 1);
        const QUrl url = _desktop.opened.first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        // An empty path means that no recipient is filled in.
        QVERIFY(url.path().isEmpty());
        const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0), qMakePair(QStringLiteral("subject"), QStringLiteral("Hello & bye")));
        QCOMPARE(items.at(1), qMakePair(QStringLiteral("body"), QStringLiteral("line 1\nline=2")));
    }

    void vfsTexts()
    {
        QCOMPARE(Utility::vfsCurrentAvailabilityText(VfsItemAvailability::AlwaysLocal), QStringLiteral("Always available locally"));
        QCOMPARE(Utility::vfsCurrentAvailabilityText(VfsItemAvailability::AllHydrated), QStringLiteral("Currently available locally"));
        QCOMPARE(Utility::vfsCurrentAvailabilityText(VfsItemAvailability::Mixed), QStringLiteral("Some available online only"));
        QCOMPARE(Utility::vfsCurrentAvailabilityText(VfsItemAvailability::AllDehydrated), QStringLiteral("Available online only"));
        // AllDehydrated and OnlineOnly are different states that share one text.
        QCOMPARE(Utility::vfsCurrentAvailabilityText(VfsItemAvailability::OnlineOnly), QStringLiteral("Available online only"));
    }

    // Without a file manager on the bus, the folder opens through the desktop.
    void revealWithoutFileManagerOpensTheFolder()
    {
        QTemporaryDir dir;
        QVERIFY(writeSvg(dir.path(), QStringLiteral("a.txt"), "x").size());
        // The expected URLs use the canonical path, since the temporary folder may be reached
        // through a symbolic link.
        const QString canonicalDir = QFileInfo(dir.path()).canonicalFilePath();

        Utility::revealInExplorer(dir.path() + QStringLiteral("/a.txt"));
        Utility::revealInExplorer(dir.path());
        Utility::revealInExplorer(dir.path() + QStringLiteral("/missing.txt"));
        // Three calls, two openings: the file leads to its folder, the folder to itself, and the
        // missing file to nothing.
        QCOMPARE(_desktop.opened, (QList<QUrl> { QUrl::fromLocalFile(canonicalDir), QUrl::fromLocalFile(canonicalDir) }));
    }

    void revealAsksTheFileManager()
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus");
        FakeFileManager fm;
        // The object is registered before the service name, so a caller that sees the name also
        // finds the object behind it.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fm, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));

        QTemporaryDir dir;
        QVERIFY(writeSvg(dir.path(), QStringLiteral("a b.txt"), "x").size());
        const QString canonicalDir = QFileInfo(dir.path()).canonicalFilePath();
        Utility::revealInExplorer(dir.path() + QStringLiteral("/a b.txt"));
        Utility::revealInExplorer(dir.path());
        Utility::revealInExplorer(dir.path() + QStringLiteral("/missing.txt"));

        // The calls arrive through the event loop, hence the retrying comparison. URIs are
        // expected fully encoded: "a b.txt" arrives as "a%20b.txt". The missing file adds nothing
        // to either list.
        QTRY_COMPARE(fm.shownItems, QStringList { QUrl::fromLocalFile(canonicalDir + QStringLiteral("/a b.txt")).toString(QUrl::FullyEncoded) });
        QTRY_COMPARE(fm.shownFolders, QStringList { QUrl::fromLocalFile(canonicalDir).toString(QUrl::FullyEncoded) });
        // With a file manager present, the fallback through the desktop must stay unused.
        QVERIFY(_desktop.opened.isEmpty());

        // The session bus connection is shared and outlives this test, so the name and the object
        // are given back while the fake still exists.
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }

    // A shape of the left half, drawn in a colour: colour there, clear elsewhere.
    void recolouredSvgKeepsTheShape()
    {
        QTemporaryDir dir;
        const QString svg = writeSvg(dir.path(), QStringLiteral("half.svg"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\">"
            "<rect x=\"0\" y=\"0\" width=\"10\" height=\"10\" fill=\"#00ff00\"/></svg>");
        QSize original;
        // The SVG's own size of 20x10 comes back through the pointer, while the image has the
        // requested 40x20.
        const QImage image = Ui::IconUtils::drawSvgWithCustomFillColor(svg, QColor(255, 0, 0), &original, QSize(40, 20));
        QCOMPARE(original, QSize(20, 10));
        QCOMPARE(image.size(), QSize(40, 20));
        // The drawing is scaled by two, so the rectangle covers x from 0 to 19. Column 5 lies
        // inside and must have turned from green to opaque red; column 35 lies outside and must
        // stay transparent.
        QCOMPARE(image.pixelColor(5, 10), QColor(255, 0, 0, 255));
        QCOMPARE(image.pixelColor(35, 10).alpha(), 0);

        // A zero in the requested size means the SVG's own size.
        QCOMPARE(Ui::IconUtils::drawSvgWithCustomFillColor(svg, Qt::blue, nullptr, QSize(0, 16)).size(), QSize(20, 10));
        QTest::ignoreMessage(QtWarningMsg, "Could no load initial SVG image");
        QVERIFY(Ui::IconUtils::drawSvgWithCustomFillColor(dir.path() + QStringLiteral("/none.svg"), Qt::blue).isNull());
    }

    void themeIconsUsePremadeVariants_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("premade");
        QTest::newRow("black") << QColor(0, 0, 0) << true;
        QTest::newRow("white") << QColor(255, 255, 255) << true;
        QTest::newRow("red") << QColor(255, 0, 0) << false;
        // One step away from black is enough to need drawing: the premade variants serve exact
        // black and white.
        QTest::newRow("nearly black") << QColor(1, 0, 0) << false;
    }
    void themeIconsUsePremadeVariants()
    {
        QFETCH(QColor, color);
        QFETCH(bool, premade);
        // An invalid size as the starting value: if it is still invalid afterwards, the function
        // did not write to it, which is how the premade case is told from the drawn one.
        QSize original(-1, -1);
        const QImage image = Ui::IconUtils::createSvgImageWithCustomColor(QStringLiteral("state-ok.svg"), color, &original);
        QVERIFY(!image.isNull());
        // Only a drawn icon reports the SVG's size.
        QCOMPARE(original.isValid(), !premade);
        if (!premade) {
            // The tick's stroke crosses the middle of the icon.
            bool found = false;
            // Searches row 32 from the left and stops at the first pixel with exactly this colour
            // at full opacity. Half-covered pixels at the stroke's edge do not count.
            for (int x = 0; x < image.width() && !found; ++x)
                found = image.pixelColor(x, 32) == QColor(color.red(), color.green(), color.blue(), 255);
            QVERIFY(found);
        }
    }

    void themeIconFailures()
    {
        // An announcement covers a single message, so it is repeated for each call. An empty name
        // and an invalid colour share one warning; an unknown icon has its own.
        QTest::ignoreMessage(QtWarningMsg, "invalid fileName or customColor");
        QVERIFY(Ui::IconUtils::createSvgImageWithCustomColor(QString(), Qt::red).isNull());
        QTest::ignoreMessage(QtWarningMsg, "invalid fileName or customColor");
        QVERIFY(Ui::IconUtils::createSvgImageWithCustomColor(QStringLiteral("state-ok.svg"), QColor()).isNull());
        QTest::ignoreMessage(QtWarningMsg, "Failed to find base SVG file for \"no-such-icon.svg\"");
        QVERIFY(Ui::IconUtils::createSvgImageWithCustomColor(QStringLiteral("no-such-icon.svg"), Qt::red).isNull());
    }

    void elidedLabelElidesAndRestores()
    {
        ElidedLabel label;
        const QString text = QStringLiteral("The beginning of a rather long text that ends here");
        label.setElideMode(Qt::ElideMiddle);
        label.setText(text);
        // The extra 50 pixels leave room beyond the bare text width, so the full text fits.
        label.resize(label.fontMetrics().horizontalAdvance(text) + 50, 30);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QTRY_COMPARE(label.text(), text);

        label.resize(label.fontMetrics().horizontalAdvance(text) / 3, 30);
        QTRY_VERIFY(label.text() != text);
        const QString shown = label.text();
        const int ellipsis = shown.indexOf(QChar(0x2026));
        // In the middle mode the ellipsis must have text on both sides. What stands before it has
        // to be the start of the full text and what follows it the end.
        QVERIFY2(ellipsis > 0 && ellipsis < shown.size() - 1, qPrintable(shown));
        QVERIFY(text.startsWith(shown.left(ellipsis)));
        QVERIFY(text.endsWith(shown.mid(ellipsis + 1)));
        // Eliding changes what text() returns, while fullText() keeps the original; widening the
        // label below depends on that.
        QCOMPARE(label.fullText(), text);

        label.resize(label.fontMetrics().horizontalAdvance(text) + 50, 30);
        QTRY_COMPARE(label.text(), text);
    }

    void legalNoticeShowsAboutDetails()
    {
        LegalNotice notice;
        notice.show();
        QVERIFY(QTest::qWaitForWindowExposed(&notice));
        QCOMPARE(notice.objectName(), QStringLiteral("VYC__LegalNotice"));
        QCOMPARE(notice.windowTitle(), QStringLiteral("Legal notice"));
        auto *label = notice.findChild<QLabel *>(QStringLiteral("notice"));
        QVERIFY(label);
        // Link colours are adapted, so compare the text without its links' colour.
        QString details = Theme::instance()->aboutDetails();
        // Changes the string in place, using the dialog's own window colour as background, so that
        // the link colours match those in the label.
        Theme::replaceLinkColorStringBackgroundAware(details, notice.palette().color(QPalette::Window));
        QVERIFY2(label->text().endsWith(details), qPrintable(label->text()));
        QVERIFY(label->text().contains(QStringLiteral("<p>&nbsp;</p>")));
        QVERIFY(label->openExternalLinks());

        // The spy records from its creation on, so it has to exist before the click.
        QSignalSpy accepted(&notice, &QDialog::accepted);
        auto *close = notice.findChild<QPushButton *>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(accepted.count(), 1);
        QTRY_VERIFY(!notice.isVisible());
    }
};

// The tests show widgets, so they need the full application object that this macro creates. The
// moc include below is needed because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestGuiUtility)
#include "testguiutility.moc"
