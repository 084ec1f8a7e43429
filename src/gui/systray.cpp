/*
 * Keeps the tray icon with its menu and balloons, and opens, places and closes the QML windows
 * that hang on it. setTrayEngine() has to come before create(), which builds the main window from
 * that engine; without an engine the functions that open QML windows return early. Menu entries,
 * account signals and QML act on the folders through FolderMan, and the paused flag is worked out
 * again from the folders' own state. Windows that show an account or a folder are bound to it
 * through AccountLifetime, so they end with it. Placement runs in two steps: placementInputs()
 * gathers screen, icon and taskbar, and static functions turn those numbers into a position.
 */
#include "systray.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QNetworkDiskCache>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

#include "accessmanager.h"
#include "accountlifetime.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "networkutil_p.h"
#include "platform/desktopshell.h"
#include "platform/registry.h"
#include "pictures/decoderpool.h"
#include "serverlimits.h"
#include "theme.h"
#include "trayqml.h"
#include "utility.h"
#include "tray/activitylistmodel.h"
#include "tray/notificationhandler.h"
#include "tray/svgimageprovider.h"
#include "tray/usermodel.h"

namespace VYC {

// The category starts at info level, so the qCDebug lines below, the placement figures among them,
// stay silent until a logging rule enables them.
Q_LOGGING_CATEGORY(lcSystray, "skarvelin.gui.systray", QtInfoMsg)

namespace {
// Gap between the taskbar and the tray window, and the window's margin to
// the screen edge.
constexpr int taskbarGap = 4;
// Ten seconds, passed on as a hint: the platform may show a balloon for longer or shorter than
// this.
constexpr int balloonMs = 10000;
} // namespace

namespace {
    // The tray window's own network access. The window's engine loads no
    // picture from a server: every one reaches it through the tray's image
    // provider, which asks as the right account and decodes the picture in
    // a process of its own. A server picture the engine itself decoded
    // would be parsed on a thread the engine waits for as it ends, with no
    // bound on what that costs. So the engine's own requests to the network
    // are refused, each with one log line.
    class TrayWindowAccessManager : public AccessManager
    {
    public:
        using AccessManager::AccessManager;

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
        {
            const QString scheme = request.url().scheme();
            // These schemes are answered without a server, so they go on to the shared access
            // manager. QUrl gives the scheme in lower case, hence the plain comparison. Anything
            // else falls through to the refusal, which still returns a real reply object, because
            // the engine waits on one and reads the failure from it.
            if (scheme == QLatin1String("qrc") || scheme == QLatin1String("file") || scheme == QLatin1String("data"))
                return AccessManager::createRequest(op, request, outgoingData);
            qCWarning(lcSystray) << "The tray window does not load" << NetworkUtil::loggableUrl(request.url())
                                 << "itself: a picture from a server comes through the image provider";
            // A scheme no one serves: the reply ends at once with an error.
            return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl(QStringLiteral("refused:"))), nullptr);
        }
    };

    // Qt hands balloons to the desktop's notification daemon when a status
    // notifier host is on the session bus as the icon is made (the check
    // Qt itself makes, once); otherwise it draws them itself, as plain text.
    bool popUpsGoToTheNotificationDaemon()
    {
        // A static local, so the bus is asked once and the answer holds for the whole process. A
        // notifier host that comes or goes later does not change it, which matches an icon that
        // was set up once.
        static const bool onTheBus = [] {
            auto bus = QDBusConnection::sessionBus();
            // The order matters: interface() is null on a bus that is not connected, so both are
            // checked before the service is asked for.
            if (!bus.isConnected() || !bus.interface()
                || !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
                return false;
            QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
            // If the watcher does not answer, the property is an invalid variant, which reads as
            // false, and balloons are then treated as plain text drawn by Qt.
            return watcher.property("IsStatusNotifierHostRegistered").toBool();
        }();
        return onTheBus;
    }
}

// Called by the QML engine, possibly from a thread other than the GUI's, so it touches no member
// of the tray. The manager belongs to the parent the engine passes and the cache belongs to the
// manager, so nothing here has to be freed by hand.
QNetworkAccessManager *Systray::AccessManagerFactory::create(QObject *parent)
{
    auto *manager = new TrayWindowAccessManager(parent);
    auto *cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
    return manager;
}

// The first call builds the icon and its menu, so the QApplication must exist by then.
Systray *Systray::instance()
{
    // Lives until the process ends: the QML engine and queued signals may
    // still reach it during shut-down.
    static auto *tray = new Systray;
    return tray;
}

Systray::Systray()
    : QSystemTrayIcon(nullptr)
{
    // Asked as the icon is made, as Qt does.
    popUpsGoToTheNotificationDaemon();
    setupContextMenu();
    auto *manager = AccountManager::instance();
    connect(manager, &AccountManager::accountAdded, this, &Systray::setupContextMenu);
    connect(manager, &AccountManager::accountRemoved, this, &Systray::setupContextMenu);
    // Connected after the menu's rebuild, and direct connections run in the order they were made:
    // the menu is already the one for an existing account when the window opens. The lambda drops
    // the signal's argument, which is no window position.
    connect(manager, &AccountManager::accountAdded, this, [this] { showWindow(); });
    // A failed lock of a file is told in the window's error box, for the
    // accounts there are and those still to come.
    const auto showLockErrors = [this](AccountState *state) {
        // The unique connection keeps one error box per failure if the same account is announced
        // twice. It works because the receiver is a member function; Qt cannot recognise a
        // repeated lambda.
        if (state && state->account())
            connect(state->account().data(), &Account::lockFileError, this, &Systray::showErrorMessageDialog,
                Qt::UniqueConnection);
    };
    for (const auto &state : manager->accounts())
        showLockErrors(state.data());
    connect(manager, &AccountManager::accountAdded, this, showLockErrors);
    connect(UserModel::instance(), &UserModel::currentUserChanged, this, &Systray::slotCurrentUserChanged);
    connect(UserModel::instance(), &UserModel::addAccount, this, &Systray::openAccountWizard);
}

