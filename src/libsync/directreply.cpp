#include "directreply.h"

#include <QNetworkProxy>
#include <QSslSocket>

#include "networkutil_p.h"

namespace VYC {

DirectReply::DirectReply(const QNetworkRequest &request, QNetworkAccessManager::Operation operation,
    Fallback fallback, QObject *parent)
    : QNetworkReply(parent)
    , _fallback(std::move(fallback))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool DirectReply::canSendDirectly(const QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return false;
    if (!url.userInfo().isEmpty() || request.attribute(QNetworkRequest::SynchronousRequestAttribute).toBool())
        return false;
    if (url.scheme() == QLatin1String("https") && !QSslSocket::supportsSsl())
        return false;

    return NetworkUtil::proxyFor(manager, url).type() == QNetworkProxy::NoProxy;
}

DirectReply::~DirectReply()
{
    // Before our children go: the regular reply may still use one of them
    // (an upload's body device).
    delete _fallbackReply.data();
}

void DirectReply::abort()
{
    if (_fallbackReply) {
        _fallbackReply->abort();
        return;
    }
    abortDirect();
    if (!isFinished())
        finishWithError(OperationCanceledError, tr("Operation canceled"));
}

void DirectReply::ignoreSslErrors()
{
    if (_fallbackReply)
        _fallbackReply->ignoreSslErrors();
}

void DirectReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    if (_fallbackReply)
        _fallbackReply->ignoreSslErrors(errors);
}

void DirectReply::sslConfigurationImplementation(QSslConfiguration &configuration) const
{
    configuration = _fallbackReply ? _fallbackReply->sslConfiguration() : directSslConfiguration();
}

void DirectReply::fallBack()
{
    QNetworkReply *reply = _fallback();
    _fallbackReply = reply;
    // Ours alone: the access manager deletes the replies it finds among its
    // children (recursively) when it goes, and we delete this one with us.
    reply->setParent(nullptr);
    // Whoever pauses our timer while the user looks at a certificate
    // finds it on the reply that asks.
    reply->setProperty("timer", property("timer"));
    // The access manager listens to the reply it handed out, not to this
    // one; whoever answers our sslErrors() reaches the real one through
    // ignoreSslErrors() and sslConfiguration().
    connect(reply, &QNetworkReply::encrypted, this, &QNetworkReply::encrypted);
    connect(reply, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
    forwardFallback(reply);
}

void DirectReply::copyMetaData(QNetworkReply *reply)
{
    const auto attributes = { QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute,
        QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::Http2WasUsedAttribute,
        QNetworkRequest::ConnectionEncryptedAttribute };
    for (auto attribute : attributes) {
        const QVariant value = reply->attribute(attribute);
        if (value.isValid())
            setAttribute(attribute, value);
    }
    for (const auto &pair : reply->rawHeaderPairs())
        setRawHeader(pair.first, pair.second);
}

void DirectReply::applyHead(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    QByteArray cookies;
    for (const auto &header : headers) {
        // Repeated headers join as Qt joins them.
        const bool isCookie = header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
        const QByteArray before = rawHeader(header.first);
        setRawHeader(header.first, before.isEmpty() ? header.second : before + (isCookie ? "\n" : ", ") + header.second);
        if (isCookie)
            cookies += (cookies.isEmpty() ? "" : "\n") + header.second;
    }
    if (status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308) {
        const QByteArray location = rawHeader("Location");
        if (!location.isEmpty())
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
    }
    if (!cookies.isEmpty())
        emit cookiesReceived(cookies, url());
}

void DirectReply::finishWithError(NetworkError code, const QString &text)
{
    if (isFinished())
        return;
    setError(code, text);
    emit errorOccurred(code);
    finish();
}

void DirectReply::finish()
{
    if (isFinished())
        return;
    setFinished(true);
    if (bytesAvailable() > 0)
        emit readyRead();
    emit readChannelFinished();
    emit finished();
}

}
