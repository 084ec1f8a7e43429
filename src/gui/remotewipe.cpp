/*
 * Asks the server whether an account must be wiped and acts on the answer. The account's
 * appPasswordRetrieved signal starts the check; checkJobSlot then either removes the account and
 * emits authorized, or takes the invalid-credentials path. The folders are wiped outside this
 * class, and the result comes back through notifyServerSuccessJob, which posts the success notice.
 * _appPassword, _accountRemoved and _wipedState carry what is needed from the first request to the
 * second, so the steps depend on that order.
 */
#include "remotewipe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <utility>

#include "accountmanager.h"
#include "accountstate.h"
#include "serverlimits.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcRemoteWipe, "skarvelin.gui.remotewipe", QtInfoMsg)

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _networkManager(new QNetworkAccessManager(this))
{
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this,
        [this](AccountState *) { _accountRemoved = true; });
    // The folder manager's wipe and its report are wired where the folder
    // manager is created.
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
    connect(_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors);
}

// Both endpoints take the same form-encoded request, so the setup is shared here. The caller gets
// a running reply and has to connect to finished and release it; the two reply slots do that with
// deleteLater.
QNetworkReply *RemoteWipe::post(const QString &path)
{
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setUrl(Utility::concatUrlPath(_account->url(), path));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    ServerLimits::askForUncompressedReply(&request);
    QUrlQuery arguments(QStringLiteral("token=%1").arg(_appPassword));
    const QByteArray body = arguments.query(QUrl::FullyEncoded).toLatin1();
    QNetworkReply *reply = _networkManager->post(request, body);
    ServerLimits::limitReplySize(reply, ServerLimits::maxJsonReplyBytes);
    return reply;
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &appPassword)
{
    AccountState *state = AccountManager::instance()->account(_account->displayName()).data();
    if (appPassword.isEmpty()) {
        // Nothing to check with: the credentials are asked for at once.
        if (state)
            state->handleInvalidCredentials();
        return;
    }

    // Kept beyond this request, because the success notice sends the same token after the account
    // has gone.
    _appPassword = appPassword;
    auto *reply = post(QStringLiteral("/index.php/core/wipe/check"));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { checkJobSlot(reply); });
}

namespace {
// Reads a wipe endpoint's answer; false (and one warning) when the request
// failed or the body is not JSON.
bool readReply(QNetworkReply *reply, const char *endpoint, QJsonObject *object)
{
    QJsonParseError jsonParseError;
    // Parsed before the error is looked at, because a failed request can still carry a JSON object
    // whose "error" text is preferred for the warning. A body that is not an object leaves an
    // empty one, so later lookups find nothing.
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &jsonParseError);
    *object = document.object();
    if (reply->error() == QNetworkReply::NoError && jsonParseError.error == QJsonParseError::NoError)
        return true;

    const QString errorFromJson = object->value(QStringLiteral("error")).toString();
    if (!errorFromJson.isEmpty()) {
        qCWarning(lcRemoteWipe) << QStringLiteral("Error returned from the server: <em>%1</em>")
                                       .arg(Utility::escape(errorFromJson));
    } else if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcRemoteWipe) << QStringLiteral("There was an error accessing the '%1' endpoint: <br><em>%2</em>")
                                       .arg(QLatin1String(endpoint), Utility::escape(reply->errorString()));
    } else {
        qCWarning(lcRemoteWipe) << QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
                                       .arg(jsonParseError.errorString());
    }
    return false;
}
} // namespace

void RemoteWipe::checkJobSlot(QNetworkReply *reply)
{
    reply->deleteLater();
    QJsonObject json;
    bool wipe = false;
    // Only a JSON boolean true counts: "true" as a string, 1, a missing key and a failed request
    // all leave wipe false.
    if (readReply(reply, "token", &json))
        wipe = json.value(QStringLiteral("wipe")) == QJsonValue(true);

    // Looked up only now, since the account can be removed while the request is under way.
    const AccountStatePtr state = AccountManager::instance()->account(_account->displayName());
    if (!state) {
        qCWarning(lcRemoteWipe) << "Remote wipe answer for an account that is no longer configured:"
                                << _account->url().toDisplayString();
        return;
    }

    if (wipe) {
        _account->setRemoteWipeRequested_HACK();
        // The local shared pointer keeps the state alive across this call, so it can still be
        // stored and passed to authorized.
        AccountManager::instance()->deleteAccount(state.data());
        AccountManager::instance()->save();
        // The state stays alive until the folder manager's wipe has reported.
        _wipedState = state;
        emit authorized(state.data());
    } else {
        state->handleInvalidCredentials();
    }
}

void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    const bool ours = accountState && _account == accountState->account();
    // For the wiped state the kept reference moves into a local: the member is cleared even if no
    // notice is sent, while accountState stays valid until this function returns.
    const AccountStatePtr keep = ours && accountState == _wipedState.data() ? std::exchange(_wipedState, {}) : AccountStatePtr();
    if (!_accountRemoved || !dataWiped || !ours)
        return;
    auto *reply = post(QStringLiteral("/index.php/core/wipe/success"));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { notifyServerSuccessJobSlot(reply); });
}

void RemoteWipe::notifyServerSuccessJobSlot(QNetworkReply *reply)
{
    reply->deleteLater();
    QJsonObject json;
    // Read only for the warning it logs on failure; nothing is retried.
    readReply(reply, "success", &json);
}

} // namespace VYC