// Also called by setTrayEngine(), because the current user may have been chosen before there was
// an engine to tell. Without a user the property is set to null, so that the window does not keep
// the list of the previous one. The app list is rebuilt in either case, with or without an engine.
void Systray::slotCurrentUserChanged()
{
    // The current user's activity list is the window's "activityModel".
    if (_trayEngine) {
        User *user = UserModel::instance()->currentUser();
        _trayEngine->rootContext()->setContextProperty(QStringLiteral("activityModel"),
            user ? user->getActivityModel() : nullptr);
    }
    UserAppsModel::instance()->buildAppList();
}

Systray::~Systray()
{
    // The menu has no parent, and setContextMenu() does not take ownership of it, so it is deleted
    // here.
    delete _contextMenu.data();
}

QString Systray::windowTitle() const
{
    return Theme::instance()->appNameGUI();
}

// Asked afresh at each use, so a changed setting counts from the next time a window is placed.
// Without a system tray there is no icon to sit beside; the positioning functions then leave the
// window where the window manager puts it.
bool Systray::useNormalWindow() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    return ConfigFile().showMainDialogAsNormalWindow();
}

// Everything the QML relies on is registered here, before create() loads the first component. The
// engine takes ownership of the image providers but not of the access manager factory, which is a
// member of the tray and has to outlive the engine's use of it. The factory must be in place
// before the engine makes its first network manager, or that one would not refuse server requests.
void Systray::setTrayEngine(QQmlApplicationEngine *trayEngine)
{
    _trayEngine = trayEngine;
    if (!_trayEngine)
        return;
    initTrayQmlResources();
    _trayEngine->setNetworkAccessManagerFactory(&_accessManagerFactory);
    _trayEngine->addImportPath(QStringLiteral("qrc:/qml/theme"));
    _trayEngine->addImageProvider(QStringLiteral("avatars"), new ImageProvider);
    _trayEngine->addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
    _trayEngine->addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
    // Sets "activityModel" now, so the name already exists when create() evaluates the window's
    // bindings.
    slotCurrentUserChanged();
}

void Systray::create()
{
    if (_trayEngine) {
        // The window asks for its pictures as soon as an account is there:
        // their decoder server starts meanwhile.
        Pictures::prepareDecoding();
        QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/Window.qml")));
        if (component.isError()) {
            qCWarning(lcSystray) << component.errorString();
        } else {
            // Whatever the component creates belongs to the caller. An object that is not a window
            // is deleted, and _trayWindow becomes null; showWindow() and hideWindow() then return
            // without doing anything.
            QObject *object = component.create();
            auto *window = qobject_cast<QQuickWindow *>(object);
            if (!window)
                delete object;
            _trayWindow.reset(window);
        }
    }
    // Does nothing on a first run, when no window is open. If create() runs again while the old
    // window was open, this clears _isOpen, which would otherwise make showWindow() return at once
    // for the new window.
    hideWindow();
    emit activated(QSystemTrayIcon::Unknown);

    // The account menu reads the flag. From here on it follows the folders,
    // also those the wizard adds later in the run, so that it always
    // agrees with the icon's menu: paused unless a folder syncs.
    const auto updateSyncIsPaused = [this] {
        // Starts as paused, so having no folders, or no folder manager yet, counts as paused. With
        // three folders of which two are paused, the third one turns the result to false and ends
        // the loop.
        bool paused = true;
        if (auto *folderMan = FolderMan::instance()) {
            for (Folder *folder : folderMan->map()) {
                if (!folder->syncPaused()) {
                    paused = false;
                    break;
                }
            }
        }
        // No signal without a change, so a folder that joins others in the same state does not
        // make the QML bindings run again.
        if (paused == _syncIsPaused)
            return;
        _syncIsPaused = paused;
        emit syncIsPausedChanged();
    };
    const auto followFolders = [this, updateSyncIsPaused] {
        if (auto *folderMan = FolderMan::instance()) {
            for (Folder *folder : folderMan->map()) {
                // This runs after each change of the folder list, for folders already followed
                // too. A lambda cannot be connected as unique, so the old connection is dropped
                // first; otherwise each pass would add one more call per signal. It drops every
                // connection of this signal to the tray, so another one made elsewhere in the
                // class would be lost here.
                disconnect(folder, &Folder::syncPausedChanged, this, nullptr);
                connect(folder, &Folder::syncPausedChanged, this, updateSyncIsPaused);
            }
        }
        updateSyncIsPaused();
    };
    if (auto *folderMan = FolderMan::instance()) {
        // For the same reason: a second create() replaces the connection rather than doubling it.
        disconnect(folderMan, &FolderMan::folderListChanged, this, nullptr);
        connect(folderMan, &FolderMan::folderListChanged, this, followFolders);
    }
    // The signal tells later changes only, so the folders that already exist are picked up here,
    // and the flag gets its first value.
    followFolders();
}

