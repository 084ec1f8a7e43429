#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace VYC {

class AccountState;
class JsonApiJob;

// Fetches the logged-in user's id, display name and quota (and, when asked,
// the avatar) for one account, writes them into the Account and keeps them
// fresh while active: 30 s after a success, 5 s after a failure. Owned by
// whoever creates it (the connection check, the settings window); its
// requests are its children. GUI thread only.
class UserInfo : public QObject
{
    Q_OBJECT

public:
    explicit UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage,
        QObject *parent = nullptr);

    qint64 lastQuotaTotalBytes() const { return _lastQuotaTotalBytes; }
    qint64 lastQuotaUsedBytes() const { return _lastQuotaUsedBytes; }

    void setActive(bool active);

    // The refresh after a success, the retry after a failure and the request
    // time-out; tests shorten them here.
    struct Intervals
    {
        std::chrono::milliseconds refresh{ 30000 };
        std::chrono::milliseconds retry{ 5000 };
        std::chrono::milliseconds requestTimeout{ 20000 };
    };
    static void setIntervals(const Intervals &intervals);
    static Intervals intervals();

public slots:
    void slotFetchInfo();

signals:
    void quotaUpdated(qint64 total, qint64 used);
    void fetchedLastInfo(VYC::UserInfo *userInfo);

private slots:
    void slotUpdateLastInfo(const QJsonDocument &json);
    void slotAccountStateChanged();
    void slotRequestFailed();
    void slotAvatarImage(const QImage &img);

private:
    bool canGetInfo() const;

    QPointer<AccountState> _accountState;
    bool _allowDisconnectedAccountState;
    bool _fetchAvatarImage;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    QDateTime _lastInfoReceived;
    bool _active = false;
    QPointer<JsonApiJob> _job;
};

}
