/*
 * Issues tokens bound to a user and a path, and redeems them when a matching POST arrives.
 * issueToken() stores the binding, and handle() looks it up, compares both parts and erases it on
 * success. A mutex guards the shared table.
 */
#include "editlocallyapi.h"

#include <QMutexLocker>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

namespace VYC {

namespace {

    // Gives stored paths one form, since handle() compares them exactly: "a/b.txt" is kept as
    // "/a/b.txt".
    QString withLeadingSlash(const QString &path)
    {
        return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    }

    QString freshToken()
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        QString token;
        token.reserve(128);
        for (int i = 0; i < 128; ++i)
            token += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]);
        return token;
    }

} // namespace

QString EditLocallyApi::issueToken(const QString &user, const QString &path, const QString &token)
{
    const QString issued = token.isEmpty() ? freshToken() : token;
    QMutexLocker locker(&_mutex);
    // Issuing a token that is still open rebinds it to the new user and path.
    _tokens.insert(issued, { user, withLeadingSlash(path) });
    return issued;
}

int EditLocallyApi::openTokenCount() const
{
    QMutexLocker locker(&_mutex);
    return _tokens.size();
}

bool EditLocallyApi::handles(const QString &endpoint)
{
    return endpoint.startsWith(QLatin1String("apps/files/api/v1/openlocaleditor/"));
}

EditLocallyApi::Answer EditLocallyApi::handle(const QString &user, const QByteArray &method, const QString &endpoint,
    const QByteArray &query)
{
    static const QString prefix = QStringLiteral("apps/files/api/v1/openlocaleditor/");
    Answer a;
    if (!endpoint.startsWith(prefix))
        return a;
    a.handled = true;
    const QString token = endpoint.mid(prefix.size());
    if (method != "POST" || token.isEmpty() || token.contains(QLatin1Char('/'))) {
        a.ocsStatus = 405;
        a.message = QStringLiteral("Only POST with a token");
        return a;
    }
    // The path comes percent-encoded, "/" included; the server reads it
    // decoded once.
    const QString path = QUrlQuery(QString::fromUtf8(query)).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    // Held from lookup to erase, so two simultaneous requests can't both redeem one token.
    QMutexLocker locker(&_mutex);
    const auto it = _tokens.constFind(token);
    // An unknown token, another user and another path get the same answer, and a mismatch leaves
    // the token open.
    if (it == _tokens.constEnd() || it->user != user || it->path != path) {
        a.ocsStatus = 404;
        a.message = QStringLiteral("Token not found");
        return a;
    }
    _tokens.erase(it);
    return a;
}

} // namespace VYC