void Systray::setupContextMenu()
{
    // A rebuild can be set off from one of the old menu's own actions, for instance when adding an
    // account leads to accountAdded. Deleting the menu on the spot would pull it away while it is
    // still running the action, so it goes once the event loop is reached again.
    if (_contextMenu)
        _contextMenu->deleteLater();
    _contextMenu = new QMenu;
    setContextMenu(_contextMenu);

    // The first entry depends on whether there is an account, which is why the constructor
    // connects this function to accounts being added and removed.
    if (AccountManager::instance()->accounts().isEmpty())
        _contextMenu->addAction(tr("Add account"), this, &Systray::openAccountWizard);
    else
        _contextMenu->addAction(tr("Open main dialog"), this, [this] { showWindow(); });

    // Both entries are always created; updatePauseActions() decides just before the menu opens
    // which of them can be seen. The pointers are renewed with each rebuild, since the actions
    // belong to the menu.
    _pauseAction = _contextMenu->addAction(tr("Pause sync"), this, &Systray::slotPauseAllFolders);
    _resumeAction = _contextMenu->addAction(tr("Resume sync"), this, &Systray::slotUnpauseAllFolders);
    _contextMenu->addAction(tr("Settings"), this, &Systray::openSettings);
    _contextMenu->addAction(tr("Help"), this, &Systray::openHelp);
    _contextMenu->addAction(tr("Exit %1").arg(Theme::instance()->appNameGUI()), this, &Systray::shutdown);
    connect(_contextMenu, &QMenu::aboutToShow, this, &Systray::updatePauseActions);
}

bool Systray::hasFolders() const
{
    auto *folderMan = FolderMan::instance();
    return folderMan && !folderMan->map().isEmpty();
}

void Systray::updatePauseActions()
{
    // The two flags are independent, and the conditional expression in the loop picks which one to
    // set. With three folders, one of them paused, both become true and the menu offers "Pause
    // sync for all" next to "Resume sync for all". With a single folder exactly one entry shows,
    // and without folders neither does.
    bool anyRunning = false;
    bool anyPaused = false;
    int folders = 0;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            ++folders;
            (folder->syncPaused() ? anyPaused : anyRunning) = true;
        }
    }
    if (_pauseAction) {
        _pauseAction->setVisible(anyRunning);
        _pauseAction->setEnabled(anyRunning);
        _pauseAction->setText(folders > 1 ? tr("Pause sync for all") : tr("Pause sync"));
    }
    if (_resumeAction) {
        _resumeAction->setVisible(anyPaused);
        _resumeAction->setEnabled(anyPaused);
        _resumeAction->setText(folders > 1 ? tr("Resume sync for all") : tr("Resume sync"));
    }
}

void Systray::slotUnpauseAllFolders()
{
    setPauseOnAllFoldersHelper(false);
}

void Systray::slotPauseAllFolders()
{
    setPauseOnAllFoldersHelper(true);
}

void Systray::setPauseOnAllFoldersHelper(bool pause)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    // Folders hand out plain pointers to their account state while the manager holds shared ones,
    // so the plain pointers are collected for the comparison. A folder whose account the manager
    // does not list is left as it is.
    QList<AccountState *> accounts;
    for (const auto &state : AccountManager::instance()->accounts())
        accounts.append(state.data());
    for (Folder *folder : folderMan->map()) {
        if (!accounts.contains(folder->accountState()))
            continue;
        // The flag is set before the run is ended, so whatever reacts to the end of the run finds
        // the folder paused already. Resuming just clears the flag; no run is started from here.
        folder->setSyncPaused(pause);
        if (pause)
            folder->slotTerminateSync();
    }
}

// Announces the wanted state first and then passes it to the folders. Once create() has run, the
// folders' syncPausedChanged signals lead to a new calculation of the flag, so the folders have
// the last word on it.
void Systray::setSyncIsPaused(bool syncIsPaused)
{
    _syncIsPaused = syncIsPaused;
    emit syncIsPausedChanged();
    setPauseOnAllFoldersHelper(syncIsPaused);
}

// Records and announces the state but does not show or hide anything; showWindow() and
// hideWindow() call it once they have acted on the window.
void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    emit isOpenChanged();
}

namespace {

    // At start-up the icon may not sit in the tray yet: a balloon shown
    // then points at the corner of the screen. It waits a little for the
    // icon's place (as long as a tray takes to embed it), then shows anyway.
    constexpr int placeWaitStepMs = 100;
    // Fifty steps of 100 ms: a balloon is held back for about five seconds at most.
    constexpr int placeWaitSteps = 50;

    // Before the tray embeds it, the icon's window already has a size and
    // reports its own place as a top-level window that was never moved: the
    // screen's origin. Only a place elsewhere is the tray's.
    bool iconIsPlaced(const QRect &geometry)
    {
        // A geometry of 22 by 22 at (0, 0) counts as not placed, the same size at (1890, 1050) as
        // placed. An icon that really sits at the origin costs its balloons the full wait, after
        // which they are shown all the same.
        return !geometry.isEmpty() && geometry.topLeft() != QPoint(0, 0);
    }

