#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "account.h"
#include "accountapp.h"
#include "connectionvalidator.h"

class QSettings;

namespace VYC {

class AbstractCredentials;
class RemoteWipe;
using AccountAppList = QList<AccountApp *>;

// The GUI's view of one account: its connection state, the result of the
// last connection check, the back-off between checks, the delayed return
// after a maintenance period and the server's navigation apps. Runs the
// periodic checks through ConnectionValidator and reacts to the credentials.
// Shared through AccountStatePtr (AccountManager holds one per account);
// GUI thread only.
class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
    Q_PROPERTY(AccountPtr account MEMBER _account)

public:
    enum State {
        SignedOut,
        Disconnected,
        Connected,
        ServiceUnavailable,
        RedirectDetected,
        MaintenanceMode,
        NetworkError,
        ConfigurationError,
        AskingCredentials,
    };

    explicit AccountState(AccountPtr account);
    ~AccountState() override;

    // Restores what is kept of the state in the account's settings group;
    // saveToSettings writes it there.
    static AccountState *loadFromSettings(AccountPtr account, QSettings &settings);
    void saveToSettings(QSettings &settings) const;

    AccountPtr account() const;
    // Carries out the server's wipe order for this account; the folder
    // manager connects to it.
    RemoteWipe *remoteWipe() const { return _remoteWipe; }

    // Status of the last connection check that was applied, and its texts.
    ConnectionValidator::Status connectionStatus() const;
    QStringList connectionErrors() const;

    State state() const;
    static QString stateString(State state);

    bool isSignedOut() const;
    // The user logged out of the account and has not logged in since: no
    // automatic sign-in, also after a restart, until the user logs in.
    bool isSignedOutByUser() const { return _signedOutByUser; }

    AccountAppList appList() const;
    AccountApp *findApp(const QString &appId) const;

    void signOut();
    void signIn();
    void trySignIn();
    void forceReconnect();
    void triggerQueuedConnectionCheck();
    // A run was told the server is in maintenance: a connected account is
    // checked now instead of at its next tick, whatever a recent ETag
    // request said. Asking again while that check runs does nothing.
    void checkConnectionAtOnce();

    bool isConnected() const;

    // Read from the tray's notification poll; kept here for the account.
    QByteArray notificationsEtagResponseHeader() const;
    void setNotificationsEtagResponseHeader(const QByteArray &value);

    void recordSuccessfulEtagRequest(const QDateTime &time = QDateTime::currentDateTimeUtc());

    // The settings group of this account ("Accounts"/id).
    std::unique_ptr<QSettings> settings();

    void fetchNavigationApps();
    void handleInvalidCredentials();

    // Called as the account is removed: from then on it checks, asks and
    // fetches nothing more, whoever still holds it.
    void endForRemoval();

    bool isDesktopNotificationsAllowed() const;

    int retryCount() const { return _retryCount; }

    // The periodic check, the availability probe, the delay after a
    // maintenance period (base plus a random part below the spread) and the
    // monotonic clock the back-off is measured with. Tests replace them
    // here; values take effect for account states created afterwards
    // (clock: at once).
    struct Timing
    {
        std::chrono::milliseconds checkInterval{ 62000 };
        std::chrono::milliseconds serverAvailabilityInterval{ 62000 };
        std::chrono::milliseconds maintenanceDelayBase{ 60000 };
        std::chrono::milliseconds maintenanceDelaySpread{ 240000 };
        std::function<std::chrono::milliseconds()> clock;
    };
    static void setTiming(const Timing &timing);
    static Timing timing();

public slots:
    virtual void checkConnectivity();

protected:
    virtual void setState(State state);
    // The check under way, if any.
    ConnectionValidator *runningValidator() const { return _connectionValidator; }

signals:
    void stateChanged(VYC::AccountState::State state);
    void isConnectedChanged();
    void hasFetchedNavigationApps();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    // The user logged out or in again: the choice is to be stored.
    void signedOutByUserChanged(VYC::AccountState *state);

public slots:
    void slotConnectionValidatorResult(VYC::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(VYC::AbstractCredentials *creds);
    void slotCredentialsAsked(VYC::AbstractCredentials *creds);
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotOcsError(int statusCode, const QString &message);
    void slotCheckConnection();
    void slotCheckServerAvailibility();
    void slotPushNotificationsReady();
    void slotServerUserStatusChanged();

private:
    qint64 nowMs() const;
    void countFailure();
    void clearAppList();

    AccountPtr _account;
    // Not owned: it outlives this state to report a finished wipe.
    RemoteWipe *_remoteWipe = nullptr;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    ConnectionValidator::Status _lastConnectionValidatorStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    bool _waitingForNewCredentials = false;
    bool _signedOutByUser = false;
    bool _removed = false;
    QDateTime _timeOfLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    // Monotonic milliseconds; -1 while not started.
    qint64 _maintenanceToConnectedTime = -1;
    qint64 _maintenanceToConnectedDelay = 0;
    // Brings the check that ends the wait after such a period.
    QTimer _maintenanceOverTimer;
    AccountAppList _apps;
    bool _isDesktopNotificationsAllowed = true;
    int _retryCount = 0;
    QTimer _checkConnectionTimer;
    qint64 _lastCheckConnectionTime = -1;
    QTimer _checkServerAvailibilityTimer;
};

}

Q_DECLARE_METATYPE(VYC::AccountState *)
Q_DECLARE_METATYPE(VYC::AccountStatePtr)
