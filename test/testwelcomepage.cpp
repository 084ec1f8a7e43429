// The set-up wizard's welcome page and its slide show under Xvfb: the four
// slides and their arrows, the ways on (log in, sign up, host your own
// server) and the show's own timing and mouse rules.
#include <QtTest>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <unistd.h>

#include "configfile.h"
#include "httpfrontend.h"
#include "testserver.h"
#include "theme.h"
#include "wizard/webview.h"
#include "wizard/fernwoldwizard.h"
#include "wizard/slideshow.h"

using namespace VYC;

// Stands in for the browser: records what the desktop was asked to open.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by the name given to setUrlHandler, so renaming it or
    // changing its QUrl argument breaks the hand-over.
    void open(const QUrl &url) { urls.append(url); }
};

// QtTest runs the slots in the order they are declared, in one process. The configuration
// directory and the server last for the whole run, while the wizard is new for each test that
// needs one.
class TestWelcomePage : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // Null until openOnWelcomePage() has run and again after cleanup(); slideShow() and button()
    // dereference it without a check.
    std::unique_ptr<FernwoldWizard> _wizard;
    // The sign-up page of the branding, served by the test server.
    TestServer _server;
    // Declared after _server, so it is destroyed first and never outlives the server it was given
    // a pointer to.
    std::unique_ptr<HttpFrontEnd> _front;

    // Looks the show up by object name at any depth, so the name set in the page's code is part of
    // what these tests rely on.
    SlideShow *slideShow() const { return _wizard->findChild<SlideShow *>(QStringLiteral("slideShow")); }
    QPushButton *button(const char *name) const { return _wizard->findChild<QPushButton *>(QString::fromLatin1(name)); }

    void openOnWelcomePage()
    {
        _wizard = std::make_unique<FernwoldWizard>();
        _wizard->setStartId(WizardCommon::Page_Welcome);
        // setStartId() only stores the id; restart() is what moves the wizard to that page, so it
        // has to come second.
        _wizard->restart();
        _wizard->show();
        // The tests send mouse events and ask about visibility, and both need a window that is
        // really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(_wizard.get()));
        QCOMPARE(_wizard->currentId(), int(WizardCommon::Page_Welcome));
    }

    // Slides with pictures of distinct widths, so a test can tell them apart.
    static void fill(SlideShow &show, int count)
    {
        for (int i = 0; i < count; ++i) {
            // A count of 4 gives widths 10, 11, 12 and 13.
            QPixmap pixmap(10 + i, 10);
            pixmap.fill(Qt::blue);
            show.appendSlide(pixmap, QStringLiteral("slide %1").arg(i));
        }
    }

