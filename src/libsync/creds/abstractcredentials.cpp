/*
 * Base behaviour for credential types: a one-time link to the account, removal that just forgets
 * secrets, no retry, and the shared keychain key format.
 */
#include "creds/abstractcredentials.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "asserts.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCredentials, "skarvelin.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    ENFORCE(!_account, "should only setAccount once");
    _account = account;
}

void AbstractCredentials::removeFromKeychain()
{
    forgetSensitiveData();
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *)
{
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId)
{
    QString u(url);
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return QString();
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return QString();
    }

    // With or without a trailing slash, a URL gives the same key, so stored entries are still
    // found.
    if (!u.endsWith(QLatin1Char('/')))
        u.append(QLatin1Char('/'));

    QString key = QCoreApplication::applicationName() + QLatin1Char('_') + user + QLatin1Char(':') + u;
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

}
