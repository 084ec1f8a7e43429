#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkReply;

namespace VYC {

class Account;

// The client side of the server's Login Flow v2 for one account: opens a
// login flow, sends the user to its page in the browser (or puts the link on
// the clipboard) and polls until the server hands out the server address,
// the login name and an app password. After an https start, a poll endpoint,
// login page or server address on plain http stops the flow for good. Owned by
// Flow2AuthWidget, which replaces it for every new start; GUI thread.
class Flow2Auth : public QObject
{
    Q_OBJECT
public:
    enum Result {
        NotSupported,
        LoggedIn,
        Error
    };
    Q_ENUM(Result)

    enum PollStatus {
        PollCountdown = 1,
        PollNow,
        FetchToken,
        LinkCopied
    };
    Q_ENUM(PollStatus)

    Flow2Auth(Account *account, QObject *parent);
    ~Flow2Auth() override;

    // For a new login of an existing account: a poll reply naming another
    // scheme, host or port is refused and the account keeps its address.
    // A new account takes the address the server names.
    void setKeepServer(bool keepServer);

    void start();
    void copyLinkToClipboard();
    QUrl authorisationLink() const;

    // The step of the countdown to the next poll, a second (one step per
    // second of the settings' poll interval). Tests shorten it; it applies
    // to flows made afterwards.
    static void setCountdownStep(std::chrono::milliseconds step);

public slots:
    void slotPollNow();

signals:
    // Receivers connect queued to the full form.
    void result(VYC::Flow2Auth::Result result, const QString &errorString = QString(), const QString &user = QString(),
        const QString &appPassword = QString());
    void statusChanged(VYC::Flow2Auth::PollStatus status, int secondsLeft);

private slots:
    void slotPollTimerTimeout();

private:
    // The user name the login page is opened with.
    QString loginNameToSuggest() const;

    enum FetchAction {
        OpenBrowser = 1,
        CopyLinkToClipboard
    };

    void fetchNewToken(FetchAction action);
    void onStartReply(QNetworkReply *reply, FetchAction action);
    void sendPollRequest();
    void onPollReply(QNetworkReply *reply);

    // Not owned: a removed account may go while its login window is
    // still open; a flow without its account sends nothing and stores
    // nothing.
    QPointer<Account> _account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    qint64 _secondsLeft = 0;
    qint64 _pollIntervalSeconds = 0;
    bool _busy = false;
    bool _tokenReady = false;
    bool _httpsRequired = false;
    bool _keepServer = false;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::Flow2Auth::Result)
Q_DECLARE_METATYPE(VYC::Flow2Auth::PollStatus)
