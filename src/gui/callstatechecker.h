#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "accountstate.h"

namespace VYC {

class JsonApiJob;

// Watches an incoming call for the call window: polls the call's
// participants until the user has joined it elsewhere, nobody is left in
// it, or a minute has passed, and then tells the window to stop ringing.
// Created by the call window's QML; GUI thread only.
class CallStateChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(VYC::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY checkingChanged)

public:
    explicit CallStateChecker(QObject *parent = nullptr);

    QString token() const { return _token; }
    AccountState *accountState() const { return _accountState.data(); }
    bool checking() const { return _isChecking; }

    // Tests shorten the 5 s between checks and the 60 s limit.
    static void setIntervalsForTests(int checkMs, int limitMs);

signals:
    void tokenChanged();
    void accountStateChanged();
    void checkingChanged();
    void stopNotifying();

public slots:
    void setToken(const QString &token);
    void setAccountState(VYC::AccountState *accountState);
    void setChecking(bool checking);

private slots:
    void slotStatusCheckTimerElapsed();
    void slotNotificationTimerElapsed();
    void slotCallStateReceived(const QJsonDocument &json, int statusCode);
    void reset();

private:
    void startCallStateCheck();
    bool isAccountServerVersion22OrLater() const;
    // The token as logs show it: a short hash, never the token itself.
    QString tokenForLog() const;

    QPointer<AccountState> _accountState;
    QString _token;
    QTimer _statusCheckTimer;
    QTimer _notificationTimer;
    QPointer<JsonApiJob> _stateCheckJob;
    bool _isChecking = false;
};

} // namespace VYC
