/*
 * Gives C++ code and QML a single object to ask about names, URLs, images, colours and feature
 * switches. Many answers are computed on demand, while a small state is kept: the dark palette,
 * the tray preference, the icon cache and four values with a setter and a change signal each.
 * Access goes through instance(), as the base constructor is protected. Palette notifications
 * begin only after darkMode() or systemPalette() has been read while a GUI application exists.
 */
#pragma once

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QUrl>
#include <QVariant>

#include "syncexport.h"
#include "syncresult.h"

// A forward declaration is enough because the header only passes pointers to this type.
class QPaintDevice;

namespace VYC {

// The branding: every answer that depends on the product build rather than
// on the user's settings (names, versions, URLs, status texts and icons,
// colours, feature switches), plus the few values the setup wizard and the
// settings share at run time. One instance per process, created on first use
// and kept until the process ends; used on the GUI thread only.
class SYNC_EXPORT Theme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool branded READ isBranded CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QUrl stateOnlineImageSource READ stateOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl stateOfflineImageSource READ stateOfflineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusOnlineImageSource READ statusOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusDoNotDisturbImageSource READ statusDoNotDisturbImageSource CONSTANT)
    Q_PROPERTY(QUrl statusAwayImageSource READ statusAwayImageSource CONSTANT)
    Q_PROPERTY(QUrl statusInvisibleImageSource READ statusInvisibleImageSource CONSTANT)
    Q_PROPERTY(QIcon folderDisabledIcon READ folderDisabledIcon CONSTANT)
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString conflictHelpUrl READ conflictHelpUrl CONSTANT)
    Q_PROPERTY(QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY forceOverrideServerUrlChanged)
    Q_PROPERTY(bool isVfsEnabled READ isVfsEnabled WRITE setVfsEnabled NOTIFY vfsEnabledChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)
    Q_PROPERTY(QPalette systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    // The wizard images that customMedia() can look up. A new enumerator also needs a case there,
    // or it yields an invalid variant.
    enum CustomMediaType {
        vYSetupTop = 0,
        vYSetupSide = 1,
        vYSetupBottom = 2,
        vYSetupResultTop = 3,
    };
    // Registers the names with Qt's meta-object system, so that they can be used by name at run
    // time.
    Q_ENUM(CustomMediaType)

    enum UserIDType {
        UserIDUserName = 0,
        UserIDEmail = 1,
        UserIDCustom = 2,
    };
    Q_ENUM(UserIDType)

    static Theme *instance();
    // instance() gives out a plain pointer and keeps ownership. Callers must not delete it, since
    // the static pointer would then dangle.
    ~Theme() override;

    // Root of the branding images in the compiled-in resources.
    static const QString themePrefix;

    // Names, versions and files
    QString appName() const;
    // Also decides isBranded(), so a change of this name can change that answer.
    QString appNameGUI() const;
    // Derived from appName() and changes along with it.
    QString defaultClientFolder() const;
    bool isBranded() const;
    QString configFileName() const;
    QString version() const;
    QString defaultServerFolder() const;
    QString quotaBaseFolder() const;
    qint64 newBigFolderSizeLimit() const;
    UserIDType userIDType() const;
    QString customUserID() const;
    QString userIDHint() const;
    QString wizardUrlPostfix() const;
    QString forceConfigAuthType() const;
    QString enforcedLocale() const;
    // The OAuth2 client identity. Both are settings whose defaults are the
    // desktop client's registered identity; the secret is never logged.
    QString oauthClientId() const;
    QString oauthClientSecret() const;

    // URLs
    QString helpUrl() const;
    QString conflictHelpUrl() const;
    QString updateCheckUrl() const;
    // The provider's registration page ("Sign up with provider") and the
    // server software's installation guide ("Host your own server").
    QString registrationUrl() const;
    QUrl serverInstallationGuideUrl() const;
    // Apart from the destructor, the one virtual method declared here. Redefining another method
    // in a derived theme would have no effect on calls made through a Theme pointer.
    virtual QString wizardUrlHint() const;

    // Switches
    bool doNotUseProxy() const;
    bool enableStaplingOCSP() const;
    bool forbidBadSSL() const;
    bool forceSystemNetworkProxy() const;
    bool singleSyncFolder() const;
    bool wizardHideExternalStorageConfirmationCheckbox() const;
    bool wizardHideFolderSizeLimitCheckbox() const;
    bool wizardSelectiveSyncDefaultNothing() const;
    bool enforceVirtualFilesSyncFolder() const;
    bool linkSharing() const;
    bool userGroupSharing() const;
    bool multiAccount() const;
    bool showVirtualFilesOption() const;

    // Status texts and icons
    QString statusHeaderText(SyncResult::Status status) const;
    QIcon applicationIcon() const;
    QIcon folderDisabledIcon() const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    // Takes a bare name such as state-sync, without folder or extension. It is const but fills the
    // mutable cache. The result is a null icon when neither the desktop theme nor the resources
    // have the name.
    QIcon themeIcon(const QString &name, bool sysTray = false) const;
    // The size and the tray flag do not influence the path, which points into the coloured set.
    // Whether the file exists is not checked.
    QString themeImagePath(const QString &name, int size = -1, bool sysTrayIcon = false) const;

    // Image URLs
    QUrl stateOnlineImageSource() const;
    QUrl stateOfflineImageSource() const;
    QUrl syncStatusOk() const;
    QUrl folderOffline() const;
    QUrl syncStatusError() const;
    QUrl syncStatusRunning() const;
    QUrl syncStatusPause() const;
    QUrl syncStatusWarning() const;
    QUrl statusOnlineImageSource() const;
    QUrl statusDoNotDisturbImageSource() const;
    QUrl statusAwayImageSource() const;
    QUrl statusInvisibleImageSource() const;

    // Tray flavours
    QString systrayIconFlavor(bool mono) const;
    // Looks for the resource folder only; it does not tell whether mono icons are switched on,
    // which systrayUseMonoIcons() does.
    bool monoIconsAvailable() const;
    bool systrayUseMonoIcons() const;
    void setSystrayUseMonoIcons(bool mono);
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;

    // High-density images
    static bool isHidpi(QPaintDevice *dev = nullptr);
    static QString hidpiFileName(const QString &fileName, QPaintDevice *dev = nullptr);
    // Takes a file name relative to the white and black folders, whereas the overload above takes
    // a complete path.
    static QString hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev = nullptr);

    // Colours
    QColor defaultColor() const;
    QColor wizardHeaderTitleColor() const;
    QColor wizardHeaderBackgroundColor() const;
    // The palette is read once, when the icon is made. After a palette change the caller has to
    // create the icon again.
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);
    // Ranges from 0 for white to 1 for black. Q_INVOKABLE makes it callable from QML, where a
    // property could not take the colour argument.
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    // Changes the given string in place and returns nothing.
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    // Takes the background from the Base colour of the application's palette, not from
    // systemPalette().
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    // Not const, because the first read may connect the palette signals.
    bool darkMode();
    QPalette systemPalette();

    // About texts
    QString about() const;
    QString aboutDetails() const;
    QString gitSHA1() const;
    QString versionSwitchOutput() const;

    // Wizard images
    QVariant customMedia(CustomMediaType type);
    QPixmap wizardApplicationLogo() const;
    QPixmap wizardHeaderLogo() const;
    // A plain area in the header background colour, scaled up with the primary screen's logical
    // resolution.
    QPixmap wizardHeaderBanner() const;

    // Run-time state shared by the setup wizard and the settings
    QString overrideServerUrl() const;
    bool forceOverrideServerUrl() const;
    bool isVfsEnabled() const;
    bool startLoginFlowAutomatically() const;