    // Tries again through a timer rather than blocking, counting its attempts in step. Title and
    // text are copied into the lambda, since the caller's strings are gone by the time it runs.
    void showMessageWhenPlaced(QPointer<Systray> tray, const QString &title, const QString &message,
        QSystemTrayIcon::MessageIcon icon, int millisecondsTimeoutHint, int step)
    {
        if (!tray)
            return;
        // A hidden icon will not be placed by waiting, so the wait applies to a visible one only.
        if (!iconIsPlaced(tray->geometry()) && tray->isVisible() && step < placeWaitSteps) {
            // The tray is the timer's context object, so a pending attempt is dropped if the tray
            // is destroyed; the check at the top covers a null pointer passed in.
            QTimer::singleShot(placeWaitStepMs, tray, [=] {
                showMessageWhenPlaced(tray, title, message, icon, millisecondsTimeoutHint, step + 1);
            });
            return;
        }
        // The qualified name is needed because Systray's own showMessage() overloads hide the one
        // of the base class, and they lead back to this function.
        tray->QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
    }

} // namespace

// The other overload, the update message and the chat message all end here, so escaping happens in
// one place. Callers pass the raw text: text escaped beforehand would be escaped twice, and the
// user would see the escape sequences.
void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    // Titles and bodies carry chat messages, file and account names from
    // the server, and notification daemons render markup and links in
    // them: escaped, they are shown as the text they are.
    if (popUpsGoToTheNotificationDaemon())
        showMessageWhenPlaced(this, Utility::escape(title), Utility::escape(message), icon, balloonMs, 0);
    else
        showMessageWhenPlaced(this, title, message, icon, balloonMs, 0);
}

void Systray::showMessage(const QString &title, const QString &message)
{
    showMessage(title, message, QSystemTrayIcon::Information);
}

void Systray::showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    Q_UNUSED(webUrl);
    showMessage(title, message, QSystemTrayIcon::Information);
}

void Systray::setToolTip(const QString &tip)
{
    // Both values go into a single arg() call, which replaces the markers in one pass. With two
    // chained calls, a file name in the tip that contains "%1" or "%2" could be taken for a marker
    // itself.
    QSystemTrayIcon::setToolTip(tr("%1: %2").arg(Theme::instance()->appNameGUI(), tip));
}

void Systray::forceWindowInit(QQuickWindow *window) const
{
    if (!window)
        return;
    // Showing makes the platform create the native window, and hiding at once keeps it off the
    // screen until it is wanted.
    window->show();
    window->hide();
}

bool Systray::raiseDialogs()
{
    // The empty default path matches any window, so each visible details window in the list comes
    // to the front. The result tells whether there was one.
    return raiseFileDetailDialogs();
}

// ---- windows opened by the tray --------------------------------------------

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    // There is one loading dialog at a time: while it is open, a request for another file is
    // ignored.
    if (_editFileLocallyLoadingDialog || !_trayEngine)
        return;
    qCDebug(lcSystray) << "Opening a file local editing dialog...";
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/EditFileLocallyLoadingDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    _editFileLocallyLoadingDialog = component.createWithInitialProperties({ { QStringLiteral("fileName"), fileName } });
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editFileLocallyLoadingDialog)
        return;
    qCDebug(lcSystray) << "Closing a file local editing dialog...";
    _editFileLocallyLoadingDialog->deleteLater();
    // deleteLater() leaves the object alive until the event loop runs. Clearing the pointer now
    // lets a new dialog be created in the meantime, which the check in
    // createEditFileLocallyLoadingDialog() would otherwise prevent.
    _editFileLocallyLoadingDialog.clear();
}

// Tidies the list and raises in the same pass. Entries of windows already destroyed are dropped,
// hidden windows are destroyed, and those showing localPath are raised and kept. What is left was
// raised, so the result answers whether the caller can do without a new window. With visible
// windows for A and B, a call for A raises A, takes B off the list and returns true; a call for C
// empties the list and returns false.
bool Systray::raiseFileDetailDialogs(const QString &localPath)
{
    if (_fileDetailDialogs.isEmpty())
        return false;
    auto it = _fileDetailDialogs.begin();
    while (it != _fileDetailDialogs.end()) {
        QQuickWindow *window = it->data();
        if (!window) {
            it = _fileDetailDialogs.erase(it);
            continue;
        }
        if (!window->isVisible()) {
            destroyDialog(window);
            it = _fileDetailDialogs.erase(it);
            continue;
        }
        if (localPath.isEmpty() || window->property("localPath").toString() == localPath) {
            window->show();
            window->raise();
            window->requestActivate();
            ++it;
            continue;
        }
        // Another path's window stays open but is no longer ours to raise.
        it = _fileDetailDialogs.erase(it);
    }
    return !_fileDetailDialogs.isEmpty();
}

