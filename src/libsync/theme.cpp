/*
 * Answers the client's questions about product identity and appearance from build-time brand
 * macros, fixed literals, the configuration and compiled-in images. Callers reach it through
 * instance(), which builds the one object on the first call. An icon request goes from a sync
 * status to an image name and on to a cached icon in the wanted tray flavour, while image URLs
 * come from the coloured set. The colour helpers use a darkness measure to choose drawings and
 * link colours, and the dark-mode queries hook up the palette signals on first use. The setters
 * near the end keep values shared at run time and announce their changes.
 */
#include "theme.h"

#include "brandconfig.h"
#include "configfile.h"
#include "utility.h"
#include "version.h"
#include "vfs.h"
#include "platform/desktopshell.h"
#include "platform/registry.h"

#include <QApplication>
#include <QBitmap>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOperatingSystemVersion>
#include <QPainter>
#include <QRegularExpression>
#include <QResource>
#include <QScreen>
#include <QSslSocket>
#include <QSvgRenderer>
#include <QSysInfo>

namespace VYC {

// Other source files must not read this from their own static initialisers, because C++ does not
// fix the order in which such objects are initialised across files.
const QString Theme::themePrefix = QStringLiteral(":/client/theme/");
Theme *Theme::_instance = nullptr;

namespace {

// Converts a resource path to the form QML accepts: the leading colon gives way to the scheme, so
// :/client/theme/colored/state-ok.svg becomes qrc:/client/theme/colored/state-ok.svg. Any other
// path is taken as a local file.
QUrl imagePathToUrlImpl(const QString &imagePath)
{
    if (imagePath.startsWith(QLatin1Char(':'))) {
        QUrl url;
        url.setScheme(QStringLiteral("qrc"));
        url.setPath(imagePath.mid(1));
        return url;
    }
    return QUrl::fromLocalFile(imagePath);
}

// Draws an SVG into a square image. The drawing fills the whole square, so one that is not square
// itself gets stretched. A missing or invalid file gives a null image, which the callers test for.
QImage renderSvg(const QString &fileName, int size)
{
    QSvgRenderer renderer(fileName);
    if (!renderer.isValid())
        return QImage();
    QImage image(size, size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, and the drawing need not cover them all.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

// The desktop's choice of a light or dark appearance for applications. A
// present key without the value counts as dark.
bool systemUsesDarkAppTheme()
{
    const QString key = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
    // Without the key there is no stated preference, and light is assumed.
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return false;
    // The value is 1 for light and 0 for dark, hence the negation.
    return !Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("AppsUseLightTheme")).toBool();
}

// A console run has only a QCoreApplication, and early code has no application at all. The cast
// then gives null and a default palette stands in.
QPalette currentApplicationPalette()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::palette() : QPalette();
}

} // namespace

// No lock guards the creation, so it depends on the callers sharing one thread. The object is a
// SkarvelinTheme, so virtual calls through the returned pointer reach its overrides.
Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new SkarvelinTheme;
        _instance->_mono = false;
    }
    return _instance;
}

// Fills the palette that systemPalette() hands out in dark mode. The server URL starts with the
// brand's build-time value and keeps it until setOverrideServerUrl() replaces it.
Theme::Theme()
    : QObject(nullptr)
    , _overrideServerUrl(QStringLiteral(BRENNOVA_BRAND_SERVER_URL))
{
    const QColor darkGray(127, 127, 127);
    // setColor() without a group writes the active, inactive and disabled groups alike. Each
    // Disabled line must therefore come after the general line for the same role, or its grey
    // would be overwritten.
    _darkPalette.setColor(QPalette::Window, QColor(53, 53, 53));
    _darkPalette.setColor(QPalette::WindowText, Qt::white);
    _darkPalette.setColor(QPalette::Disabled, QPalette::WindowText, darkGray);
    _darkPalette.setColor(QPalette::Base, QColor(42, 42, 42));
    _darkPalette.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    _darkPalette.setColor(QPalette::ToolTipBase, Qt::white);
    _darkPalette.setColor(QPalette::ToolTipText, QColor(53, 53, 53));
    _darkPalette.setColor(QPalette::Text, Qt::white);
    _darkPalette.setColor(QPalette::Disabled, QPalette::Text, darkGray);
    _darkPalette.setColor(QPalette::Dark, QColor(35, 35, 35));
    _darkPalette.setColor(QPalette::Shadow, QColor(20, 20, 20));
    _darkPalette.setColor(QPalette::Button, QColor(53, 53, 53));
    _darkPalette.setColor(QPalette::ButtonText, Qt::white);
    _darkPalette.setColor(QPalette::Disabled, QPalette::ButtonText, darkGray);
    _darkPalette.setColor(QPalette::BrightText, Qt::red);
    _darkPalette.setColor(QPalette::Link, QColor(42, 130, 218));
    _darkPalette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    _darkPalette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    _darkPalette.setColor(QPalette::HighlightedText, Qt::white);
    _darkPalette.setColor(QPalette::Disabled, QPalette::HighlightedText, darkGray);
}

