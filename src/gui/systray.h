#pragma once

#include <QMenu>
#include <QPointer>
#include <QQmlNetworkAccessManagerFactory>
#include <QRect>
#include <QSet>
#include <QSharedPointer>
#include <QSystemTrayIcon>

#include "accountstate.h"
#include "activity.h"

class QQmlApplicationEngine;
class QQuickWindow;
class QScreen;

namespace VYC {

// The tray icon and the host of the tray window: its context menu, the QML
// engine it loads the window into, showing, hiding and placing the window
// next to the icon, balloons, and pausing or resuming every folder. One per
// process (instance()), also the QML singleton "Systray". GUI thread only.
class Systray : public QSystemTrayIcon
{
    Q_OBJECT

    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
    Q_PROPERTY(bool syncIsPaused READ syncIsPaused WRITE setSyncIsPaused NOTIFY syncIsPausedChanged)
    Q_PROPERTY(bool isOpen READ isOpen WRITE setIsOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool enableAddAccount READ enableAddAccount CONSTANT)

public:
    enum class TaskBarPosition { Bottom, Left, Top, Right };
    Q_ENUM(TaskBarPosition)
    enum class NotificationPosition { Default, TopLeft, TopRight, BottomLeft, BottomRight };
    Q_ENUM(NotificationPosition)
    enum class WindowPosition { Default, Center };
    Q_ENUM(WindowPosition)
    enum class FileDetailsPage { Activity, Sharing };
    Q_ENUM(FileDetailsPage)

    // Gives the QML engine its network access, with a disk cache.
    class AccessManagerFactory : public QQmlNetworkAccessManagerFactory
    {
    public:
        QNetworkAccessManager *create(QObject *parent) override;
    };

    // Call windows open at once: all stand in the same corner, so more
    // would only hide each other, each ringing and asking the server after
    // its call.
    static constexpr int maxOpenCallDialogs = 3;

    static Systray *instance();
    ~Systray() override;

    // What placing a window needs to know of the desktop, gathered afresh
    // for each placement; the arithmetic below works on these alone.
    struct PlacementInputs
    {
        QRect screen; // geometry of the screen under the cursor
        QRect taskbar; // the taskbar; a null rectangle when unknown
        TaskBarPosition edge = TaskBarPosition::Bottom;
        QPoint trayCenter; // the icon's centre, or the cursor
    };
    static QPoint computeWindowReferencePoint(const PlacementInputs &in);
    static QPoint computeWindowPosition(const PlacementInputs &in, int width, int height);
    static QPoint computeNotificationReferencePoint(PlacementInputs in, int spacing, NotificationPosition position);
    static QPoint computeNotificationPosition(PlacementInputs in, int width, int height, int spacing, NotificationPosition position);
    // Moves the rectangle into the screen, `margin` pixels from the edge it crossed.
    static QRect boundsChecked(const QRect &rect, const QRect &screen, int margin);
    // Where no desktop tells the taskbar's place, the band between the icon
    // and the screen edge stands for it, so the window never covers the icon.
    static QRect taskbarFromIcon(const QRect &screen, const QRect &icon, TaskBarPosition edge);
    // The edge the settings store names for the taskbar (Bottom without one).
    static TaskBarPosition taskbarOrientation();

    // The same for this desktop: the screen under the cursor, the icon's place.
    PlacementInputs placementInputs() const;
    QScreen *currentScreen() const;
    QPoint computeWindowPosition(int width, int height) const;
    QPoint computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const;

    QString windowTitle() const;
    bool useNormalWindow() const;
    bool syncIsPaused() const { return _syncIsPaused; }
    bool isOpen() const { return _isOpen; }
    bool enableAddAccount() const { return true; }
    // Whether any synchronised folder exists: the window offers the entries
    // that act on folders only then.
    Q_INVOKABLE bool hasFolders() const;

