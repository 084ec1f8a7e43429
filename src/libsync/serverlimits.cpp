#include "serverlimits.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkReply>

#include "networkutil_p.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcServerLimits, "skarvelin.sync.serverlimits", QtInfoMsg)

namespace {
    const char overLimitProperty[] = "brennovaReplyOverLimit";
    const char limitedProperty[] = "brennovaReplyLimit";
    const char compressedProperty[] = "brennovaReplyCompressed";
    constexpr qint64 readAheadBytes = 1024 * 1024;
}

namespace {
    // QNetworkReply::setError is protected: a reply this module aborted is
    // given the reason, so that whoever reads the reply's error sees it.
    struct ReplyErrorAccess : QNetworkReply
    {
        static void set(QNetworkReply *reply, QNetworkReply::NetworkError code, const QString &text)
        {
            (reply->*(&ReplyErrorAccess::setError))(code, text);
        }
    };
}

QString ServerLimits::replyTooLargeText(qint64 maxBytes)
{
    return QCoreApplication::translate("ServerLimits", "The server's reply is larger than %1 and was refused")
        .arg(Utility::octetsToString(maxBytes));
}

QString ServerLimits::replyCompressedText()
{
    return QCoreApplication::translate("ServerLimits", "The server's reply came compressed, which was not asked for, and was refused");
}

QString ServerLimits::replyRefusedText(const QNetworkReply *reply, qint64 maxBytes)
{
    return reply && reply->property(compressedProperty).toBool() ? replyCompressedText() : replyTooLargeText(maxBytes);
}

void ServerLimits::askForUncompressedReply(QNetworkRequest *request)
{
    if (request && !request->hasRawHeader(QByteArrayLiteral("Accept-Encoding")))
        request->setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
}

void ServerLimits::limitReplySize(QNetworkReply *reply, qint64 maxBytes)
{
    if (!reply)
        return;
    const bool connected = reply->property(limitedProperty).isValid();
    if (maxBytes <= 0) {
        // Lifted: the read buffer is the caller's again.
        if (connected)
            reply->setProperty(limitedProperty, qint64(0));
        return;
    }
    reply->setProperty(limitedProperty, maxBytes);
    // Qt reads no further ahead than the buffer holds (give or take one of
    // its blocks of at most 128 KiB): reaching past the limit tells that the
    // body is too large.
    reply->setReadBufferSize(maxBytes + readAheadBytes);

    auto check = [reply](qint64 received) {
        const qint64 limit = reply->property(limitedProperty).toLongLong();
        // A HEAD answer announces the length of a body it does not carry.
        const QVariant length = reply->operation() == QNetworkAccessManager::HeadOperation
            ? QVariant()
            : reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 size = qMax(qMax(received, reply->bytesAvailable()), length.isValid() ? length.toLongLong() : -1);
        // Whatever unpacks it (the network layer, when the request did not
        // ask for a plain reply), a compressed body may grow to any size.
        const QByteArray encoding = reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
        const bool compressed = !encoding.isEmpty() && encoding != "identity";
        if (limit <= 0 || (size <= limit && !compressed) || reply->property(overLimitProperty).toBool() || reply->isFinished())
            return;
        reply->setProperty(overLimitProperty, true);
        reply->setProperty(compressedProperty, compressed);
        if (compressed) {
            qCWarning(lcServerLimits).noquote() << "Reply from" << NetworkUtil::loggableUrl(reply->request().url())
                                                << "comes compressed (" << QString::fromLatin1(encoding.left(32))
                                                << "): refused";
        } else {
            qCWarning(lcServerLimits) << "Reply from" << NetworkUtil::loggableUrl(reply->request().url()) << "is larger than"
                                      << limit << "bytes (" << size << "announced or received ): refused";
        }
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply, limit] {
            ReplyErrorAccess::set(reply, QNetworkReply::UnknownContentError, replyRefusedText(reply, limit));
        });
        reply->abort();
    };
    if (!connected) {
        // Qt starts a request with a body only later (queued), and its
        // network thread misses a buffer size given before: said again once
        // the request is under way, before an answer can arrive.
        auto sayAgain = [reply] {
            const qint64 limit = reply->property(limitedProperty).toLongLong();
            if (limit > 0)
                reply->setReadBufferSize(limit + readAheadBytes);
        };
        QMetaObject::invokeMethod(reply, sayAgain, Qt::QueuedConnection);
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, sayAgain);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [sayAgain, check] {
            sayAgain();
            check(0);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [check] { check(0); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [check](qint64 received, qint64) { check(received); });
    }
    // What arrived before the limit was set counts too.
    check(0);
}

bool ServerLimits::replyOverLimit(const QNetworkReply *reply)
{
    return reply && reply->property(overLimitProperty).toBool();
}

} // namespace VYC