void Systray::createFileDetailsDialog(const QString &localPath)
{
    if (raiseFileDetailDialogs(localPath)) {
        qCDebug(lcSystray) << "Reopening an existing file details dialog for " << localPath;
        return;
    }
    qCDebug(lcSystray) << "Opening new file details dialog for " << localPath;
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "as no tray engine was available";
        return;
    }
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "no responsible folder found";
        return;
    }
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The account state stays the account manager's, whatever QML does
    // with the window.
    QQmlEngine::setObjectOwnership(folder->accountState(), QQmlEngine::CppOwnership);
    // Handed over at creation rather than set afterwards, so the window's bindings see the account
    // and the path from their first evaluation.
    const QVariantMap properties {
        { QStringLiteral("accountState"), QVariant::fromValue(folder->accountState()) },
        { QStringLiteral("localPath"), localPath },
    };
    QObject *object = component.createWithInitialProperties(properties);
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCWarning(lcSystray) << "File details dialog window resulted in creation of object that was not a window!";
        return;
    }
    // The window of a file ends with the folder and the account it shows.
    AccountLifetime::bind(window, folder);
    AccountLifetime::bind(window, folder->accountState());
    _fileDetailDialogs.append(window);
    window->show();
    window->raise();
    window->requestActivate();
}

void Systray::createShareDialog(const QString &localPath)
{
    // The window has to exist before the signal goes out, or nobody would be there to turn to the
    // page. The path in the signal tells the windows which of them is meant.
    createFileDetailsDialog(localPath);
    emit showFileDetailsPage(localPath, FileDetailsPage::Sharing);
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    createFileDetailsDialog(localPath);
    emit showFileDetailsPage(localPath, FileDetailsPage::Activity);
}

void Systray::presentShareViewInTray(const QString &localPath)
{
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details view in tray for" << localPath << "no responsible folder found";
        return;
    }
    qCDebug(lcSystray) << "Opening file details view in tray for " << localPath;
    QQmlEngine::setObjectOwnership(folder->accountState(), QQmlEngine::CppOwnership);
    // As the file-details window does, the drawer ends with the folder and
    // the account it shows.
    delete _fileDetailsInTray.data();
    // This object shows nothing; it is the context of the two watches below. Each call replaces
    // it, so the watches belong to the view opened last and not to a folder shown earlier.
    _fileDetailsInTray = new QObject(this);
    const auto gone = [this] { emit fileDetailsGone(); };
    AccountLifetime::whenGone(_fileDetailsInTray.data(), folder, gone);
    AccountLifetime::whenGone(_fileDetailsInTray.data(), folder->accountState(), gone);
    emit showFileDetails(folder->accountState(), localPath, FileDetailsPage::Sharing);
}

void Systray::showParloMessage(const QString &title, const QString &message, const QString &replyTo,
    const QString &token, const AccountStatePtr &accountState)
{
    // A balloon offers no way to answer, so the data needed for a reply is not used.
    Q_UNUSED(replyTo);
    Q_UNUSED(token);
    Q_UNUSED(accountState);
    qCInfo(lcSystray) << "Chat notification balloon:" << title;
    showMessage(title, message, QSystemTrayIcon::Information);
}

void Systray::createCallDialog(const Activity &callNotification, const AccountStatePtr &accountState)
{
    qCDebug(lcSystray) << "Starting a new call dialog for notification with id: " << callNotification._id
                       << "with text: " << callNotification._subject;
    // The same notification can arrive repeatedly, and a call should ring once. The id is noted
    // further down only after the window was created, so a failed attempt does not keep a later
    // one from trying again.
    if (!_trayEngine || _callsAlreadyNotified.contains(callNotification._id))
        return;
    // Only a call that may still ring: the notification list also brings
    // calls long over.
    const bool recent = callNotification._dateTime.isValid()
        && callNotification._dateTime.secsTo(QDateTime::currentDateTimeUtc()) < ServerNotificationHandler::callMaxAgeSecs;
    // The age is measured against the current time in UTC. A call dated slightly in the future, as
    // when two clocks differ, has a negative age and counts as recent.
    if (callNotification._objectType != QLatin1String("call") || !recent || !accountState)
        return;

    const ParloNotificationData &chat = callNotification._parloNotificationData;
    // The keys are the names under which the dialog's QML finds the values, so renaming one here
    // means renaming it there.
    const QVariantMap parloData { { QStringLiteral("conversationToken"), chat._conversationToken },
        { QStringLiteral("messageId"), chat._messageId }, { QStringLiteral("messageSent"), chat._messageSent },
        // Asked for as the account the call came to.
        { QStringLiteral("userAvatar"),
            chat._userAvatar.isEmpty() || !accountState->account()
                ? chat._userAvatar
                : TrayImageProvider::asAccount(accountState->account()->id(), chat._userAvatar) } };
    QVariantList links;
    for (const ActivityLink &link : callNotification._links) {
        links.append(QVariantMap { { QStringLiteral("imageSource"), link._imageSource },
            { QStringLiteral("imageSourceHovered"), link._imageSourceHovered }, { QStringLiteral("label"), link._label },
            { QStringLiteral("link"), link._link }, { QStringLiteral("primary"), link._primary },
            { QStringLiteral("verb"), link._verb } });
    }
    // The account state belongs to the account manager, never to QML.
    QQmlEngine::setObjectOwnership(accountState.data(), QQmlEngine::CppOwnership);
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The window places and shows itself once created.
    QObject *dialog = component.createWithInitialProperties({
        { QStringLiteral("accountState"), QVariant::fromValue(accountState.data()) },
        { QStringLiteral("parloNotificationData"), parloData },
        { QStringLiteral("links"), links },
        { QStringLiteral("subject"), callNotification._subject },
        { QStringLiteral("link"), callNotification._link.toString() },
    });
    if (!dialog) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    AccountLifetime::bind(dialog, accountState.data());
    _callsAlreadyNotified.insert(callNotification._id);

    // The newest calls ring; the oldest windows end as a declined call's
    // does, which stops their ringing and their questions to the server.
    _callDialogs.append(qobject_cast<QQuickWindow *>(dialog));
    // An object that was not a window came in as null from the cast. Nulls go before the counting,
    // or they would use up places and could be taken for the oldest window.
    _callDialogs.removeAll(nullptr);
    // New windows are appended, so the first entry is the oldest. With a limit of three, a fourth
    // call closes the first one's window.
    while (_callDialogs.size() > maxOpenCallDialogs) {
        QQuickWindow *oldest = _callDialogs.takeFirst();
        qCInfo(lcSystray) << "Closing the call window of an older call:" << maxOpenCallDialogs << "newer ones are open";
        // The call by name returns false if the window has no such method; the window is then
        // destroyed directly, so it goes either way.
        if (!QMetaObject::invokeMethod(oldest, "closeNotification"))
            destroyDialog(oldest);
    }
}

