// The small widgets of the setup wizard: the postfix line edit, the busy
// indicator, the link label and the look helpers.
#include <QtTest>

#include <QDesktopServices>
#include <QLabel>
#include <QPixmap>

#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/linklabel.h"
#include "wizard/postfixlineedit.h"
#include "wizard/wizardlook.h"

using namespace VYC;

// Receives https addresses in place of the desktop's browser while it is registered as the
// handler, so a click in a test opens nothing outside it.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl &url) { urls.append(url); }
};

// Each test builds its own widgets, so the tests do not depend on each other's order.
class TestWizardWidgets : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the postfix, the string handed in, the text the edit should then hold, and
    // the string read back with the postfix added.
    void postfixIsKeptOutOfTheText_data()
    {
        QTest::addColumn<QString>("postfix");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("withPostfix");
        QTest::newRow("ends with the postfix") << QStringLiteral(".example.org") << QStringLiteral("me.example.org")
                                               << QStringLiteral("me") << QStringLiteral("me.example.org");
        QTest::newRow("without the postfix") << QStringLiteral(".example.org") << QStringLiteral("me")
                                             << QStringLiteral("me") << QStringLiteral("me.example.org");
        // The comparison minds letter case: .EXAMPLE.org is not taken for the postfix, so it stays
        // in the text and the real postfix is added behind it.
        QTest::newRow("other letter case") << QStringLiteral(".example.org") << QStringLiteral("me.EXAMPLE.org")
                                           << QStringLiteral("me.EXAMPLE.org") << QStringLiteral("me.EXAMPLE.org.example.org");
        QTest::newRow("no postfix") << QString() << QStringLiteral("https://a") << QStringLiteral("https://a") << QStringLiteral("https://a");
    }
    void postfixIsKeptOutOfTheText()
    {
        QFETCH(QString, postfix);
        QFETCH(QString, set);
        QFETCH(QString, text);
        QFETCH(QString, withPostfix);
        PostfixLineEdit edit;
        // Read before the postfix is assigned, since assigning it widens the right margin.
        const int marginBefore = edit.textMargins().right();
        edit.assignPostfix(postfix);
        // Room for the postfix and 4 pixels, also when it is empty.
        QVERIFY(edit.textMargins().right() >= marginBefore + 4);
        // An empty postfix has no width, so exactly the 4 pixels remain.
        if (postfix.isEmpty())
            QCOMPARE(edit.textMargins().right(), marginBefore + 4);
        // The postfix has to be assigned by now, as it decides what is cut off the end:
        // me.example.org becomes me.
        edit.setTextWithPostfix(set);
        QCOMPARE(edit.text(), text);
        QCOMPARE(edit.textWithPostfix(), withPostfix);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        // Paints at once, so the drawing of the postfix runs inside the test and not at some later
        // event.
        edit.repaint();
    }

    void busyIndicator()
    {
        QProgressIndicator spinner;
        QCOMPARE(spinner.sizeHint(), QSize(20, 20));
        // The indicator is square: its height follows the width.
        QCOMPARE(spinner.heightForWidth(33), 33);
        QCOMPARE(spinner.animationDelay(), 40);
        QVERIFY(!spinner.isAnimated());
        // A new delay while stopped is only kept for the next start.
        spinner.setAnimationDelay(15);
        QVERIFY(!spinner.isAnimated());
        spinner.startAnimation();
        QVERIFY(spinner.isAnimated());
        QCOMPARE(spinner.animationDelay(), 15);
        // Starting twice must do no harm, and the single stop below must still end it.
        spinner.startAnimation();
        QVERIFY(spinner.isAnimated());
        spinner.stopAnimation();
        QVERIFY(!spinner.isAnimated());

        // Stopped and not shown when stopped: nothing is painted.
        spinner.resize(20, 20);
        QImage blank(20, 20, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        // The copy shares its pixels with blank only until something is painted on it, so blank
        // stays as the untouched reference.
        QImage image = blank;
        // DrawChildren alone leaves out the window background, which the default flags would paint
        // and so make the image differ even with no spinner drawn.
        spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QCOMPARE(image, blank);
        spinner.setDisplayedWhenStopped(true);
        // Still stopped, but now told to stay visible, so the same call has to leave marks on the
        // image.
        spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QVERIFY(image != blank);
    }

    void linkLabelOpensItsAddress()
    {
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "openUrl");
        LinkLabel label;
        QSignalSpy clicked(&label, &LinkLabel::clicked);
        label.setText(QStringLiteral("link"));
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        // With no target set, a click sends the signal and opens nothing.
        QVERIFY(recorder.urls.isEmpty());
        label.setTargetUrl(QUrl(QStringLiteral("https://cloud.example/help")));
        // The right button works like the left: the signal comes a second time and the address is
        // opened once.
        QTest::mouseClick(&label, Qt::RightButton);
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(recorder.urls, QList<QUrl>() << QUrl(QStringLiteral("https://cloud.example/help")));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void lookHelpers()
    {
        const QString color = Theme::instance()->wizardHeaderTitleColor().name();
        // Both places are filled in one pass, the first with the colour and the second with a
        // literal %1, which stays behind as the place for the caller's title.
        QCOMPARE(WizardLook::titleFormat(), QStringLiteral("<font color=\"%1\" size=\"5\">%2</font>").arg(color, QStringLiteral("%1")));
        QCOMPARE(WizardLook::subtitleFormat(), QStringLiteral("<font color=\"%1\">%2</font>").arg(color, QStringLiteral("%1")));

        QLabel error;
        // Shown first, because a label that was never shown is invisible anyway and would prove
        // nothing about the helper hiding it.
        error.show();
        WizardLook::prepareErrorLabel(&error);
        QVERIFY(!error.isVisible());
        QVERIFY(error.wordWrap());
        QCOMPARE(error.styleSheet(), QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;background-color: #f2dede; color: #b94a48;"));

        QLabel media;
        media.hide();
        // An empty string and, below, an invalid variant both count as no media, so the label
        // stays hidden.
        WizardLook::showCustomMedia(QVariant(QString()), &media);
        QVERIFY(media.isHidden());
        WizardLook::showCustomMedia(QVariant(), &media);
        QVERIFY(media.isHidden());
        WizardLook::showCustomMedia(QVariant(QStringLiteral("<b>Brand</b>")), &media);
        QVERIFY(!media.isHidden());
        QCOMPARE(media.textFormat(), Qt::RichText);
        QPixmap pixmap(4, 4);
        pixmap.fill(Qt::red);
        QLabel picture;
        // The variant's type decides: a string is set as rich text, a pixmap as a picture at the
        // top right. A new label starts out hidden, so the check below shows that the helper made
        // it visible.
        WizardLook::showCustomMedia(QVariant(pixmap), &picture);
        QVERIFY(!picture.isHidden());
        QCOMPARE(picture.alignment(), Qt::AlignTop | Qt::AlignRight);
        // A null label must be accepted; the test passes here simply by returning.
        WizardLook::showCustomMedia(QVariant(QStringLiteral("x")), nullptr);
    }
};

QTEST_MAIN(TestWizardWidgets)
#include "testwizardwidgets.moc"