Theme::~Theme() = default;

// Names, versions and files

QString Theme::appName() const
{
    return QStringLiteral("Brennova");
}

QString Theme::appNameGUI() const
{
    return QStringLiteral("Brennova");
}

QString Theme::defaultClientFolder() const
{
    return appName();
}

// True as long as the GUI name differs from Skarvelin, as Brennova does.
bool Theme::isBranded() const
{
    return appNameGUI() != QLatin1String("Skarvelin");
}

QString Theme::configFileName() const
{
    return QStringLiteral("brennova.cfg");
}

QString Theme::version() const
{
    return QStringLiteral(BRENNOVA_VERSION_FULL);
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::quotaBaseFolder() const
{
    return QStringLiteral("/");
}

qint64 Theme::newBigFolderSizeLimit() const
{
    return 500;
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::customUserID() const
{
    return QString();
}

QString Theme::userIDHint() const
{
    return QString();
}

QString Theme::wizardUrlPostfix() const
{
    return QString();
}

QString Theme::forceConfigAuthType() const
{
    return QString();
}

QString Theme::enforcedLocale() const
{
    return QString();
}

// Asks the configuration on each call instead of keeping a copy in this object.
QString Theme::oauthClientId() const
{
    return ConfigFile().oauthClientId();
}

QString Theme::oauthClientSecret() const
{
    return ConfigFile().oauthClientSecret();
}

// URLs

QString Theme::helpUrl() const
{
    return QStringLiteral(BRENNOVA_HELP_URL);
}

QString Theme::registrationUrl() const
{
    return ConfigFile().registrationUrl();
}

QUrl Theme::serverInstallationGuideUrl() const
{
    QUrl url(QStringLiteral(BRENNOVA_DOCS_URL));
    // setPath() and setFragment() replace these parts of the documentation URL; they do not append
    // to what the build setting holds.
    url.setPath(QStringLiteral("/server/latest/admin_manual/installation/"));
    url.setFragment(QStringLiteral("installation"));
    return url;
}

// A help URL ending in /help and one ending in /help/ both lead to /help/conflicts.html. Without a
// help URL the result is empty, so no broken link is built from the page name alone.
QString Theme::conflictHelpUrl() const
{
    QString baseUrl = helpUrl();
    if (baseUrl.isEmpty())
        return QString();
    if (!baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.append(QLatin1Char('/'));
    return baseUrl + QStringLiteral("conflicts.html");
}

QString Theme::updateCheckUrl() const
{
    return QStringLiteral(BRENNOVA_UPDATE_CHECK_URL);
}

QString Theme::wizardUrlHint() const
{
    return QString();
}

// Switches

bool Theme::doNotUseProxy() const
{
    return false;
}

bool Theme::enableStaplingOCSP() const
{
    return false;
}

bool Theme::forbidBadSSL() const
{
    return false;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

bool Theme::singleSyncFolder() const
{
    return false;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

bool Theme::enforceVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::linkSharing() const
{
    return true;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::multiAccount() const
{
    return true;
}

bool Theme::showVirtualFilesOption() const
{
    // With experimental options on, the second operand is not evaluated. Otherwise the option
    // appears only where the Windows Cloud Files API is the best available mode.
    return ConfigFile().showExperimentalOptions() || bestAvailableVfsMode() == Vfs::WindowsCfApi;
}

// Status texts and icons

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    // All ten statuses are listed and there is no default, which lets the compiler warn when a new
    // one has no text. A number outside the enum ends at the empty string below.
    switch (status) {
    case SyncResult::Undefined:
        // The English text is the lookup key within the "theme" context, so rewording it detaches
        // its existing translations.
        return QCoreApplication::translate("theme", "Status undefined");
    case SyncResult::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start sync");
    case SyncResult::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResult::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResult::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Aborting \u2026");
    case SyncResult::Success:
        return QCoreApplication::translate("theme", "Sync Success");
    case SyncResult::Problem:
        return QCoreApplication::translate("theme", "Sync Success, some files were ignored.");
    case SyncResult::Error:
        return QCoreApplication::translate("theme", "Sync Error");
    case SyncResult::SetupError:
        return QCoreApplication::translate("theme", "Setup Error");
    case SyncResult::Paused:
        return QCoreApplication::translate("theme", "Sync is paused");
    }
    return QString();
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("brennova-icon"));
}

QIcon Theme::folderDisabledIcon() const
{
    return themeIcon(QStringLiteral("state-pause"));
}

QIcon Theme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

// Reduces the statuses to five image names and leaves flavour and loading to themeIcon(). Unlike
// statusHeaderText() it has a default, so an unknown number shows the error image.
QIcon Theme::syncStateIcon(SyncResult::Status status, bool sysTray) const
{
    QString statusIcon;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        statusIcon = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        statusIcon = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        statusIcon = QStringLiteral("state-ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        statusIcon = QStringLiteral("state-pause");
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
    default:
        statusIcon = QStringLiteral("state-error");
        break;
    }
    return themeIcon(statusIcon, sysTray);
}

// Looks in three places in turn: the cache, the desktop's icon theme, then the built-in SVG of the
// wanted flavour. Only tray requests can get a monochrome flavour; others use the coloured set.
QIcon Theme::themeIcon(const QString &name, bool sysTray) const
{
    const QString flavor = sysTray ? systrayIconFlavor(_mono) : QStringLiteral("colored");
    // The flavour is part of the key, as in "state-ok,white". A switch to mono icons or a change
    // of the tray's brightness thus selects another entry, and the cache needs no clearing.
    const QString key = name + QLatin1Char(',') + flavor;
    // operator[] inserts a null icon for a new key, and the reference lets the code below fill
    // that entry in place. Do not insert into the hash while the reference is in use, since a
    // rehash would invalidate it.
    QIcon &cached = _iconCache[key];
    if (!cached.isNull())
        return cached;

    if (QIcon::hasThemeIcon(name)) {
        // An icon from the desktop's theme is stored as it comes, whatever flavour was asked for.
        cached = QIcon::fromTheme(name);
        return cached;
    }

    const QString svgName = themePrefix + QStringLiteral("%1/%2.svg").arg(flavor, name);
    // The entry stays null when the file is missing, so the next call gets past the cache test and
    // searches again.
    if (!QFile::exists(svgName))
        return cached;
    const bool ubuntu = qEnvironmentVariable("DESKTOP_SESSION") == QLatin1String("ubuntu");
    // Rendering each size from the vector drawing keeps the icon sharp from tray to large views. A
    // size that fails is skipped; if all fail, the result is a null icon.
    for (int size : { 16, 32, 64, 128, 256 }) {
        const QImage image = renderSvg(svgName, size);
        if (image.isNull())
            continue;
        QPixmap px = QPixmap::fromImage(image);
        if (ubuntu) {
            // That desktop's tray is dark with a warm grey foreground.
            const QBitmap mask = px.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            // The mask marks the pixels that are exactly white, and drawing a bitmap paints the
            // marked pixels in the pen colour. Other colours stay as they are. The painter ends
            // with this block, before the pixmap goes into the icon.
            QPainter p(&px);
            p.setPen(QColor(QStringLiteral("#dfdbd2")));
            p.drawPixmap(px.rect(), mask, mask.rect());
        }
        cached.addPixmap(px, QIcon::Normal, QIcon::Off);
    }
    return cached;
}

QString Theme::themeImagePath(const QString &name, int size, bool sysTrayIcon) const
{
    Q_UNUSED(size)
    Q_UNUSED(sysTrayIcon)
    // Every branding image is an SVG in the coloured set.
    return themePrefix + QStringLiteral("colored/") + name + QStringLiteral(".svg");
}

QUrl Theme::imagePathToUrl(const QString &imagePath) const
{
    return imagePathToUrlImpl(imagePath);
}

// Image URLs

QUrl Theme::stateOnlineImageSource() const
{
    // Uses the same drawing as syncStatusOk(), so replacing that file changes both.
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok")));
}

QUrl Theme::stateOfflineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline")));
}

QUrl Theme::syncStatusOk() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok")));
}

QUrl Theme::folderOffline() const
{
    // Shares its drawing with stateOfflineImageSource().
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline")));
}

QUrl Theme::syncStatusError() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-error")));
}

QUrl Theme::syncStatusRunning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-sync")));
}

