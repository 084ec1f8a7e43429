#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include "result.h"
#include "syncexport.h"

namespace VYC {

enum class ClearAtType : qint32 {
    Period, // cleared after a number of seconds
    EndOf, // cleared at the end of the current day or week
    Timestamp, // cleared at a fixed moment
};

// When a status message is cleared.
struct SYNC_EXPORT ClearAt
{
    ClearAtType _type = ClearAtType::Period;
    quint64 _timestamp = 0; // seconds since the Unix epoch, for Timestamp
    int _period = 0; // seconds, for Period
    QString _endof; // "day" or "week", for EndOf
};

// What the server shows of a user's presence: the online state and an
// optional message with an icon that may be cleared at some moment. A value
// type, copied freely.
class SYNC_EXPORT UserStatus
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString message MEMBER _message)
    Q_PROPERTY(QString icon MEMBER _icon)
    Q_PROPERTY(OnlineStatus state MEMBER _state)

public:
    enum class OnlineStatus : quint8 {
        Online,
        DoNotDisturb,
        Away,
        Offline,
        Invisible,
    };
    Q_ENUM(OnlineStatus)

    UserStatus();
    UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
        bool messagePredefined, const Optional<ClearAt> &clearAt = {});

    QString id() const { return _id; }
    QString message() const { return _message; }
    QString icon() const { return _icon; }
    OnlineStatus state() const { return _state; }
    bool messagePredefined() const { return _messagePredefined; }
    Optional<ClearAt> clearAt() const { return _clearAt; }

    void setId(const QString &id) { _id = id; }
    void setMessage(const QString &message) { _message = message; }
    void setIcon(const QString &icon) { _icon = icon; }
    void setState(OnlineStatus state) { _state = state; }
    void setMessagePredefined(bool value) { _messagePredefined = value; }
    void setClearAt(const Optional<ClearAt> &clearAt) { _clearAt = clearAt; }

    // The branding's picture of the online state.
    QUrl stateIcon() const;

private:
    QString _id;
    QString _message;
    QString _icon;
    OnlineStatus _state = OnlineStatus::Online;
    bool _messagePredefined = false;
    Optional<ClearAt> _clearAt;
};

// Reads and changes one account's user status on the server. The GUI holds
// it through the account; implementations report through the signals.
class SYNC_EXPORT UserStatusConnector : public QObject
{
    Q_OBJECT
public:
    enum class Error {
        CouldNotFetchUserStatus,
        CouldNotFetchPredefinedUserStatuses,
        UserStatusNotSupported,
        EmojisNotSupported,
        CouldNotSetUserStatus,
        CouldNotClearMessage,
    };
    Q_ENUM(Error)

    explicit UserStatusConnector(QObject *parent = nullptr);
    ~UserStatusConnector() override;

    virtual void fetchUserStatus() = 0;
    virtual void fetchPredefinedStatuses() = 0;
    virtual void setUserStatus(const UserStatus &userStatus) = 0;
    virtual void clearMessage() = 0;
    virtual UserStatus userStatus() const = 0;

signals:
    void userStatusFetched(const VYC::UserStatus &userStatus);
    void predefinedStatusesFetched(const QVector<VYC::UserStatus> &statuses);
    void userStatusSet();
    void serverUserStatusChanged();
    void messageCleared();
    void error(VYC::UserStatusConnector::Error error);
};

// The system clock, replaceable in tests of code that shows or computes dates.
class SYNC_EXPORT DateTimeProvider
{
public:
    virtual ~DateTimeProvider();
    virtual QDateTime currentDateTime() const;
    virtual QDate currentDate() const;
};

}

Q_DECLARE_METATYPE(VYC::UserStatus)
