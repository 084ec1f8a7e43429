#pragma once

#include <QObject>
#include <QUrl>
#include <QVariantList>
#include <QVector>

#include <memory>

#include "userstatusconnector.h"

namespace VYC {

// The model behind the user-status page: for the account at one row of the
// tray's user list it fetches the status and the server's predefined
// statuses through the account's connector, lets the page edit the online
// status, message, emoji and clear-after time, sends the edit and turns
// connector errors into one user-visible text. Created and destroyed with
// the page, on the GUI thread.
class UserStatusSelectorModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int userIndex READ userIndex WRITE setUserIndex NOTIFY userIndexChanged)
    Q_PROPERTY(QString userStatusMessage READ userStatusMessage WRITE setUserStatusMessage NOTIFY userStatusChanged)
    Q_PROPERTY(QString userStatusEmoji READ userStatusEmoji WRITE setUserStatusEmoji NOTIFY userStatusChanged)
    Q_PROPERTY(VYC::UserStatus::OnlineStatus onlineStatus READ onlineStatus WRITE setOnlineStatus NOTIFY userStatusChanged)
    // Each element holds a UserStatus.
    Q_PROPERTY(QVariantList predefinedStatuses READ predefinedStatusesForQml NOTIFY predefinedStatusesChanged)
    Q_PROPERTY(QVariantList clearStageTypes READ clearStageTypes CONSTANT)
    Q_PROPERTY(QString clearAtDisplayString READ clearAtDisplayString NOTIFY clearAtDisplayStringChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QUrl onlineIcon READ onlineIcon CONSTANT)
    Q_PROPERTY(QUrl awayIcon READ awayIcon CONSTANT)
    Q_PROPERTY(QUrl dndIcon READ dndIcon CONSTANT)
    Q_PROPERTY(QUrl invisibleIcon READ invisibleIcon CONSTANT)

public:
    enum class ClearStageType {
        DontClear,
        HalfHour,
        OneHour,
        FourHour,
        Today,
        Week,
    };
    Q_ENUM(ClearStageType)

    explicit UserStatusSelectorModel(QObject *parent = nullptr);
    // With a connector of its own and a clock, for tests: no account row
    // is looked up until `userIndex` is written.
    UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector, std::unique_ptr<DateTimeProvider> clock,
        QObject *parent = nullptr);
    ~UserStatusSelectorModel() override;

    int userIndex() const { return _userIndex; }
    QString userStatusMessage() const { return _userStatus.message(); }
    void setUserStatusMessage(const QString &message);
    QString userStatusEmoji() const { return _userStatus.icon(); }
    void setUserStatusEmoji(const QString &emoji);
    UserStatus::OnlineStatus onlineStatus() const { return _userStatus.state(); }
    void setOnlineStatus(UserStatus::OnlineStatus status);
    QVector<UserStatus> predefinedStatuses() const { return _predefinedStatuses; }
    QVariantList predefinedStatusesForQml() const;
    QVariantList clearStageTypes() const;
    QString clearAtDisplayString() const;
    QString errorMessage() const { return _errorMessage; }
    QUrl onlineIcon() const;
    QUrl awayIcon() const;
    QUrl dndIcon() const;
    QUrl invisibleIcon() const;

    Q_INVOKABLE QString clearAtReadable(const VYC::UserStatus &status) const;

signals:
    void userIndexChanged();
    void errorMessageChanged();
    void userStatusChanged();
    void clearAtDisplayStringChanged();
    void predefinedStatusesChanged();
    void finished();

public slots:
    void setUserIndex(int userIndex);
    void setUserStatus();
    void clearUserStatus();
    void setClearAt(VYC::UserStatusSelectorModel::ClearStageType clearStageType);
    void setPredefinedStatus(const VYC::UserStatus &predefinedStatus);

private:
    void init();
    void onUserStatusFetched(const UserStatus &userStatus);
    void onPredefinedStatusesFetched(const QVector<UserStatus> &statuses);
    void onError(UserStatusConnector::Error error);
    QString clearAtText(const Optional<ClearAt> &clearAt) const;
    QString timeDifferenceText(qint32 seconds) const;

    int _userIndex = -1;
    std::shared_ptr<UserStatusConnector> _userStatusConnector;
    // Watches the account of the current connector; replaced with it.
    std::unique_ptr<QObject> _accountGuard;
    QVector<UserStatus> _predefinedStatuses;
    UserStatus _userStatus;
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    QString _errorMessage;
    // The user changed the message, emoji or clear-after time on the page
    // and has not sent them yet.
    bool _messageEditedByUser = false;
    const QVector<ClearStageType> _clearStages = { ClearStageType::DontClear, ClearStageType::HalfHour,
        ClearStageType::OneHour, ClearStageType::FourHour, ClearStageType::Today, ClearStageType::Week };
};

} // namespace VYC
