#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "account.h"
#include "syncexport.h"

class QHttpMultiPart;
class QIODevice;

namespace VYC {

// Base of every request the system sends to the server. Binds one request to
// one account, watches it with an inactivity time-out, follows redirects,
// re-sends failed HTTP/2 requests, lets the credentials retry, builds error
// texts and deletes itself once the subclass handled the result. Lives on
// the GUI thread and never blocks.
class SYNC_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT

public:
    explicit AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    virtual void start();

    AccountPtr account() const { return _account; }

    void setPath(const QString &path);
    QString path() const { return _path; }

    void setReply(QNetworkReply *reply);
    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }

    // Redirects of this job stay on the origin (scheme, host and port) of
    // the URL it asked. WebDAV requests to the account and requests that
    // carry a body device stay there whatever this says.
    void setSameOriginRedirectsOnly(bool sameOriginOnly) { _sameOriginRedirectsOnly = sameOriginOnly; }

    // A reply that ended as a redirect which was not followed carries no
    // answer of its own; for a request that expects one this text says so
    // (and why it was not followed). Empty when the reply is no such
    // redirect.
    QString unfollowedRedirectError() const;

    // Requests that change something on the server follow no redirect: a
    // change made under another name is not the one asked for.
    bool writesOnServer(const QByteArray &verb, const QUrl &url) const;

    QByteArray responseTimestamp();
    QByteArray requestId();

    qint64 timeoutMsec() const { return _timer.interval(); }
    bool timedOut() const { return _timedOut; }

    // Bytes of a reply the job reads into memory, at most (ServerLimits):
    // a larger reply is aborted as soon as it passes them and the job ends
    // with an error saying so. 0: no limit, for a job that writes its reply
    // elsewhere as it arrives and checks it itself (a download).
    void setMaxReplyBytes(qint64 bytes);
    qint64 maxReplyBytes() const { return _maxReplyBytes; }
    bool replyTooLarge() const;

    // What bounds a job's whole run, besides the inactivity time-out that
    // every byte restarts, so that a reply that trickles in ends all the
    // same. Redirects and re-sends count as part of the run.
    enum class RunBound {
        // A reply read into memory (the default: OCS and JSON, status.php,
        // the login flow, metadata, locks, moves ...): the job ends with the
        // time-out when it is not done within its time-out of its start.
        Reply,
        // A folder listing, which grows with the folder: the same, within
        // listingDeadlineFactor times its time-out.
        Listing,
        // A file transfer, which may take any time: it ends with an error
        // when fewer than lowSpeedBytesPerSecond a second, sent and received
        // together, moved over one window of its time-out.
        Transfer,
    };
    static constexpr int listingDeadlineFactor = 4;
    static constexpr qint64 lowSpeedBytesPerSecond = 1024;
    // Set before start.
    void setRunBound(RunBound bound) { _runBound = bound; }
    RunBound runBound() const { return _runBound; }

    // Overrides the deadline of the job's kind: the whole request ends with
    // the time-out when it is not done within msec of start. 0: only the
    // inactivity time-out (and a transfer's low-speed limit).
    void setDeadline(qint64 msec);
    // The deadline the job runs under (0: none).
    qint64 deadlineMsec() const;
    // The job ended because its transfer was too slow.
    bool tooSlow() const { return _tooSlow; }

    // The error text of the finished request.
    virtual QString errorString() const;
    // As errorString, plus the server's message from an XML error body. Reads
    // the reply's remaining data; stores it in *body when given.
    QString errorStringParsingBody(QByteArray *body = nullptr);
    static QString errorStringParsingBodyException(const QByteArray &body);

    // Re-sends the current request; the credentials call it after a retry
    // decision or a token renewal.
    void retry();

    // Seconds; from FERNWOLD_TIMEOUT when the library loads, 0 meaning 300.
    static int httpTimeout;

public slots:
    void setTimeout(qint64 msec);
    void resetTimeout();

signals:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    // Called for every reply the job adopts.
    virtual void newReplyHook(QNetworkReply *) {}
    // Handles a finished reply; true when the job is complete and may go.
    virtual bool finished() = 0;
    virtual void onTimedOut();
    // For a job whose finished() returned false and that completes later
    // without another reply: its deadline no longer runs.
    void stopDeadline() { _deadline.stop(); }

    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody);
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody);

    QNetworkReply *adoptRequest(QNetworkReply *reply);
    void setupConnections(QNetworkReply *reply);

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    QString replyStatusString();

    QByteArray _responseTimestamp;
    bool _timedOut = false;

    const int maxRedirects = 10;

private slots:
    void slotFinished();
    void slotTimeout();
    void slotLowSpeedCheck();

private:
    bool _followRedirects = true;
    bool _sameOriginRedirectsOnly = false;
    // The last request was sent with a device or multipart body.
    bool _requestCarriesContent = false;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    QTimer _deadline;
    bool _deadlineSet = false;
    QElapsedTimer _runClock;
    RunBound _runBound = RunBound::Reply;
    // The low-speed limit of a transfer: bytes moved in the current window,
    // and the progress figures of the current reply they are counted from.
    QTimer _lowSpeed;
    qint64 _movedInWindow = 0;
    qint64 _lastReceived = 0;
    qint64 _lastSent = 0;
    bool _tooSlow = false;
    void countProgress(qint64 received, qint64 sent);
    qint64 _maxReplyBytes;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;
    // A body given as bytes, kept so that re-sends carry it too.
    QByteArray _requestBodyBytes;

    QNetworkReply *resendRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req);
    bool isWebDavRequest(const QUrl &url) const;
    bool mustStayOnOrigin(const QUrl &requestedUrl) const;
    // Why the last redirect was not followed, where that needs saying.
    enum class RedirectRefusal { None, Writes, Loop };
    RedirectRefusal _redirectRefusal = RedirectRefusal::None;
};

// Stops a job's time-out while it lives (for example while the user is asked
// about a certificate) and starts it again afterwards.
class SYNC_EXPORT ReplyTimerPause
{
public:
    explicit ReplyTimerPause(QNetworkReply *reply);
    ~ReplyTimerPause();

private:
    QPointer<QTimer> _timer;
    QPointer<QTimer> _deadline;
    QPointer<QTimer> _lowSpeed;
};

// The server's message from an XML error body, for error texts.
SYNC_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);
SYNC_EXPORT QString extractException(const QByteArray &errorResponse);
// The base error followed by " (message)" when the body carries one.
SYNC_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);
// The reply's error text, rewritten to name status, verb and URL when it
// carries the HTTP reason phrase.
SYNC_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);

}