QUrl Theme::syncStatusPause() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-pause")));
}

QUrl Theme::syncStatusWarning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-warning")));
}

QUrl Theme::statusOnlineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-online")));
}

QUrl Theme::statusDoNotDisturbImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-dnd")));
}

QUrl Theme::statusAwayImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-away")));
}

QUrl Theme::statusInvisibleImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-invisible")));
}

// Tray flavours

QString Theme::systrayIconFlavor(bool mono) const
{
    if (!mono)
        return QStringLiteral("colored");
    // The flavour contrasts with the tray: white drawings on a dark one, black on a light one. The
    // word is also the folder name below themePrefix, so the two must stay equal.
    return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
}

// Tests only the folder that suits the tray's present brightness, not both white and black.
bool Theme::monoIconsAvailable() const
{
    return QFileInfo(themePrefix + systrayIconFlavor(true) + QLatin1Char('/')).isDir();
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

// Stores the value before emitting, so a slot that fetches its icons again already gets the new
// flavour. It emits even when the value has not changed, unlike the setters near the end.
void Theme::setSystrayUseMonoIcons(bool mono)
{
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

// The name is appended as it is and must bring its own extension, unlike the bare names that
// themeIcon() takes.
QIcon Theme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    const QString path = themePrefix + (uiHasDarkBg ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return QIcon(QPixmap(path));
}

// High-density images

bool Theme::isHidpi(QPaintDevice *dev)
{
    // A given device decides by its own ratio; a ratio of 1.25 already counts as high density.
    if (dev)
        return dev->devicePixelRatioF() > 1;
    // Without a device the primary screen decides. No GUI application or no screen means false.
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    return screen && screen->devicePixelRatio() > 1;
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *dev)
{
    if (!isHidpi(dev))
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    QString candidate = fileName;
    candidate.insert(dot, QStringLiteral("@2x"));
    // The denser image is optional: where it does not exist, the plain name is returned.
    return QFile::exists(candidate) ? candidate : fileName;
}

QString Theme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev)
{
    // Picks the drawing that contrasts with the background, then lets the other overload look for
    // a denser variant.
    const QString path = themePrefix + (isDarkColor(backgroundColor) ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return hidpiFileName(path, dev);
}

// Colours

QColor Theme::defaultColor() const
{
    return QColor(QStringLiteral("#FFFFFF"));
}

QColor Theme::wizardHeaderTitleColor() const
{
    return QColor(QStringLiteral("#032131"));
}

QColor Theme::wizardHeaderBackgroundColor() const
{
    return QColor(QStringLiteral("#FFFFFF"));
}

// Renders the SVG as drawn and with inverted colours, then picks one of the two for each icon
// state. The choice suits drawings that are dark in the file. The name is a full path here, not a
// bare icon name.
QIcon Theme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    QImage img = renderSvg(name, 64);
    QImage inverted = renderSvg(name, 64);
    // InvertRgb leaves the alpha channel alone, so the transparent surroundings stay transparent.
    if (!inverted.isNull())
        inverted.invertPixels(QImage::InvertRgb);

    QIcon icon;
    if (img.isNull())
        return icon;
    if (isDarkColor(palette.color(QPalette::Base)))
        icon.addPixmap(QPixmap::fromImage(inverted), QIcon::Normal, QIcon::Off);
    else
        icon.addPixmap(QPixmap::fromImage(img), QIcon::Normal, QIcon::Off);
    // The On state is judged by the colour of the highlighted text, not by a background, so the
    // choice is the reverse of the one above. White text takes the inverted drawing, which turns a
    // black shape white to match it.
    if (isDarkColor(palette.color(QPalette::HighlightedText)))
        icon.addPixmap(QPixmap::fromImage(img), QIcon::Normal, QIcon::On);
    else
        icon.addPixmap(QPixmap::fromImage(inverted), QIcon::Normal, QIcon::On);
    return icon;
}

QIcon Theme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, currentApplicationPalette());
}