    QMenu *contextMenuForTests() const { return _contextMenu; }
    QQuickWindow *trayWindow() const { return _trayWindow.data(); }

    // Raises the open file-details windows; false when there are none.
    bool raiseDialogs();
    // Opens the file-details window of a local file, or raises the one
    // already open for it.
    void createFileDetailsDialog(const QString &localPath);
    // Raises the tracked file-details windows of the path (all of them for
    // an empty path) and forgets closed windows and those of other paths;
    // true when a window was raised.
    bool raiseFileDetailDialogs(const QString &localPath = QString());
    QObject *editFileLocallyLoadingDialog() const { return _editFileLocallyLoadingDialog.data(); }

signals:
    void currentUserChanged();
    void openAccountWizard();
    void openSettings();
    void openHelp();
    void shutdown();
    void showFileDetailsPage(const QString &fileLocalPath, VYC::Systray::FileDetailsPage page);
    // The folder or the account of the file shown in the tray window's
    // drawer is gone: the drawer closes.
    void fileDetailsGone();
    void showFileDetails(VYC::AccountState *accountState, const QString &localPath,
        VYC::Systray::FileDetailsPage fileDetailsPage);
    void showErrorMessageDialog(const QString &error);
    void syncIsPausedChanged();
    void isOpenChanged();

public slots:
    void setTrayEngine(QQmlApplicationEngine *trayEngine);
    void create();
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);
    void showMessage(const QString &title, const QString &message);
    void showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void setToolTip(const QString &tip);
    void forceWindowInit(QQuickWindow *window) const;
    void positionWindowAtTray(QQuickWindow *window) const;
    void positionWindowAtScreenCenter(QQuickWindow *window) const;
    void positionNotificationWindow(QQuickWindow *window) const;
    void showWindow(VYC::Systray::WindowPosition position = WindowPosition::Default);
    void hideWindow();
    void setSyncIsPaused(bool syncIsPaused);
    void setIsOpen(bool isOpen);
    void slotCurrentUserChanged();

    // The separate windows the tray opens, and their end.
    void createEditFileLocallyLoadingDialog(const QString &fileName);
    void destroyEditFileLocallyLoadingDialog();
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);
    void presentShareViewInTray(const QString &localPath);
    // Opens a new resolve-conflicts dialog for these conflicts, each time
    // it is asked; the dialog ends itself through destroyDialog.
    void createResolveConflictsDialog(const VYC::ActivityList &allConflicts);
    void destroyDialog(QQuickWindow *window) const;
    // A chat notification's balloon; the reply target, token and account
    // are not used by it.
    void showParloMessage(const QString &title, const QString &message, const QString &replyTo, const QString &token,
        const VYC::AccountStatePtr &accountState);
    // The incoming-call window of a call notification less than two
    // minutes old, at most once per notification id. The oldest call
    // windows close while more than maxOpenCallDialogs are open.
    void createCallDialog(const VYC::Activity &callNotification, const VYC::AccountStatePtr &accountState);

private slots:
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();
    void setupContextMenu();

private:
    Systray();
    void setPauseOnAllFoldersHelper(bool pause);
    void updatePauseActions();

    bool _isOpen = false;
    bool _syncIsPaused = true;
    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QMenu> _contextMenu;
    QSharedPointer<QQuickWindow> _trayWindow;
    AccessManagerFactory _accessManagerFactory;
    QPointer<QAction> _pauseAction;
    QPointer<QAction> _resumeAction;

    QSet<qint64> _callsAlreadyNotified;
    // The open call windows, the oldest first.
    QList<QPointer<QQuickWindow>> _callDialogs;
    QPointer<QObject> _editFileLocallyLoadingDialog;
    QList<QPointer<QQuickWindow>> _fileDetailDialogs;
    // Lives while the drawer shows a file, bound to its folder and account.
    QPointer<QObject> _fileDetailsInTray;
};

} // namespace VYC