void Systray::createResolveConflictsDialog(const ActivityList &allConflicts)
{
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open the resolve-conflicts dialog as no tray engine was available";
        return;
    }
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/ResolveConflictsDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    QObject *object = component.createWithInitialProperties({ { QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts) } });
    if (!object) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The dialog is kept in no list here, so the application becomes its parent and deletes it at
    // the latest when it ends itself.
    object->setParent(QCoreApplication::instance());
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        delete object;
        return;
    }
    // The conflicts lie in the folders of their accounts.
    for (const Activity &conflict : allConflicts) {
        // One dialog can list conflicts of several accounts and folders. It is bound to each one
        // found, so it ends as soon as one of them goes instead of showing entries that no longer
        // belong to anything.
        if (const auto accountState = AccountManager::instance()->account(conflict._accountName))
            AccountLifetime::bind(window, accountState.data());
        if (auto *folderMan = FolderMan::instance())
            AccountLifetime::bind(window, folderMan->folder(conflict._folderAlias));
    }
    window->show();
    window->raise();
    window->requestActivate();
}

void Systray::destroyDialog(QQuickWindow *window) const
{
    if (!window)
        return;
    // destroy() gives up the native window at once, so it leaves the screen immediately. The
    // object itself goes later, because the request may come from a handler of that same window.
    window->destroy();
    window->deleteLater();
}

void Systray::showWindow(WindowPosition position)
{
    // Leaves a window that is already open where it is: it is neither moved nor raised again.
    if (_isOpen || !_trayWindow)
        return;
    if (position == WindowPosition::Center) {
        positionWindowAtScreenCenter(_trayWindow.data());
    } else if (!useNormalWindow()) {
        // The screen is set first, since the position on the next line is worked out for that same
        // screen, the one under the cursor.
        _trayWindow->setScreen(currentScreen());
        _trayWindow->setPosition(computeWindowPosition(_trayWindow->width(), _trayWindow->height()));
    }
    _trayWindow->show();
    _trayWindow->raise();
    _trayWindow->requestActivate();
    setIsOpen(true);
    // The list is refreshed on opening, so the window does not start with what it showed when it
    // was last closed.
    UserModel::instance()->fetchCurrentActivityModel();
}

void Systray::hideWindow()
{
    if (!_isOpen || !_trayWindow)
        return;
    _trayWindow->hide();
    setIsOpen(false);
}

// ---- placement -------------------------------------------------------------

Systray::TaskBarPosition Systray::taskbarOrientation()
{
    // StuckRects3 is tried first and StuckRects2 after it. With neither key, or with a number the
    // switch does not name, the taskbar is taken to be at the bottom.
    QString key = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        key = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return TaskBarPosition::Bottom;
    switch (Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings")).toInt()) {
    case 0:
        return TaskBarPosition::Left;
    case 1:
        return TaskBarPosition::Top;
    case 2:
        return TaskBarPosition::Right;
    default:
        return TaskBarPosition::Bottom;
    }
}