// Keeps the image at its own size, where the icon version renders at 64 pixels, and has no variant
// for a selected state. An unreadable file gives a null pixmap.
QPixmap Theme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    QImage img(name);
    if (img.isNull())
        return QPixmap();
    if (isDarkColor(palette.color(QPalette::Base)))
        img.invertPixels(QImage::InvertRgb);
    return QPixmap::fromImage(img);
}

QPixmap Theme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, currentApplicationPalette());
}

// Weights green most and blue least, as the eye does, and reverses the scale: black gives 1 and
// white 0. Alpha is ignored, and an invalid colour counts as black.
double Theme::getColorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

// The limit lies at mid-grey: (127, 127, 127) gives about 0.502 and is dark, (128, 128, 128) gives
// about 0.498 and is light.
bool Theme::isDarkColor(const QColor &color)
{
    return getColorDarkness(color) > 0.5;
}

// On a dark background a fixed lighter blue is used; otherwise the application palette supplies
// its own link colour.
QColor Theme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    return isDarkColor(backgroundColor) ? QColor(QStringLiteral("#6193dc")) : currentApplicationPalette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(currentApplicationPalette().color(QPalette::Base));
}

void Theme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    // The second alternative matches the form this method writes, so text can be recoloured
    // repeatedly without piling up style attributes. Links styled in another way do not match and
    // keep their colour. The pattern is static so that it is built only once.
    static const QRegularExpression rx(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    // QColor::name() gives a # and six hex digits, such as #6193dc, which is what the pattern
    // looks for on a later pass.
    linkString.replace(rx, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, currentApplicationPalette().color(QPalette::Base));
}