private slots:
    void initTestCase()
    {
        // Has to come before the settings are written below, so that they land in the temporary
        // directory and not in the user's own configuration.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        _front = std::make_unique<HttpFrontEnd>(&_server);
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so a wizard made later finds the address. waysOn() looks for the same
        // /register path.
        QSettings(ConfigFile().configFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("registrationUrl"), QString(_front->url().toString() + QStringLiteral("/register")));
    }

    // QtTest calls this after each test function and each data row, also when a check failed and
    // returned early, so no wizard is left for the next one.
    void cleanup()
    {
        _wizard.reset();
    }

    void showsFourSlidesWithWrappingArrows()
    {
        openOnWelcomePage();
        QCOMPARE(slideShow()->slideCount(), 4);
        // isVisible() is false for anything in an unshown window, so this says something only
        // because the wizard is already exposed.
        QVERIFY(!_wizard->button(QWizard::NextButton)->isVisible());
        // Either is enough: focus depends on the window being active, the default flag does not.
        QVERIFY(button("loginButton")->hasFocus() || button("loginButton")->isDefault());
        QVERIFY(!button("slideShowNextButton")->icon().isNull());
        QVERIFY(!button("slideShowPreviousButton")->icon().isNull());

        // Backwards from the first slide: the last, moving backwards.
        QTest::mouseClick(button("slideShowPreviousButton"), Qt::LeftButton);
        QCOMPARE(slideShow()->currentSlide(), 3);
        // The index went up, from 0 to 3, yet the move counts as reverse: the direction comes from
        // the arrow used, not from comparing the two indexes.
        QVERIFY(slideShow()->isReverse());
        // Forwards from the last: the first, moving forwards.
        QTest::mouseClick(button("slideShowNextButton"), Qt::LeftButton);
        QCOMPARE(slideShow()->currentSlide(), 0);
        QVERIFY(!slideShow()->isReverse());
        QTest::mouseClick(button("slideShowNextButton"), Qt::LeftButton);
        QCOMPARE(slideShow()->currentSlide(), 1);

        // A restarted wizard shows the four slides again, not eight.
        _wizard->restart();
        QCOMPARE(_wizard->currentId(), int(WizardCommon::Page_Welcome));
        QCOMPARE(slideShow()->slideCount(), 4);
    }

    void waysOn_data()
    {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("registration");
        QTest::newRow("log in") << QStringLiteral("loginButton") << int(WizardCommon::Page_ServerSetup) << false;
        QTest::newRow("sign up") << QStringLiteral("createAccountButton") << int(WizardCommon::Page_WebView) << true;
    }
    void waysOn()
    {
        QFETCH(QString, buttonName);
        QFETCH(int, page);
        QFETCH(bool, registration);
        openOnWelcomePage();
        QTest::mouseClick(button(buttonName.toLatin1().constData()), Qt::LeftButton);
        // The page may change after the click has returned, so this keeps the event loop running
        // until the id matches or the wait runs out.
        QTRY_COMPARE(_wizard->currentId(), page);
        QCOMPARE(_wizard->registrationRequested(), registration);
        // Signing up loads the branding's registration page in the wizard.
        if (registration) {
            // Searches the whole log, since the web view may ask for other things before or after
            // the page itself.
            const auto askedForRegistration = [this] {
                for (const auto &r : _server.requestLog()) {
                    if (r.method == "GET" && r.path == QLatin1String("/register"))
                        return true;
                }
                return false;
            };
            // The first page load also has to start the web engine, which can take far longer than
            // the usual five seconds.
            QTRY_VERIFY_WITH_TIMEOUT(askedForRegistration(), 30000);
        }
    }

    // Takes away the address that waysOn() needs, so it has to stay declared after it.
    void registrationPageIsABrandValue()
    {
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).remove(QStringLiteral("registrationUrl"));
        QVERIFY(Theme::instance()->registrationUrl().startsWith(QStringLiteral("https://")));
        {
            // The block ends the life of this QSettings, which writes the file before the theme is
            // asked again. The same Theme instance must then give the new address, so a value kept
            // from the first call would fail.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("registrationUrl"), QStringLiteral("http://127.0.0.1:1234/register"));
        }
        QCOMPARE(Theme::instance()->registrationUrl(), QStringLiteral("http://127.0.0.1:1234/register"));
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).remove(QStringLiteral("registrationUrl"));
    }

    void hostYourOwnServerOpensTheGuide()
    {
        OpenedUrls opened;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
        openOnWelcomePage();
        auto *label = _wizard->findChild<QLabel *>(QStringLiteral("hostYourOwnServerLabel"));
        QCOMPARE(label->text(), QStringLiteral("Host your own server"));
        QTest::mouseClick(label, Qt::LeftButton);
        // Done before the checks on the address, because a failed QCOMPARE returns at once and
        // would skip it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(opened.urls.size(), 1);
        QCOMPARE(opened.urls.first().path(), QStringLiteral("/server/latest/admin_manual/installation/"));
        QCOMPARE(opened.urls.first().fragment(), QStringLiteral("installation"));
        QCOMPARE(opened.urls.first(), Theme::instance()->serverInstallationGuideUrl());
        // The page stays.
        QCOMPARE(_wizard->currentId(), int(WizardCommon::Page_Welcome));
    }

    void changingToTheSameSlideChangesNothing()
    {
        SlideShow show;
        fill(show, 4);
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);
        // A filled show already stands at slide 0, so neither the signal nor an animation may
        // start.
        show.setCurrentSlide(0);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!show.isTransitionRunning());
    }

    void aRunningChangeIsRetargeted()
    {
        SlideShow show;
        fill(show, 4);
        show.show();
        QVERIFY(QTest::qWaitForWindowExposed(&show));
        show.setCurrentSlide(1);
        auto *transition = show.findChild<QVariantAnimation *>();
        QVERIFY(transition);
        // Asked for while the change from 0 to 1 still runs. Only the end value may move, giving 0
        // to 2 on a single animation instead of a second one beside it.
        show.setCurrentSlide(2);
        QCOMPARE(show.findChildren<QVariantAnimation *>().size(), 1);
        QCOMPARE(transition->startValue().toReal(), 0.0);
        QCOMPARE(transition->endValue().toReal(), 2.0);
        QTRY_VERIFY_WITH_TIMEOUT(!show.isTransitionRunning(), 3000);
        QCOMPARE(show.currentSlide(), 2);
    }

    void clicksCountOnlyWhenStill_data()
    {
        QTest::addColumn<bool>("duringTransition");
        QTest::addColumn<int>("dragDistance");
        QTest::addColumn<int>("clicks");
        QTest::newRow("still click") << false << 0 << 1;
        QTest::newRow("during a change") << true << 0 << 0;
        // With a drag distance of 10, say, the release comes 15 pixels from the press, at x = 65,
        // still inside the widget's width of 200.
        QTest::newRow("a drag") << false << QApplication::startDragDistance() + 5 << 0;
    }
    void clicksCountOnlyWhenStill()
    {
        QFETCH(bool, duringTransition);
        QFETCH(int, dragDistance);
        QFETCH(int, clicks);
        SlideShow show;
        fill(show, 4);
        show.resize(200, 100);
        show.show();
        QVERIFY(QTest::qWaitForWindowExposed(&show));
        QSignalSpy clicked(&show, &SlideShow::clicked);
        // Nothing waits between this and the press, so the change is still running when the button
        // goes down.
        if (duringTransition)
            show.nextSlide();
        QTest::mousePress(&show, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseRelease(&show, Qt::LeftButton, {}, QPoint(50 + dragDistance, 50));
        QCOMPARE(clicked.count(), clicks);
    }

    // An argument of zero or less keeps the default of 3500; a positive one, such as 200, replaces
    // it.
    void automaticShowKeepsItsInterval_data()
    {
        QTest::addColumn<int>("argument");
        QTest::addColumn<int>("interval");
        QTest::newRow("zero") << 0 << 3500;
        QTest::newRow("negative") << -5 << 3500;
        QTest::newRow("given") << 200 << 200;
    }
    void automaticShowKeepsItsInterval()
    {
        QFETCH(int, argument);
        QFETCH(int, interval);
        SlideShow show;
        fill(show, 3);
        QSignalSpy intervalChanged(&show, &SlideShow::intervalChanged);
        show.startShow(argument);
        QVERIFY(show.isShowRunning());
        QCOMPARE(show.interval(), interval);
        // Holds for the row with 200 as well: startShow() takes over the new interval without
        // sending the signal.
        QCOMPARE(intervalChanged.count(), 0);
        show.stopShow();
        QVERIFY(!show.isShowRunning());
    }

    void emptyShowHasNoSize()
    {
        SlideShow show;
        QCOMPARE(show.sizeHint(), QSize(-1, 4));
        // Nothing to advance to.
        show.nextSlide();
        // With no slides there is no count to wrap around by, so both directions must leave the
        // index at 0.
        show.prevSlide();
        QCOMPARE(show.currentSlide(), 0);
    }
};

// Written out instead of using QTEST_MAIN because the scheme and the shared OpenGL contexts have
// to be set up before the QApplication is constructed.
int main(int argc, char **argv)
{
    // "Sign up" starts the web engine, as the program does: no GPU, and no
    // sandbox only as root.
    QByteArray chromiumFlags("--disable-gpu");
    // Chromium refuses to start as root with its sandbox on, so the flag is added for effective
    // user id 0 and for no other.
    if (::geteuid() == 0)
        chromiumFlags += " --no-sandbox";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);
    WebView::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);
    TestWelcomePage test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testwelcomepage.moc"
