/*
 * Checks the theme singleton from end to end: its fixed names and addresses, icons and their
 * cache, registry-driven dark mode and tray colour, colour helpers, change signals, and texts
 * built from version data. Qt Test runs initTestCase first, then the other private slots in
 * declaration order; a slot with a matching _data function runs once per row of that table. The
 * slots share one Theme object and the same registry and config file, so state written by one test
 * can be seen by the next. Several tests therefore clear the registry or put a switch back before
 * they end.
 */
#include <QtTest>

#include "configfile.h"
#include "platform/registry.h"
#include "theme.h"
#include "version.h"
#include "vfs.h"

#include <QApplication>
#include <QSettings>

using namespace VYC;

class TestTheme : public QObject
{
    Q_OBJECT

    Theme *_theme = nullptr;
    // Directory given to the registry layer as its root. It lives as long as the test object and
    // is deleted with it, so registry data written here does not outlast the run.
    QTemporaryDir _registryRoot;

    // Key path shared by the dark mode and tray tests. AppsUseLightTheme and SystemUsesLightTheme
    // are separate values under this one key, so each test starts by deleting the tree.
    const QString personalize = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

private slots:
    void initTestCase()
    {
        // Set before the first Theme::instance() call, so the variable is in place by the time the
        // theme or the tests touch the registry. encodeName turns the path into the bytes the file
        // system expects.
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(_registryRoot.path()));
        _theme = Theme::instance();
        QVERIFY(_theme);
        // A second call has to return the same pointer. The later tests rely on it, because they
        // change state through _theme and expect the theme to keep it.
        QCOMPARE(Theme::instance(), _theme);
    }

    void namesVersionAndFiles()
    {
        QCOMPARE(_theme->appName(), QStringLiteral("Brennova"));
        QCOMPARE(_theme->appNameGUI(), QStringLiteral("Brennova"));
        QCOMPARE(_theme->defaultClientFolder(), QStringLiteral("Brennova"));
        QVERIFY(_theme->isBranded());
        QCOMPARE(_theme->configFileName(), QStringLiteral("brennova.cfg"));
        QCOMPARE(_theme->version(), QStringLiteral("3.9.3stable-Linux (build 20230819)"));
        // The version is checked against a literal and against the build macro. A version bump
        // changes the macro, and then the literal here and those in aboutTexts and
        // versionSwitchOutput have to follow.
        QCOMPARE(_theme->version(), QStringLiteral(BRENNOVA_VERSION_FULL));
        QCOMPARE(_theme->defaultServerFolder(), QStringLiteral("/"));
        QCOMPARE(_theme->quotaBaseFolder(), QStringLiteral("/"));
        // QCOMPARE needs both sides to have the same type, hence the explicit qint64 around the
        // number.
        QCOMPARE(_theme->newBigFolderSizeLimit(), qint64(500));
        QCOMPARE(_theme->userIDType(), Theme::UserIDUserName);
        QVERIFY(_theme->customUserID().isEmpty());
        QVERIFY(_theme->enforcedLocale().isEmpty());
        // Read through the properties the tray window uses.
        QCOMPARE(_theme->property("appName").toString(), QStringLiteral("Brennova"));
        // property() looks the name up at run time. An unknown name gives an invalid QVariant,
        // which becomes an empty string, so a renamed property fails here although the C++ getter
        // still compiles.
        QCOMPARE(_theme->property("version").toString(), _theme->version());
    }

    void urls()
    {
        const QUrl help(_theme->helpUrl());
        QCOMPARE(help.scheme(), QStringLiteral("https"));
        QCOMPARE(help.path(), QStringLiteral("/help"));
        // The conflict page is the help address with a suffix appended. The help path has no
        // trailing slash, so "/help" plus "/conflicts.html" gives "/help/conflicts.html" with a
        // single slash between them.
        QCOMPARE(_theme->conflictHelpUrl(), _theme->helpUrl() + QStringLiteral("/conflicts.html"));
        QVERIFY(_theme->conflictHelpUrl().endsWith(QStringLiteral("/help/conflicts.html")));
        const QUrl update(_theme->updateCheckUrl());
        QCOMPARE(update.scheme(), QStringLiteral("https"));
        QCOMPARE(update.path(), QStringLiteral("/client/"));
        QCOMPARE(QUrl(_theme->wizardUrlHint()).scheme(), QStringLiteral("https"));
        QCOMPARE(QUrl(_theme->overrideServerUrl()).scheme(), QStringLiteral("https"));
    }

    void switches()
    {
        QVERIFY(!_theme->doNotUseProxy());
        QVERIFY(!_theme->forbidBadSSL());
        QVERIFY(!_theme->forceSystemNetworkProxy());
        QVERIFY(!_theme->singleSyncFolder());
        QVERIFY(!_theme->enforceVirtualFilesSyncFolder());
        QVERIFY(_theme->linkSharing());
        QVERIFY(_theme->userGroupSharing());
        QVERIFY(_theme->multiAccount());
    }

    void statusTexts_data()
    {
        // The status travels as an int, so the enum needs no metatype registration and a row can
        // carry a number such as 42 that is no enumerator.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << int(SyncResult::Undefined) << QStringLiteral("Status undefined");
        QTest::newRow("not yet started") << int(SyncResult::NotYetStarted) << QStringLiteral("Waiting to start sync");
        QTest::newRow("prepare") << int(SyncResult::SyncPrepare) << QStringLiteral("Preparing to sync");
        QTest::newRow("running") << int(SyncResult::SyncRunning) << QStringLiteral("Sync is running");
        QTest::newRow("abort") << int(SyncResult::SyncAbortRequested) << QStringLiteral("Aborting \u2026");
        QTest::newRow("success") << int(SyncResult::Success) << QStringLiteral("Sync Success");
        QTest::newRow("problem") << int(SyncResult::Problem) << QStringLiteral("Sync Success, some files were ignored.");
        QTest::newRow("error") << int(SyncResult::Error) << QStringLiteral("Sync Error");
        QTest::newRow("setup error") << int(SyncResult::SetupError) << QStringLiteral("Setup Error");
        QTest::newRow("paused") << int(SyncResult::Paused) << QStringLiteral("Sync is paused");
        // A status without a text gives an empty string. QString equality treats null and empty
        // alike, so this row accepts either.
        QTest::newRow("outside the enumeration") << 42 << QString();
    }

    void statusTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(_theme->statusHeaderText(SyncResult::Status(status)), text);
    }

    void syncStateIcons_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("image");
        // Several statuses share an image, and the grouping is not always the obvious one:
        // Undefined shows a warning, not an error, and SyncPrepare still shows the ok image while
        // NotYetStarted shows the sync image.
        QTest::newRow("undefined warns") << int(SyncResult::Undefined) << QStringLiteral("state-warning");
        QTest::newRow("problem") << int(SyncResult::Problem) << QStringLiteral("state-warning");
        QTest::newRow("not yet started") << int(SyncResult::NotYetStarted) << QStringLiteral("state-sync");
        QTest::newRow("running") << int(SyncResult::SyncRunning) << QStringLiteral("state-sync");
        QTest::newRow("prepare") << int(SyncResult::SyncPrepare) << QStringLiteral("state-ok");
        QTest::newRow("success") << int(SyncResult::Success) << QStringLiteral("state-ok");
        QTest::newRow("abort") << int(SyncResult::SyncAbortRequested) << QStringLiteral("state-pause");
        QTest::newRow("paused") << int(SyncResult::Paused) << QStringLiteral("state-pause");
        QTest::newRow("error") << int(SyncResult::Error) << QStringLiteral("state-error");
        QTest::newRow("setup error") << int(SyncResult::SetupError) << QStringLiteral("state-error");
        // An unknown status falls back to the error image, unlike the header text, which stays
        // empty for the same number.
        QTest::newRow("outside the enumeration") << 42 << QStringLiteral("state-error");
    }

    void syncStateIcons()
    {
        QFETCH(int, status);
        QFETCH(QString, image);
        const QIcon icon = _theme->syncStateIcon(SyncResult::Status(status));
        QVERIFY(!icon.isNull());
        // Copies of a QIcon share one cacheKey, while two icons built separately get different
        // keys. Equality here therefore proves two things: the status maps to the expected image,
        // and themeIcon hands out a cached icon instead of building a new one per call.
        QCOMPARE(icon.cacheKey(), _theme->themeIcon(image).cacheKey());
        QCOMPARE(icon.availableSizes().size(), 5);
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
        // The tray variant is checked only for being present here; its colour is tested in
        // trayFlavourFollowsTheTrayTheme.
        QVERIFY(!_theme->syncStateIcon(SyncResult::Status(status), true).isNull());
    }

    void namedIconsComeFromTheResources()
    {
        QVERIFY(!_theme->applicationIcon().isNull());
        QCOMPARE(_theme->folderDisabledIcon().cacheKey(), _theme->themeIcon(QStringLiteral("state-pause")).cacheKey());
        QCOMPARE(_theme->folderOfflineIcon().cacheKey(), _theme->themeIcon(QStringLiteral("state-offline")).cacheKey());
        // The rendered image is the drawing, not an empty square.
        const QImage image = _theme->applicationIcon().pixmap(64, 64).toImage();
        QVERIFY(image.pixelColor(32, 32).alpha() > 0);
    }

    void missingIconStaysEmpty()
    {
        const QString name = QStringLiteral("no-such-image");
        QVERIFY(_theme->themeIcon(name).isNull());
        // The lookup is repeated because the second call may be answered from what the first one
        // left in the cache. A miss has to stay a null icon both times, and for the tray variant
        // as well.
        QVERIFY(_theme->themeIcon(name).isNull());
        QVERIFY(_theme->themeIcon(name, true).isNull());
    }

    void imageUrls_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("image");
        // The rows call the theme while the table is being built. That works because initTestCase
        // has already set _theme when Qt Test runs a _data function.
        QTest::newRow("online") << _theme->stateOnlineImageSource() << QStringLiteral("state-ok");
        QTest::newRow("ok") << _theme->syncStatusOk() << QStringLiteral("state-ok");
        QTest::newRow("offline") << _theme->stateOfflineImageSource() << QStringLiteral("state-offline");
        QTest::newRow("folder offline") << _theme->folderOffline() << QStringLiteral("state-offline");
        QTest::newRow("error") << _theme->syncStatusError() << QStringLiteral("state-error");
        QTest::newRow("running") << _theme->syncStatusRunning() << QStringLiteral("state-sync");
        QTest::newRow("pause") << _theme->syncStatusPause() << QStringLiteral("state-pause");
        QTest::newRow("warning") << _theme->syncStatusWarning() << QStringLiteral("state-warning");
        QTest::newRow("status online") << _theme->statusOnlineImageSource() << QStringLiteral("user-status-online");
        QTest::newRow("status dnd") << _theme->statusDoNotDisturbImageSource() << QStringLiteral("user-status-dnd");
        QTest::newRow("status away") << _theme->statusAwayImageSource() << QStringLiteral("user-status-away");
        QTest::newRow("status invisible") << _theme->statusInvisibleImageSource() << QStringLiteral("user-status-invisible");
    }

    void imageUrls()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, image);
        QCOMPARE(url, QUrl(QStringLiteral("qrc:/client/theme/colored/") + image + QStringLiteral(".svg")));
        // Turns the qrc URL into a resource file name: the path of
        // "qrc:/client/theme/colored/state-ok.svg" is "/client/theme/colored/state-ok.svg", and a
        // leading colon makes it a name QFile can open. This catches a URL that is well formed but
        // points at no bundled image.
        QVERIFY(QFile::exists(QLatin1Char(':') + url.path()));
    }

    void imagePathIsAlwaysTheColouredSvg()
    {
        // Neither the size of 16 nor the tray flag shows up in the path: the result is the
        // scalable coloured file.
        QCOMPARE(_theme->themeImagePath(QStringLiteral("state-ok"), 16, true), QStringLiteral(":/client/theme/colored/state-ok.svg"));
    }

    void monochromeSetsExist()
    {
        QCOMPARE(_theme->systrayIconFlavor(false), QStringLiteral("colored"));
        QVERIFY(_theme->monoIconsAvailable());
        for (const char *flavor : { "white", "black" }) {
            for (const char *name : { "state-ok", "state-error", "state-warning", "state-sync", "state-pause", "state-offline" }) {
                // Both sets need all six state images, since the flavour is chosen at run time
                // from the tray theme. The image name is passed as the failure message, as the
                // bare check would not say which file is absent.
                QVERIFY2(QFile::exists(QStringLiteral(":/client/theme/%1/%2.svg").arg(QLatin1String(flavor), QLatin1String(name))), name);
            }
        }
    }

    void darkMode_data()
    {
        QTest::addColumn<bool>("keyExists");
        QTest::addColumn<QVariant>("appsUseLightTheme");
        QTest::addColumn<bool>("dark");
        // A missing key and a missing value mean different things. Without the key the mode is
        // light; with the key but no AppsUseLightTheme value it is dark. An invalid QVariant in a
        // row means that no value is written.
        QTest::newRow("no key") << false << QVariant() << false;
        QTest::newRow("key without value") << true << QVariant() << true;
        QTest::newRow("light") << true << QVariant(1) << false;
        QTest::newRow("dark") << true << QVariant(0) << true;
    }

    void darkMode()
    {
        QFETCH(bool, keyExists);
        QFETCH(QVariant, appsUseLightTheme);
        QFETCH(bool, dark);
        // Removes what an earlier row or test wrote, so that "no key" really starts without one.
        // The whole Software tree goes, so this must not run before initTestCase has set the
        // registry root.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Software"));
        if (keyExists)
            QCOMPARE(Registry::createKey(HKEY_CURRENT_USER, personalize), long(RegistrySuccess));
        if (appsUseLightTheme.isValid())
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"), REG_DWORD, appsUseLightTheme));
        // The same Theme object serves each row, so the mode has to follow the registry as it is
        // now and not an answer remembered from the previous row.
        QCOMPARE(_theme->darkMode(), dark);
        QCOMPARE(_theme->property("darkMode").toBool(), dark);
        const QPalette palette = _theme->systemPalette();
        // Compares two booleans, so it tests both directions: dark rows must have the (53, 53, 53)
        // window colour and light rows must not have it.
        QCOMPARE(palette.color(QPalette::Window) == QColor(53, 53, 53), dark);
        if (dark) {
            QCOMPARE(palette.color(QPalette::Link), QColor(42, 130, 218));
            // Disabled text needs its own grey in the dark palette. If white were set for all
            // colour groups, disabled entries would look the same as active ones.
            QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor(127, 127, 127));
            QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor(Qt::white));
        }
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Software"));
    }

    void paletteChangesAreSignalled()
    {
        // The result is dropped on purpose: the theme is asked for its mode once before the
        // palette changes and before the spies start counting.
        _theme->darkMode();
        QSignalSpy paletteSpy(_theme, &Theme::systemPaletteChanged);
        QSignalSpy darkSpy(_theme, &Theme::darkModeChanged);
        QPalette p = QApplication::palette();
        // An unusual colour makes it all but certain that the new palette differs from the current
        // one, so that setting it counts as a change.
        p.setColor(QPalette::Window, QColor(1, 2, 3));
        QApplication::setPalette(p);
        // QTRY_COMPARE keeps the event loop running until the count matches or a timeout passes,
        // because the palette change may be delivered through events. The dark mode signal is
        // expected to have arrived by then, so a plain comparison follows.
        QTRY_COMPARE(paletteSpy.count(), 1);
        QCOMPARE(darkSpy.count(), 1);
    }

    void trayFlavourFollowsTheTrayTheme_data()
    {
        QTest::addColumn<QVariant>("systemUsesLightTheme");
        QTest::addColumn<QString>("flavor");
        // The flavour is the colour of the icon, not of the tray: a light tray (1) needs black
        // icons and a dark tray (0) white ones. A missing value counts as a dark tray.
        QTest::newRow("no value: dark tray") << QVariant() << QStringLiteral("white");
        QTest::newRow("light tray") << QVariant(1) << QStringLiteral("black");
        QTest::newRow("dark tray") << QVariant(0) << QStringLiteral("white");
    }

    void trayFlavourFollowsTheTrayTheme()
    {
        QFETCH(QVariant, systemUsesLightTheme);
        QFETCH(QString, flavor);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Software"));
        // The key was just deleted and is not created first, so registrySetKeyValue also has to
        // create the missing path.
        if (systemUsesLightTheme.isValid())
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("SystemUsesLightTheme"), REG_DWORD, systemUsesLightTheme));
        QCOMPARE(_theme->systrayIconFlavor(true), flavor);
        QCOMPARE(_theme->systrayIconFlavor(false), QStringLiteral("colored"));

        // Tray icons in mono mode come from that set, cached apart from the coloured one.
        _theme->setSystrayUseMonoIcons(true);
        // Fetched while the mono switch is on, because the switch decides at call time which set
        // is used. It is turned off again before the coloured icon is requested for comparison.
        const QIcon tray = _theme->syncStateIcon(SyncResult::Success, true);
        _theme->setSystrayUseMonoIcons(false);
        QVERIFY(!tray.isNull());
        QVERIFY(tray.cacheKey() != _theme->syncStateIcon(SyncResult::Success, false).cacheKey());
        const QImage image = tray.pixmap(64, 64).toImage();
        // In the 64 by 64 image this point is centred horizontally and 6 pixels from the top, on
        // the ring of the drawing. rgb() reports full opacity whatever the pixel's alpha is, so
        // only the colour is compared.
        const QColor ring = image.pixelColor(32, 6);
        QCOMPARE(ring.rgb(), flavor == QLatin1String("white") ? QColor(Qt::white).rgb() : QColor(Qt::black).rgb());
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Software"));
    }

    void monoSwitchAlwaysSignals()
    {
        QSignalSpy spy(_theme, &Theme::systrayUseMonoIconsChanged);
        _theme->setSystrayUseMonoIcons(true);
        _theme->setSystrayUseMonoIcons(true);
        // Setting true twice gives two signals: this setter emits even when the value stays the
        // same, unlike the setters in runTimeStateSignalsOnlyOnChange.
        QCOMPARE(spy.count(), 2);
        QVERIFY(_theme->systrayUseMonoIcons());
        // Puts the switch back, so later tests get coloured tray icons.
        _theme->setSystrayUseMonoIcons(false);
    }

    void hidpiFileNames_data()
    {
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<bool>("highDensityFileExists");
        QTest::addColumn<bool>("expectHighDensity");
        // The "@2x" file is chosen only if the ratio is above 1 and the file exists. At 1.5
        // without the file, or at 1.0 with it, the plain name comes back unchanged.
        QTest::newRow("ratio 1.5 with file") << qreal(1.5) << true << true;
        QTest::newRow("ratio 1.5 without file") << qreal(1.5) << false << false;
        QTest::newRow("ratio 1 with file") << qreal(1.0) << true << false;
    }

    void hidpiFileNames()
    {
        QFETCH(qreal, ratio);
        QFETCH(bool, highDensityFileExists);
        QFETCH(bool, expectHighDensity);
        // A new directory per row keeps the "@2x" file of one row from being found by the next.
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("logo.png"));
        const QString dense = dir.filePath(QStringLiteral("logo@2x.png"));
        if (highDensityFileExists) {
            QFile f(dense);
            // Opening for writing creates an empty file. That is enough, as the name is picked by
            // existence and the image is never loaded.
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QPixmap device(4, 4);
        device.setDevicePixelRatio(ratio);
        QCOMPARE(Theme::isHidpi(&device), ratio > 1);
        QCOMPARE(Theme::hidpiFileName(plain, &device), expectHighDensity ? dense : plain);
    }

    void colorDarkness_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("dark");
        QTest::newRow("white") << QColor(Qt::white) << false;
        QTest::newRow("black") << QColor(Qt::black) << true;
        // On a linear scale from 0 for white to 1 for black, grey 127 is 1 - 127/255, about 0.502,
        // and grey 128 about 0.498. The two rows pin the limit between dark and light at one half.
        QTest::newRow("just above half") << QColor(127, 127, 127) << true;
        QTest::newRow("just below half") << QColor(128, 128, 128) << false;
        // Blue and green each have one channel at 255, so a plain average would rate them equally,
        // at about 0.667. That blue is dark and green is light shows that the channels are
        // weighted by perceived brightness.
        QTest::newRow("pure blue is dark") << QColor(0, 0, 255) << true;
        QTest::newRow("pure green is light") << QColor(0, 255, 0) << false;
    }

    void colorDarkness()
    {
        QFETCH(QColor, color);
        QFETCH(bool, dark);
        QCOMPARE(Theme::isDarkColor(color), dark);
    }

    void colorDarknessEnds()
    {
        // QCOMPARE allows doubles a relative tolerance, which shrinks to nothing against 0.0, so
        // white has to give exactly zero.
        QCOMPARE(Theme::getColorDarkness(Qt::white), 0.0);
        QCOMPARE(Theme::getColorDarkness(Qt::black), 1.0);
    }

    void linkColours_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("plain link") << QStringLiteral("see <a href='x'>here</a>") << QStringLiteral("see <a style='color:#6193dc;' href='x'>here</a>");
        // A link that already has a colour gets it replaced, not a second style attribute, and one
        // without gets a style inserted before href. Both links in the text have to be handled.
        QTest::newRow("styled link") << QStringLiteral("<a style='color:#ABCDEF;' href='x'>a</a> <a href='y'>b</a>")
                                     << QStringLiteral("<a style='color:#6193dc;' href='x'>a</a> <a style='color:#6193dc;' href='y'>b</a>");
        QTest::newRow("no link") << QStringLiteral("plain text") << QStringLiteral("plain text");
    }

    void linkColours()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QString text = input;
        // The colour is given in upper case but expected in lower case, since QColor::name()
        // writes lower-case hex digits.
        Theme::replaceLinkColorString(text, QColor(QStringLiteral("#6193DC")));
        QCOMPARE(text, output);
        // The replacement works in place, so the text is reset before the second function runs. On
        // black that function has to choose the same link colour by itself, which lets one
        // expected string serve both.
        text = input;
        Theme::replaceLinkColorStringBackgroundAware(text, Qt::black);
        QCOMPARE(text, output);
    }

    void colours()
    {
        QCOMPARE(_theme->defaultColor(), QColor(QStringLiteral("#FFFFFF")));
        QCOMPARE(_theme->wizardHeaderBackgroundColor(), QColor(QStringLiteral("#FFFFFF")));
        QCOMPARE(_theme->wizardHeaderTitleColor(), QColor(QStringLiteral("#032131")));
        QCOMPARE(Theme::getBackgroundAwareLinkColor(Qt::black), QColor(QStringLiteral("#6193dc")));
        // On a light background the link colour is whatever the application palette holds, so the
        // expected value is read from there and not written out.
        QCOMPARE(Theme::getBackgroundAwareLinkColor(Qt::white), QApplication::palette().color(QPalette::Link));
    }

    void colorAwareImagesInvertOnDarkBackgrounds()
    {
        const QString svg = QStringLiteral(":/client/theme/black/state-ok.svg");
        QPalette light;
        // Base and HighlightedText are set together, so each palette is consistently light or dark
        // for both roles and does not mix in a colour from the default palette.
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::HighlightedText, Qt::white);
        QPalette dark;
        dark.setColor(QPalette::Base, Qt::black);
        dark.setColor(QPalette::HighlightedText, Qt::black);

        // The glyph is black: it stays black on light and turns white on dark.
        const QImage onLight = Theme::createColorAwareIcon(svg, light).pixmap(64, 64, QIcon::Normal, QIcon::Off).toImage();
        const QImage onDark = Theme::createColorAwareIcon(svg, dark).pixmap(64, 64, QIcon::Normal, QIcon::Off).toImage();
        const QPoint ring(32, 6);
        QCOMPARE(onLight.pixelColor(ring).rgb(), QColor(Qt::black).rgb());
        QCOMPARE(onDark.pixelColor(ring).rgb(), QColor(Qt::white).rgb());
    }

    void runTimeStateSignalsOnlyOnChange()
    {
        QSignalSpy vfs(_theme, &Theme::vfsEnabledChanged);
        QSignalSpy url(_theme, &Theme::overrideServerUrlChanged);
        QSignalSpy force(_theme, &Theme::forceOverrideServerUrlChanged);
        QSignalSpy login(_theme, &Theme::startLoginFlowAutomaticallyChanged);

        // Setting the current value must stay silent. The tests read the present state first
        // instead of assuming it, so they hold for either default.
        _theme->setVfsEnabled(_theme->isVfsEnabled());
        QCOMPARE(vfs.count(), 0);
        _theme->setVfsEnabled(!_theme->isVfsEnabled());
        QCOMPARE(vfs.count(), 1);

        const QString previous = _theme->overrideServerUrl();
        _theme->setOverrideServerUrl(previous);
        _theme->setOverrideServerUrl(QStringLiteral("https://other.example.net"));
        // The first call repeats the present address and adds nothing; the second changes it and
        // gives the one signal. The count is read before the old address is restored, which is a
        // change again.
        QCOMPARE(url.count(), 1);
        _theme->setOverrideServerUrl(previous);

        _theme->setForceOverrideServerUrl(true);
        _theme->setForceOverrideServerUrl(true);
        // Exactly one signal from two calls also requires the flag to have been false at the
        // start.
        QCOMPARE(force.count(), 1);
        _theme->setStartLoginFlowAutomatically(true);
        _theme->setStartLoginFlowAutomatically(true);
        QCOMPARE(login.count(), 1);
    }

    void oauthClientIdentityIsASetting()
    {
        // Without an entry in the config file the built-in identity is used, so no earlier test
        // may leave these settings behind.
        QCOMPARE(_theme->oauthClientId(), QStringLiteral("Q7rTmLwPz2KdVn8HsXbJ4cYgFa6NeRuD9tWqMhKv3ZpLs5GxBn2CjYd8RfTw7QkA"));
        QCOMPARE(_theme->oauthClientSecret(), QStringLiteral("hV3hPs9RuYr0EvAt4OoLi1OnWc0VjM0xKyMd5CkKx9EmPuCk4NnVr0NpPb2RhBqt"));

        {
            // The inner block matters: QSettings writes pending changes when it is destroyed, so
            // the file is complete before the theme reads it.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("oauthClientId"), QStringLiteral("site-client"));
            settings.setValue(QStringLiteral("oauthClientSecret"), QStringLiteral("site-secret"));
        }
        QCOMPARE(_theme->oauthClientId(), QStringLiteral("site-client"));
        QCOMPARE(_theme->oauthClientSecret(), QStringLiteral("site-secret"));
        // Deletes the whole config file, so the following tests see the defaults again.
        QFile::remove(ConfigFile().configFile());
    }

    void aboutTexts()
    {
        const QString about = _theme->about();
        QVERIFY(about.startsWith(QStringLiteral("<p>Brennova Desktop Client</p>")));
        // The about text carries the short version, while the details further down carry the full
        // one with suffix and build number.
        QVERIFY2(about.contains(QStringLiteral("<p>Version 3.9.3 (")), qPrintable(about));
        QVERIFY(about.contains(QStringLiteral("<a href='%1'>here</a>").arg(_theme->helpUrl())));
        // The plugin name is computed from the best mode on the running system, so the check does
        // not depend on which virtual file support is present.
        QVERIFY(about.contains(QStringLiteral("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()))));

        const QString details = _theme->aboutDetails();
        QVERIFY(details.contains(QStringLiteral("Version 3.9.3stable-Linux (build 20230819).")));
        QVERIFY(details.contains(QStringLiteral("This release was supplied by ")));
        QVERIFY(details.contains(_theme->gitSHA1()));
        // The link holds the full 40-digit revision but displays 6 digits. In the date, "[ \d]\d"
        // allows for the compiler's date format, which pads single-digit days with a space, as in
        // "Aug  9 2023".
        static const QRegularExpression sha(QStringLiteral(
            "^<p><small>Built from Git revision <a href=\"https://[^\"]+/[0-9a-f]{40}\">[0-9a-f]{6}</a> on "
            "[A-Z][a-z]{2} [ \\d]\\d \\d{4}, \\d\\d:\\d\\d:\\d\\d using Qt [0-9.]+, .*</small></p>$"));
        QVERIFY2(sha.match(_theme->gitSHA1()).hasMatch(), qPrintable(_theme->gitSHA1()));
    }

    void versionSwitchOutput()
    {
        // Empty parts are dropped, so a trailing newline adds no line. value() gives an empty
        // string for a missing index, so output that is too short fails a comparison instead of
        // reading out of range.
        const QStringList lines = _theme->versionSwitchOutput().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), QStringLiteral("Brennova version 3.9.3stable-Linux (build 20230819)"));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("Git revision ")));
        // The first version comes from the Qt library loaded at run time, the second from the
        // headers used for the build; the two can differ.
        QCOMPARE(lines.value(2), QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        // Passes only when the test runs on the offscreen platform plugin, for example with
        // QT_QPA_PLATFORM=offscreen.
        QCOMPARE(lines.value(3), QStringLiteral("Using Qt platform plugin 'offscreen'"));
        QVERIFY(lines.value(4).startsWith(QStringLiteral("Using '")));
        QVERIFY(lines.value(5).startsWith(QStringLiteral("Running on ")));
    }

    void virtualFilesOptionNeedsExperimentalOptionsHere()
    {
        // Without the Cloud Files mode only the experimental switch offers it.
        QCOMPARE(_theme->showVirtualFilesOption(), bestAvailableVfsMode() == Vfs::WindowsCfApi);
        {
            // Scoped for the same reason as the OAuth settings: the entry must be on disk before
            // the theme looks for it.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        QVERIFY(_theme->showVirtualFilesOption());
        QFile::remove(ConfigFile().configFile());
    }

    void wizardImages()
    {
        // No custom wizard images are shipped.
        QVERIFY(!_theme->customMedia(Theme::vYSetupTop).isValid());
        // A number cast to the enum has to end in an invalid QVariant too, not in some default
        // image.
        QVERIFY(!_theme->customMedia(Theme::CustomMediaType(7)).isValid());
        QVERIFY(!_theme->wizardApplicationLogo().isNull());
        const QSize logo = _theme->wizardHeaderLogo().size();
        // The logo may be smaller than 128 by 64 but not larger, and isEmpty() rejects a zero
        // width or height, which the upper limits alone would accept.
        QVERIFY(logo.width() <= 128 && logo.height() <= 64 && !logo.isEmpty());
        const QPixmap banner = _theme->wizardHeaderBanner();
        QVERIFY(banner.width() >= 750 && banner.height() >= 78);
        // Samples a point near the top left corner, where the banner has to show the plain header
        // background so that it blends into the wizard header.
        QCOMPARE(banner.toImage().pixelColor(10, 10), _theme->wizardHeaderBackgroundColor());
    }
};

// Creates the application object before the slots run, which pixmaps, icons and
// QApplication::palette() depend on. The moc file is included below because a Q_OBJECT class
// declared in a .cpp file needs its generated code in the same translation unit.
QTEST_MAIN(TestTheme)
#include "testtheme.moc"