// Forwards the application's palette change to both signals of this class. Without the flag, each
// read of darkMode() would add two more connections and listeners would be notified repeatedly.
void Theme::connectToPaletteSignal()
{
    if (_paletteSignalsConnected)
        return;
    if (auto app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::paletteChanged, this, &Theme::systemPaletteChanged);
        connect(app, &QGuiApplication::paletteChanged, this, &Theme::darkModeChanged);
        // Set only once an application was found, so a call made too early is simply repeated by a
        // later query.
        _paletteSignalsConnected = true;
    }
}

// Reads the registry anew on each call, so no stored answer can go stale. The change signal,
// however, follows the application's palette, not the registry value.
bool Theme::darkMode()
{
    connectToPaletteSignal();
    return systemUsesDarkAppTheme();
}

// In dark mode the palette built in the constructor replaces the application's own. The repeated
// connection request inside darkMode() stops at the flag.
QPalette Theme::systemPalette()
{
    connectToPaletteSignal();
    return darkMode() ? _darkPalette : currentApplicationPalette();
}

// About texts

QString Theme::about() const
{
    QString devString = tr("<p>%1 Desktop Client</p>").arg(appName());
    // The two-argument arg() fills both places in one pass, so a percent sign in the help URL is
    // not mistaken for a placeholder. Only the first word of the platform name is shown.
    devString += tr("<p>Version %1. For more information please click <a href='%2'>here</a>.</p>")
                     .arg(QStringLiteral(BRENNOVA_VERSION) + QStringLiteral(" (%1)").arg(Utility::platformName().section(QLatin1Char(' '), 0, 0)),
                         helpUrl());
    devString += tr("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()));
    // The % operators between the strings are Qt's string concatenation, not placeholders. The
    // result has the form windows-10.0.19045.
    devString += QStringLiteral("<br>%1").arg(QSysInfo::productType() % QLatin1Char('-') % QSysInfo::kernelVersion());
    return devString;
}

QString Theme::aboutDetails() const
{
    QString devString = tr("<p>Version %1. For more information please click <a href='%2'>here</a>.</p>").arg(version(), helpUrl());
    devString += tr("<p>This release was supplied by %1.</p>").arg(QStringLiteral(BRENNOVA_SUPPLIER));
    devString += gitSHA1();
    return devString;
}

QString Theme::gitSHA1() const
{
    // The link uses the full revision, while its label shows the first six characters.
    const QString revision = QStringLiteral(BRENNOVA_REVISION);
    const QString url = QStringLiteral(BRENNOVA_REPOSITORY_COMMIT_URL) + revision;
    // Date and time are those of compiling this source file, so a build that does not recompile it
    // keeps the old values. The arguments must stay in the order of the six numbered places.
    return QCoreApplication::translate("skarvelinTheme::about()",
        "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(url, revision.left(6), QStringLiteral(__DATE__), QStringLiteral(__TIME__), QString::fromLatin1(qVersion()),
            QSslSocket::sslLibraryVersionString());
}

QString Theme::versionSwitchOutput() const
{
    QString helpText;
    QTextStream stream(&helpText);
    stream << appName() << QStringLiteral(" version ") << version() << '\n';
    stream << "Git revision " << QStringLiteral(BRENNOVA_REVISION) << '\n';
    stream << "Using Qt " << qVersion() << ", built against Qt " << QT_VERSION_STR << '\n';
    // The platform name is empty when no GUI application exists, as in a plain console run; the
    // line is then left out.
    if (!QGuiApplication::platformName().isEmpty())
        stream << "Using Qt platform plugin '" << QGuiApplication::platformName() << "'" << '\n';
    stream << "Using '" << QSslSocket::sslLibraryVersionString() << "'" << '\n';
    stream << "Running on " << Utility::platformName() << ", " << QSysInfo::currentCpuArchitecture() << '\n';
    return helpText;
}

// Wizard images

QVariant Theme::customMedia(CustomMediaType type)
{
    // The key repeats the enumerator's name and doubles as the PNG's base name, so renaming an
    // image means changing its string here.
    QString key;
    switch (type) {
    case vYSetupTop:
        key = QStringLiteral("vYSetupTop");
        break;
    case vYSetupSide:
        key = QStringLiteral("vYSetupSide");
        break;
    case vYSetupBottom:
        key = QStringLiteral("vYSetupBottom");
        break;
    case vYSetupResultTop:
        key = QStringLiteral("vYSetupResultTop");
        break;
    default:
        return QVariant();
    }
    const QString imgPath = themePrefix + QStringLiteral("colored/%1.png").arg(key);
    if (!QFile::exists(imgPath))
        return QVariant();
    QPixmap pix(imgPath);
    // A file that exists but cannot be loaded yields its key as text, so a caller must check which
    // type the variant holds.
    if (pix.isNull())
        return QVariant(key);
    return QVariant(pix);
}

QPixmap Theme::wizardApplicationLogo() const
{
    // The density is that of the primary screen, because no paint device is passed.
    const QSize size = isHidpi() ? QSize(400, 200) : QSize(200, 100);
    return QIcon(themePrefix + QStringLiteral("colored/wizard_logo.svg")).pixmap(size);
}

QPixmap Theme::wizardHeaderLogo() const
{
    return QIcon(themePrefix + QStringLiteral("colored/wizard_logo.svg")).pixmap(QSize(128, 64));
}

QPixmap Theme::wizardHeaderBanner() const
{
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // 96 dpi is the unscaled case. At 144 dpi the factor is 1.5 and the banner becomes 1125 by
        // 117; a factor below 1 does not shrink it.
        const qreal factor = screen->logicalDotsPerInch() / 96.0;
        if (factor > 1)
            size = QSize(qRound(size.width() * factor), qRound(size.height() * factor));
    }
    QPixmap pix(size);
    // A new pixmap has undefined content, so it must be filled before use.
    pix.fill(wizardHeaderBackgroundColor());
    return pix;
}