public slots:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);

signals:
    void systrayUseMonoIconsChanged(bool mono);
    // Carries the application's palette. In dark mode that is not what systemPalette() returns, so
    // listeners wanting the effective palette should read the property.
    void systemPaletteChanged(const QPalette &palette);
    void darkModeChanged();
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();

protected:
    // Protected so that a bare Theme cannot be created from outside; derived themes and instance()
    // do the construction.
    Theme();

private:
    void connectToPaletteSignal();
    QUrl imagePathToUrl(const QString &imagePath) const;

    // Null until the first instance() call and not reset afterwards.
    static Theme *_instance;

    // Filled in the constructor and unchanged from then on.
    QPalette _darkPalette;
    // Affects tray icons only; see systrayIconFlavor().
    bool _mono = false;
    // Stays false while no GUI application exists, so that the connection is tried again on the
    // next query.
    bool _paletteSignalsConnected = false;
    // Starts with the brand's build-time server URL, unlike the flags below, which start as false.
    QString _overrideServerUrl;
    bool _forceOverrideServerUrl = false;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
    // Keyed by image name and flavour, joined by a comma. A null entry means that nothing was
    // found so far and does not stop a new search.
    mutable QHash<QString, QIcon> _iconCache;
};

// The brand's own theme: adds the public trial server as the wizard's hint.
class SYNC_EXPORT SkarvelinTheme : public Theme
{
    Q_OBJECT
public:
    SkarvelinTheme();
    QString wizardUrlHint() const override;
};

}