QScreen *Systray::currentScreen() const
{
    // The cursor can lie on no screen, for instance in a gap between two of different size; the
    // primary screen then stands in.
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

Systray::PlacementInputs Systray::placementInputs() const
{
    PlacementInputs in;
    QScreen *screen = currentScreen();
    in.screen = screen ? screen->geometry() : QRect();
    const QRect iconGeometry = geometry();
    // Without a valid icon geometry the cursor is the best hint, as it is usually near the icon
    // that was just clicked.
    in.trayCenter = iconGeometry.isValid() ? iconGeometry.center() : QCursor::pos(screen);
    in.taskbar = Utility::getTaskbarDimensions();
    if (screen && screen->devicePixelRatio() != 1.0) {
        const qreal ratio = screen->devicePixelRatio();
        // Turns device pixels into the logical ones the windows are placed in: at a ratio of 1.5,
        // a bar of 2880 by 60 becomes 1920 by 40. The position stays unscaled, which is enough
        // because the calculations below use only the bar's width and height.
        in.taskbar.setSize(QSize(static_cast<int>(in.taskbar.width() / ratio), static_cast<int>(in.taskbar.height() / ratio)));
    }
    in.edge = taskbarOrientation();
    // Used when no taskbar size was reported. The icon must lie on the chosen screen, since the
    // distance from an icon on another screen to this one's edge would say nothing about a bar. It
    // follows the scaling because icon and screen are in logical pixels already.
    if (in.taskbar.isNull() && iconGeometry.isValid() && in.screen.contains(iconGeometry.center()))
        in.taskbar = taskbarFromIcon(in.screen, iconGeometry, in.edge);
    return in;
}

// Takes the bar to reach from the screen's edge to the icon's far side. QRect's right() and
// bottom() are the last pixels inside, hence the + 1: on a screen 1080 high, bottom() is 1079, and
// an icon with its top at 1050 gives a bar of 1079 - 1050 + 1 = 30 pixels.
QRect Systray::taskbarFromIcon(const QRect &screen, const QRect &icon, TaskBarPosition edge)
{
    switch (edge) {
    case TaskBarPosition::Bottom:
        return QRect(screen.left(), icon.top(), screen.width(), screen.bottom() - icon.top() + 1);
    case TaskBarPosition::Left:
        return QRect(screen.left(), screen.top(), icon.right() - screen.left() + 1, screen.height());
    case TaskBarPosition::Top:
        return QRect(screen.left(), screen.top(), screen.width(), icon.bottom() - screen.top() + 1);
    case TaskBarPosition::Right:
        return QRect(icon.left(), screen.top(), screen.right() - icon.left() + 1, screen.height());
    }
    Q_UNREACHABLE();
}

// Moves the rectangle back onto the screen without resizing it, correcting one side per axis. On a
// screen whose right() is 1919, a rectangle from 1700 to 2100 with margin 4 is shifted by 1919 - 4
// - 2100 = -185 and then ends at 1915. The margin applies only when something is moved: a
// rectangle inside the screen stays put even if it touches the edge.
QRect Systray::boundsChecked(const QRect &rect, const QRect &screen, int margin)
{
    int dx = 0;
    int dy = 0;
    if (rect.left() < screen.left())
        dx = screen.left() - rect.left() + margin;
    else if (rect.right() > screen.right())
        dx = screen.right() - margin - rect.right();
    if (rect.top() < screen.top())
        dy = screen.top() - rect.top() + margin;
    else if (rect.bottom() > screen.bottom())
        dy = screen.bottom() - margin - rect.bottom();
    return rect.translated(dx, dy);
}

// The point beside the taskbar that the window is attached to, level with the icon. For a bottom
// bar of 40 pixels on a screen 1080 high, y is 1079 - 40 - 4 = 1035.
QPoint Systray::computeWindowReferencePoint(const PlacementInputs &in)
{
    qCDebug(lcSystray) << "taskbarScreenEdge:" << in.edge << "screenRect:" << in.screen << "taskbarRect:" << in.taskbar
                       << "trayIconCenter:" << in.trayCenter;
    switch (in.edge) {
    case TaskBarPosition::Bottom:
        return { in.trayCenter.x(), in.screen.bottom() - in.taskbar.height() - taskbarGap };
    case TaskBarPosition::Left:
        return { in.screen.left() + in.taskbar.width() + taskbarGap, in.trayCenter.y() };
    case TaskBarPosition::Top:
        return { in.trayCenter.x(), in.screen.top() + in.taskbar.height() + taskbarGap };
    case TaskBarPosition::Right:
        return { in.screen.right() - in.taskbar.width() - taskbarGap, in.trayCenter.y() };
    }
    Q_UNREACHABLE();
}

// Centres the window on the icon for a bar at the top or bottom, and lines up its top with the
// icon for a bar at the side. Example with a 1920 by 1080 screen, a 40 pixel bar at the bottom and
// the icon at x 1800: a 400 by 500 window starts at (1600, 535), would reach x 2000, and is moved
// left by 85 to (1515, 535).
QPoint Systray::computeWindowPosition(const PlacementInputs &in, int width, int height)
{
    const QPoint r = computeWindowReferencePoint(in);
    QPoint topLeft;
    switch (in.edge) {
    case TaskBarPosition::Bottom:
        topLeft = { r.x() - width / 2, r.y() - height };
        break;
    case TaskBarPosition::Left:
        topLeft = r;
        break;
    case TaskBarPosition::Top:
        topLeft = { r.x() - width / 2, r.y() };
        break;
    case TaskBarPosition::Right:
        topLeft = { r.x() - width, r.y() };
        break;
    }
    // Both corners inclusive: the rectangle reaches topLeft + (width, height).
    const QRect candidate(topLeft, topLeft + QPoint(width, height));
    const QRect adjusted = boundsChecked(candidate, in.screen, taskbarGap);
    qCDebug(lcSystray) << "windowRect (reference)" << candidate << "windowRect (adjusted)" << adjusted << "referencePoint" << r;
    return adjusted.topLeft();
}

namespace {
// The fixed corners a notification may ask for instead of the icon's place.
void applyNotificationPosition(Systray::PlacementInputs &in, Systray::NotificationPosition position)
{
    using P = Systray::NotificationPosition;
    using E = Systray::TaskBarPosition;
    const int w = in.screen.width();
    const int h = in.screen.height();
    switch (position) {
    // Keeps the measured edge, icon and taskbar. The other cases replace all three.
    case P::Default:
        return;
    case P::TopLeft:
        in.edge = E::Top;
        in.trayCenter = { 0, 0 };
        break;
    case P::TopRight:
        in.edge = E::Top;
        in.trayCenter = { w, 0 };
        break;
    case P::BottomLeft:
        in.edge = E::Bottom;
        in.trayCenter = { 0, h };
        break;
    case P::BottomRight:
        in.edge = E::Bottom;
        in.trayCenter = { w, h };
        break;
    }
    // A strip 32 pixels high stands in for the measured bar. These positions use the top or bottom
    // edge, for which only the height counts.
    in.taskbar = QRect(0, 0, w, 32);
}
} // namespace

// Gives the corner of the notification that lies nearest to a corner of the screen. The icon's
// place serves only to choose the half of the screen. With a 1920 by 1080 screen, a 40 pixel bar
// at the bottom, spacing 20 and the icon at x 1800, the point is (1919 - 20, 1079 - 20 - 40) =
// (1899, 1019).
QPoint Systray::computeNotificationReferencePoint(PlacementInputs in, int spacing, NotificationPosition position)
{
    applyNotificationPosition(in, position);
    const QPoint center = in.screen.center();
    const bool left = in.trayCenter.x() < center.x();
    const bool top = in.trayCenter.y() < center.y();
    const int s = spacing;
    const QRect &S = in.screen;
    const QRect &T = in.taskbar;
    QPoint r;
    switch (in.edge) {
    case TaskBarPosition::Bottom:
        r = { left ? S.left() + s : S.right() - s, S.bottom() - s - T.height() };
        break;
    case TaskBarPosition::Left:
        r = { S.left() + s + T.width(), top ? S.top() + s : S.bottom() - s };
        break;
    case TaskBarPosition::Top:
        r = { left ? S.left() + s : S.right() - s, S.top() + s + T.height() };
        break;
    case TaskBarPosition::Right:
        r = { S.right() - s - T.width(), top ? S.top() + s : S.bottom() - s };
        break;
    }
    qCDebug(lcSystray) << "taskbarScreenEdge:" << in.edge << "screenRect:" << S << "taskbarRect:" << T
                       << "trayIconCenter:" << in.trayCenter << "referencePoint" << r;
    return r;
}

QPoint Systray::computeNotificationPosition(PlacementInputs in, int width, int height, int spacing, NotificationPosition position)
{
    const QPoint r = computeNotificationReferencePoint(in, spacing, position);
    // The reference point function changed its own copy of the inputs. The same change is made
    // here, so that edge and halves agree with the point it returned.
    applyNotificationPosition(in, position);
    const QPoint center = in.screen.center();
    const bool left = in.trayCenter.x() < center.x();
    const bool top = in.trayCenter.y() < center.y();
    QPoint p;
    // Steps back from the reference corner to the top left one, by the width on the right half and
    // by the height on the lower half. From the point (1899, 1019), a notification of 300 by 100
    // starts at (1599, 919).
    switch (in.edge) {
    case TaskBarPosition::Bottom:
        p = left ? QPoint(r.x(), r.y() - height) : QPoint(r.x() - width, r.y() - height);
        break;
    case TaskBarPosition::Left:
        p = top ? r : QPoint(r.x(), r.y() - height);
        break;
    case TaskBarPosition::Top:
        p = left ? r : QPoint(r.x() - width, r.y());
        break;
    case TaskBarPosition::Right:
        p = top ? QPoint(r.x() - width, r.y()) : QPoint(r.x() - width, r.y() - height);
        break;
    }
    const QRect candidate(p, p + QPoint(width, height));
    const QRect adjusted = boundsChecked(candidate, in.screen, spacing);
    qCDebug(lcSystray) << "windowRect (reference)" << candidate << "windowRect (adjusted)" << adjusted;
    return adjusted.topLeft();
}

QPoint Systray::computeWindowPosition(int width, int height) const
{
    return computeWindowPosition(placementInputs(), width, height);
}

QPoint Systray::computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const
{
    return computeNotificationPosition(placementInputs(), width, height, spacing, position);
}

void Systray::positionWindowAtTray(QQuickWindow *window) const
{
    // In normal window mode the window manager or the user decides the place, so nothing is moved.
    if (!window || useNormalWindow())
        return;
    window->setScreen(currentScreen());
    window->setPosition(computeWindowPosition(window->width(), window->height()));
}

void Systray::positionWindowAtScreenCenter(QQuickWindow *window) const
{
    if (!window || useNormalWindow())
        return;
    QScreen *screen = currentScreen();
    window->setScreen(screen);
    const QPoint center = screen->virtualGeometry().center();
    const QRect geometry = window->geometry();
    window->setPosition(center.x() - geometry.width() / 2, center.y() - geometry.height() / 2);
}

void Systray::positionNotificationWindow(QQuickWindow *window) const
{
    if (!window || useNormalWindow())
        return;
    window->setScreen(currentScreen());
    // With a known icon place the notification goes beside the taskbar, 20 pixels from the edges.
    if (geometry().isValid()) {
        window->setPosition(computeNotificationPosition(window->width(), window->height(), 20, NotificationPosition::Default));
    } else if (qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP")
        && qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"))) {
        // Here the icon's place is unknown, so the top right corner is asked for. The spacing of 0
        // leaves just the assumed 32 pixel strip above: on a 1920 by 1080 screen, a window 300
        // wide starts at (1619, 32). The variable may list several names, which is why it is
        // searched rather than compared.
        window->setPosition(computeNotificationPosition(window->width(), window->height(), 0, NotificationPosition::TopRight));
    } else {
        positionWindowAtScreenCenter(window);
    }
}

} // namespace VYC