// Run-time state

QString Theme::overrideServerUrl() const
{
    return _overrideServerUrl;
}

bool Theme::forceOverrideServerUrl() const
{
    return _forceOverrideServerUrl;
}

bool Theme::isVfsEnabled() const
{
    return _isVfsEnabled;
}

bool Theme::startLoginFlowAutomatically() const
{
    return _startLoginFlowAutomatically;
}

// An equal value returns early, which keeps two-way property bindings from signalling each other
// in circles. The new value is stored before the signal, so a slot reading the getter sees it. The
// three setters below work the same way.
void Theme::setOverrideServerUrl(const QString &overrideServerUrl)
{
    if (_overrideServerUrl == overrideServerUrl)
        return;
    _overrideServerUrl = overrideServerUrl;
    emit overrideServerUrlChanged();
}

void Theme::setForceOverrideServerUrl(bool forceOverride)
{
    if (_forceOverrideServerUrl == forceOverride)
        return;
    _forceOverrideServerUrl = forceOverride;
    emit forceOverrideServerUrlChanged();
}

void Theme::setVfsEnabled(bool enabled)
{
    if (_isVfsEnabled == enabled)
        return;
    _isVfsEnabled = enabled;
    emit vfsEnabledChanged();
}

void Theme::setStartLoginFlowAutomatically(bool startLoginFlowAuto)
{
    if (_startLoginFlowAutomatically == startLoginFlowAuto)
        return;
    _startLoginFlowAutomatically = startLoginFlowAuto;
    emit startLoginFlowAutomaticallyChanged();
}

SkarvelinTheme::SkarvelinTheme()
    : Theme()
{
}

// Replaces the empty hint of the base class with the trial server's URL from the build settings.
QString SkarvelinTheme::wizardUrlHint() const
{
    return QStringLiteral(BRENNOVA_TRIAL_SERVER_URL);
}

}
