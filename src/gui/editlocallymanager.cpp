/*
 * Turns an edit-locally link into a running job and holds that job until it ends. The link is
 * split into user id, path and token, and the job is registered under its token before it starts;
 * its error and finished signals take it out again. The hash thus does two things: it keeps the
 * job alive, and it turns away a second link whose token is still in use.
 */
#include "editlocallymanager.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrlQuery>

#include "editlocallyjob.h"

Q_LOGGING_CATEGORY(lcEditLocallyManager, "skarvelin.gui.editlocallymanager", QtInfoMsg)

namespace VYC {

EditLocallyManager *EditLocallyManager::instance()
{
    static auto *manager = new EditLocallyManager;
    return manager;
}

EditLocallyManager::EditLocallyInputData EditLocallyManager::parseEditLocallyUrl(const QUrl &url)
{
    // The path "/anna/Docs/a.txt" gives user id "anna" and relative path "Docs/a.txt". Empty parts
    // are skipped, so doubled slashes leave no trace. With fewer than two parts the result has
    // three empty fields.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: " << parts.join(QLatin1Char('/'));
        return {};
    }

    EditLocallyInputData data;
    data.userId = parts.first();
    data.relPath = parts.mid(1).join(QLatin1Char('/'));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("token")))
        data.token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    else
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: missing token";
    return data;
}

QString EditLocallyManager::withoutToken(const QString &text)
{
    static const QRegularExpression token(QStringLiteral("([?&]token=)([^&#\\s'\"|]*)"));
    QString result;
    int last = 0;
    auto it = token.globalMatch(text);
    // Only the second group, the value, is replaced: "?token=abc&x=1" becomes "?token=[3
    // characters]&x=1". The text between two values is copied from where the previous one ended.
    while (it.hasNext()) {
        const auto match = it.next();
        result += text.midRef(last, match.capturedStart(2) - last);
        result += QStringLiteral("[%1 characters]").arg(match.capturedLength(2));
        last = match.capturedEnd(2);
    }
    result += text.midRef(last);
    return result;
}

void EditLocallyManager::editLocally(const QUrl &url)
{
    const auto data = parseEditLocallyUrl(url);
    createJob(data.userId, data.relPath, data.token);
}

void EditLocallyManager::createJob(const QString &userId, const QString &relPath, const QString &token)
{
    if (_jobs.contains(token)) {
        qCInfo(lcEditLocallyManager) << "An edit-locally request with this token runs already; ignoring the link";
        return;
    }

    const QSharedPointer<EditLocallyJob> job(new EditLocallyJob(userId, relPath, token), &QObject::deleteLater);
    _jobs.insert(token, job);
    // deleteLater as the pointer's deleter: a job dropped from inside its
    // own signal goes once control is back in the event loop.
    auto *raw = job.data();
    // The lambdas capture the raw pointer, since a shared one held by the job's own connection
    // would keep the job alive for good.
    connect(raw, &EditLocallyJob::error, this, [this, token, raw] { removeJob(token, raw); });
    connect(raw, &EditLocallyJob::finished, this, [this, token, raw] { removeJob(token, raw); });
    job->startSetup();
}

void EditLocallyManager::removeJob(const QString &token, const EditLocallyJob *job)
{
    // A failed open reports its error after finished: by then the token may
    // belong to a newer job, which stays.
    const auto it = _jobs.constFind(token);
    if (it != _jobs.constEnd() && it->data() == job)
        _jobs.erase(it);
}

} // namespace VYC
