#include "accountmanager.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSslCertificate>
#include <QStandardPaths>

#include "asserts.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/abstractcredentials.h"
#include "creds/credentialsfactory.h"
#include "proxyauthhandler.h"
#include "settingswriter.h"
#include "ssldialogerrorhandler.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountManager, "skarvelin.gui.account.manager", QtInfoMsg)

namespace {
const QString accountsC() { return QStringLiteral("Accounts"); }
const QString versionC() { return QStringLiteral("version"); }
const QString urlC() { return QStringLiteral("url"); }
const QString authTypeC() { return QStringLiteral("authType"); }
const QString userC() { return QStringLiteral("user"); }
const QString davUserC() { return QStringLiteral("dav_user"); }
const QString displayNameC() { return QStringLiteral("displayName"); }
const QString serverVersionC() { return QStringLiteral("serverVersion"); }
const QString skipE2eeC() { return QStringLiteral("skipE2eeMetadataChecksumValidation"); }
const QString generalC() { return QStringLiteral("General"); }
const QString caCertsC() { return QStringLiteral("CaCertificates"); }
const QString httpUserC() { return QStringLiteral("http_user"); }
const QString httpOAuthC() { return QStringLiteral("http_oauth"); }

constexpr int maxAccountsVersion = 2;
constexpr int maxAccountVersion = 1;

// The configuration file a legacy client left on this machine: the first of
// the places it may lie in that exists and can be read; empty when there is
// none.
QString findLegacyConfigFile(const QString &settingsFile, bool logMisses)
{
    const QString settingsPath = QFileInfo(settingsFile).absoluteFilePath();
    const QString settingsDir = settingsPath.left(settingsPath.lastIndexOf(QLatin1Char('/')));
    const QString appDataLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString legacyCfgName = QStringLiteral("/Fernwold/fernwold.cfg");
    const QStringList candidates = {
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + legacyCfgName,
        appDataLocation.left(appDataLocation.lastIndexOf(QLatin1Char('/'))) + legacyCfgName,
        settingsDir + QStringLiteral("/fernwold.cfg"),
        settingsDir.left(settingsDir.lastIndexOf(QLatin1Char('/'))) + legacyCfgName,
    };
    for (const auto &configFile : candidates) {
        const QFileInfo info(configFile);
        if (info.exists() && info.isReadable())
            return configFile;
        if (logMisses)
            qCInfo(lcAccountManager) << "Migrate: could not read old config " << configFile;
    }
    return QString();
}
} // namespace

AccountManager *AccountManager::instance()
{
    static AccountManager *instance = new AccountManager;
    return instance;
}

AccountManager::AccountManager()
{
    qRegisterMetaType<VYC::Account *>("VYC::Account *");
}

AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    QStringList skipSettingsKeys;
    tooNewSettingsGroups(&skipSettingsKeys, &skipSettingsKeys);

    const auto settings = ConfigFile::settingsWithGroup(accountsC());
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return AccountsRestoreFailure;
    }

    if (skipSettingsKeys.contains(settings->group())) {
        qCWarning(lcAccountManager) << "Accounts structure is too new, ignoring";
        return AccountsRestoreSuccessWithSkipped;
    }

    if (settings->childGroups().isEmpty() && !settings->contains(versionC()) && alsoRestoreLegacySettings) {
        // Without a legacy client's file, or its keys in this file, there is
        // nothing to import and nothing to report: a fresh configuration is
        // one of this client with no accounts yet.
        const bool legacyKeysHere = !ConfigFile::settingsWithGroup(Theme::instance()->appName())->childKeys().isEmpty();
        if (legacyKeysHere || !findLegacyConfigFile(settings->fileName(), false).isEmpty()) {
            restoreFromLegacySettings();
            return AccountsRestoreSuccessFromLegacyVersion;
        }
        qCInfo(lcAccountManager) << "No legacy client configuration to import";
    }

    auto result = AccountsRestoreSuccess;
    const auto childGroups = settings->childGroups();
    for (const auto &accountId : childGroups) {
        settings->beginGroup(accountId);
        if (skipSettingsKeys.contains(settings->group())) {
            qCInfo(lcAccountManager) << "Account" << accountId << "is too new, ignoring";
            _additionalBlockedAccountIds.insert(accountId);
            result = AccountsRestoreSuccessWithSkipped;
        } else if (const auto acc = loadAccountHelper(*settings)) {
            acc->_id = accountId;
            auto *accState = AccountState::loadFromSettings(acc, *settings);
            auto *jar = qobject_cast<CookieJar *>(acc->_am->cookieJar());
            ASSERT(jar);
            if (jar)
                jar->restore(acc->cookieJarPath());
            addAccountState(accState);
        }
        settings->endGroup();
    }
    return result;
}

void AccountManager::tooNewSettingsGroups(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    const auto settings = ConfigFile::settingsWithGroup(accountsC());
    if (settings->value(versionC(), 0).toInt() > maxAccountsVersion) {
        deleteKeys->append(settings->group());
        return;
    }
    const auto childGroups = settings->childGroups();
    for (const auto &accountId : childGroups) {
        settings->beginGroup(accountId);
        if (settings->value(versionC(), 1).toInt() > maxAccountVersion)
            ignoreKeys->append(settings->group());
        settings->endGroup();
    }
}

bool AccountManager::restoreFromLegacySettings()
{
    const QString appName = Theme::instance()->appName();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << appName;

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(appName);
    std::unique_ptr<QSettings> legacySettings;

    if (settings->childKeys().isEmpty()) {
        const QString configFile = findLegacyConfigFile(settings->fileName(), true);
        if (!configFile.isEmpty()) {
            qCInfo(lcAccountManager) << "Migrate: checking old config " << configFile;

            if (!forceLegacyImport()) {
                if (_unattended) {
                    qCWarning(lcAccountManager) << "Cannot ask whether to import the legacy configuration" << configFile;
                    _unaskedLegacyImport = configFile;
                    return false;
                }
                const auto answer = QMessageBox::question(nullptr, tr("Legacy import"),
                    tr("An existing configuration from a legacy desktop client was detected.\n"
                       "Should an account import be attempted?"),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
                if (answer == QMessageBox::No)
                    return false;
            }

            auto oCSettings = std::make_unique<QSettings>(configFile, QSettings::IniFormat);
            if (oCSettings->status() != QSettings::Status::NoError) {
                qCInfo(lcAccountManager) << "Error reading legacy configuration file" << oCSettings->status();
            } else {
                QString overrideUrl = Theme::instance()->overrideServerUrl();
                if (overrideUrl.endsWith(QLatin1Char('/')))
                    overrideUrl.chop(1);
                qCInfo(lcAccountManager) << "Migrate: overrideUrl" << overrideUrl;
                bool useLegacy = overrideUrl.isEmpty();
                if (!useLegacy) {
                    oCSettings->beginGroup(accountsC());
                    const auto groups = oCSettings->childGroups();
                    for (const auto &accountId : groups) {
                        oCSettings->beginGroup(accountId);
                        QString oCUrl = oCSettings->value(urlC()).toString();
                        oCSettings->endGroup();
                        if (oCUrl.endsWith(QLatin1Char('/')))
                            oCUrl.chop(1);
                        if (oCUrl == overrideUrl) {
                            useLegacy = true;
                            break;
                        }
                    }
                    oCSettings->endGroup();
                }
                if (useLegacy) {
                    qCInfo(lcAccountManager) << "Copy settings" << oCSettings->allKeys().join(QStringLiteral(", "));
                    ConfigFile::setDiscoveredLegacyConfigPath(QFileInfo(configFile).canonicalPath());
                    legacySettings = std::move(oCSettings);
                }
            }
        }
    }

    QSettings &source = legacySettings ? *legacySettings : *settings;
    if (!source.allKeys().isEmpty()) {
        source.beginGroup(accountsC());
        const auto groups = source.childGroups();
        for (const auto &accountId : groups) {
            source.beginGroup(accountId);
            if (const auto acc = loadAccountHelper(source)) {
                source.endGroup();
                if (acc->_id.isEmpty() || !isAccountIdAvailable(acc->_id))
                    acc->_id = generateFreeAccountId();
                addAccountState(new AccountState(acc));
                const QString imported = tr("Successfully imported account from legacy client: %1").arg(acc->prettyName());
                if (_unattended)
                    qCInfo(lcAccountManager) << imported;
                else
                    QMessageBox::information(nullptr, tr("Legacy import"), imported, QMessageBox::Ok);
                source.endGroup();
                return true;
            }
            source.endGroup();
        }
        source.endGroup();
    }

    const QString failed = tr("Could not import accounts from legacy client configuration.");
    if (_unattended)
        qCWarning(lcAccountManager) << failed;
    else
        QMessageBox::information(nullptr, tr("Legacy import"), failed, QMessageBox::Ok);
    return false;
}

void AccountManager::save(bool saveCredentials)
{
    for (const auto &write : prepareSave(saveCredentials))
        write();
}

QVector<std::function<void()>> AccountManager::prepareSave(bool saveCredentials)
{
    // The file is written once, by the first function, whatever the
    // accounts ask for while they are saved (the credentials ask to save
    // their account). The credentials go first: their keychain jobs open
    // the settings file, and opening it writes the changes pending in it.
    _preparingSave = true;
    if (saveCredentials) {
        for (const auto &acc : qAsConst(_accounts)) {
            // The credentials write their secrets to the keychain and only
            // their plain settings into the account's map.
            if (auto *credentials = acc->account()->_credentials.data())
                credentials->persist();
        }
    }
    // The changes are kept by this object until its sync.
    const std::shared_ptr<QSettings> settings = ConfigFile::settingsWithGroup(accountsC());
    // A group a newer client wrote keeps its version: its accounts were
    // skipped, not read, and it still belongs to that client.
    if (settings->value(versionC(), 0).toInt() <= maxAccountsVersion)
        settings->setValue(versionC(), maxAccountsVersion);
    QVector<std::function<void()>> writes;
    writes.append([settings] {
        settings->sync();
        qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
    });
    for (const auto &acc : qAsConst(_accounts)) {
        settings->beginGroup(acc->account()->id());
        if (auto cookies = saveAccountHelper(acc->account().data(), *settings))
            writes.append(std::move(cookies));
        acc->saveToSettings(*settings);
        settings->endGroup();
    }
    _preparingSave = false;
    return writes;
}

void AccountManager::saveAccount(Account *a)
{
    // A deleted account may still ask to be saved: its sign-out clears the
    // cookie jar after the removal, and queued requests arrive later still.
    // Writing it then would bring its group and cookie file back, and the
    // account with them at the next start.
    // Only deleted accounts are refused: a new account may be saved before
    // it is listed (a certificate approved during its first connection).
    _deletedAccounts.removeAll(QPointer<Account>());
    const bool deleted = std::any_of(_deletedAccounts.cbegin(), _deletedAccounts.cend(),
        [a](const QPointer<Account> &removed) { return removed.data() == a; });
    if (deleted) {
        qCInfo(lcAccountManager) << "Not saving account" << a->url().toString() << "which is no longer configured";
        return;
    }
    // A listed account asking while every account is being saved is in
    // that save already; writing it now would write the file twice.
    const bool listed = std::any_of(_accounts.cbegin(), _accounts.cend(),
        [a](const AccountStatePtr &state) { return state->account().data() == a; });
    if (_preparingSave && listed)
        return;
    qCDebug(lcAccountManager) << "Saving account" << a->url().toString();
    auto settings = ConfigFile::settingsWithGroup(accountsC());
    settings->beginGroup(a->id());
    auto cookies = saveAccountHelper(a, *settings);
    settings->endGroup();
    // Both files are written off this thread, which a busy disk would hold;
    // the settings of the process hold the values at once.
    SettingsWriter::instance()->write(std::move(settings));
    if (cookies)
        SettingsWriter::instance()->run(std::move(cookies));
}

void AccountManager::saveAccountState(AccountState *a)
{
    qCDebug(lcAccountManager) << "Saving account state" << a->account()->url().toString();
    auto settings = ConfigFile::settingsWithGroup(accountsC());
    settings->beginGroup(a->account()->id());
    a->saveToSettings(*settings);
    settings->endGroup();
    SettingsWriter::instance()->write(std::move(settings));
}

std::function<void()> AccountManager::saveAccountHelper(Account *acc, QSettings &settings)
{
    settings.setValue(versionC(), maxAccountVersion);
    settings.setValue(urlC(), acc->_url.toString());
    settings.setValue(davUserC(), acc->_davUser);
    settings.setValue(displayNameC(), acc->_displayName);
    settings.setValue(serverVersionC(), acc->_serverVersion);
    if (acc->_skipE2eeMetadataChecksumValidation)
        settings.setValue(skipE2eeC(), true);
    else
        settings.remove(skipE2eeC());

    if (acc->_credentials) {
        for (auto it = acc->_settingsMap.constBegin(); it != acc->_settingsMap.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        settings.setValue(authTypeC(), acc->_credentials->authType());
        if (acc->_settingsMap.contains(httpUserC()))
            settings.setValue(userC(), acc->_settingsMap.value(httpUserC()));
    }

    settings.beginGroup(generalC());
    qCInfo(lcAccountManager) << "Saving " << acc->approvedCerts().count() << " unknown certs.";
    QByteArray certs;
    const auto approved = acc->approvedCerts();
    for (const auto &cert : approved)
        certs += cert.toPem() + '\n';
    if (!certs.isEmpty())
        settings.setValue(caCertsC(), certs);
    settings.endGroup();

    auto *jar = qobject_cast<CookieJar *>(acc->_am ? acc->_am->cookieJar() : nullptr);
    if (!jar)
        return {};
    qCInfo(lcAccountManager) << "Saving cookies." << acc->cookieJarPath();
    return [path = acc->cookieJarPath(), contents = jar->contents()] {
        // After the jars handed to the writer before, which are older.
        SettingsWriter::instance()->waitForDone();
        if (!CookieJar::writeFile(path, contents))
            qCWarning(lcAccountManager) << "Failed to save cookies to" << path;
    };
}

AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const auto urlConfig = settings.value(urlC());
    if (!urlConfig.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return AccountPtr();
    }

    auto acc = createAccount();

    QString authType = settings.value(authTypeC()).toString();
    // Older clients wrote "dummy" for accounts whose real type their keys
    // still show.
    if (authType == QLatin1String("dummy")) {
        if (settings.contains(httpUserC()))
            authType = QStringLiteral("http");
        else if (settings.contains(QStringLiteral("shibboleth_shib_user")))
            authType = QStringLiteral("shibboleth");
        else if (settings.contains(QStringLiteral("webflow_user")))
            authType = QStringLiteral("webflow");
    }

    acc->setUrl(urlConfig.toUrl());

    // Plain password accounts log in through the web flow now: move their
    // keys along. An account that logged in with OAuth2 keeps its HTTP
    // credentials: its refresh token in the keychain connects it again,
    // where the web flow would only ask for a new login.
    const bool oauth = settings.value(httpOAuthC(), false).toBool();
    if (authType == QLatin1String("http") && oauth) {
        qCInfo(lcAccountManager) << "Account for" << acc->url() << "logged in with OAuth2 and keeps its auth type";
    } else if (authType == QLatin1String("http")) {
        authType = QStringLiteral("webflow");
        settings.setValue(authTypeC(), authType);
        const auto keys = settings.childKeys();
        for (const auto &key : keys) {
            if (!key.startsWith(QLatin1String("http_")))
                continue;
            const QString newKey = QStringLiteral("webflow_") + key.mid(5);
            settings.setValue(newKey, settings.value(key));
            settings.remove(key);
        }
    }

    qCInfo(lcAccountManager) << "Account for" << acc->url() << "using auth type" << authType;

    acc->_serverVersion = settings.value(serverVersionC()).toString();
    acc->_skipE2eeMetadataChecksumValidation = settings.value(skipE2eeC(), false).toBool();
    acc->_davUser = settings.value(davUserC(), QString()).toString();
    acc->_displayName = settings.value(displayNameC(), QString()).toString();

    // Kept only where it was written: saved back, an empty value would
    // stand in the file as an invalid one.
    if (settings.contains(userC()))
        acc->_settingsMap.insert(userC(), settings.value(userC()));
    const QString authTypePrefix = authType + QLatin1Char('_');
    const auto keys = settings.childKeys();
    for (const auto &key : keys) {
        if (key.startsWith(authTypePrefix))
            acc->_settingsMap.insert(key, settings.value(key));
    }

    acc->setCredentials(CredentialsFactory::create(authType));

    settings.beginGroup(generalC());
    const auto certs = QSslCertificate::fromData(settings.value(caCertsC()).toByteArray());
    qCInfo(lcAccountManager) << "Restored: " << certs.count() << " unknown certs.";
    acc->setApprovedCerts(certs);
    settings.endGroup();

    return acc;
}

AccountStatePtr AccountManager::account(const QString &name) const
{
    for (const auto &acc : _accounts) {
        if (acc->account()->displayName() == name)
            return acc;
    }
    return AccountStatePtr();
}

AccountStatePtr AccountManager::accountFromUserId(const QString &id) const
{
    const bool withPort = id.split(QLatin1Char(':')).size() >= 2;
    for (const auto &accState : _accounts) {
        const auto acc = accState->account();
        const QUrl url = acc->url();
        QString userId = QStringLiteral("%1@%2").arg(acc->davUser(), url.host(QUrl::FullyDecoded));
        const int port = withPort ? url.port() : -1;
        if (port > 0 && port != 80 && port != 443)
            userId += QStringLiteral(":%1").arg(port);
        if (userId == id)
            return accState;
    }
    return AccountStatePtr();
}

AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    auto id = newAccount->id();
    if (id.isEmpty() || !isAccountIdAvailable(id))
        id = generateFreeAccountId();
    newAccount->_id = id;

    auto *newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    return newAccountState;
}

void AccountManager::deleteAccount(AccountState *account)
{
    const auto it = std::find(_accounts.begin(), _accounts.end(), account);
    if (it == _accounts.end())
        return;
    const AccountStatePtr keep(account);
    _accounts.erase(it);

    const auto acc = account->account();
    account->endForRemoval();
    // Nothing of a removed account is written again.
    disconnect(acc.data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    disconnect(account, &AccountState::signedOutByUserChanged, this, &AccountManager::saveAccountState);
    _deletedAccounts.append(QPointer<Account>(acc.data()));

    // The app password is revoked on the server first: once the credentials
    // forgot it, the revocation would go out without it and the password
    // would stay valid.
    acc->deleteAppToken();

    // Every secret of the account leaves the keychain, also those this run
    // never loaded (client certificate, key and CA certificates).
    if (auto *creds = acc->credentials())
        creds->removeFromKeychain();

    // Also after the cookie writes the writer still has: one of them would
    // bring the file back.
    const QString cookieJarPath = acc->cookieJarPath();
    QFile::remove(cookieJarPath);
    SettingsWriter::instance()->run([cookieJarPath] { QFile::remove(cookieJarPath); });

    const auto settings = ConfigFile::settingsWithGroup(accountsC());
    settings->remove(acc->id());
    settings->sync();

    acc->e2e()->forgetSensitiveData(acc);

    emit accountSyncConnectionRemoved(account);
    emit accountRemoved(account);
}

AccountPtr AccountManager::createAccount()
{
    auto acc = Account::create();
    acc->setSslErrorHandler(new SslDialogErrorHandler);
    connect(acc.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    // The tray, which sits above the accounts, takes every added account's
    // lockFileError to its error box.
    return acc;
}

void AccountManager::shutdown()
{
    const auto accountsCopy = _accounts;
    _accounts.clear();
    for (const auto &acc : accountsCopy) {
        emit accountRemoved(acc.data());
        emit removeAccountFolders(acc.data());
    }
}

void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    if (_forceLegacyImport == forceLegacyImport)
        return;
    _forceLegacyImport = forceLegacyImport;
    emit forceLegacyImportChanged();
}

bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    if (_additionalBlockedAccountIds.contains(id))
        return false;
    for (const auto &acc : _accounts) {
        if (acc->account()->id() == id)
            return false;
    }
    return true;
}

QString AccountManager::generateFreeAccountId() const
{
    for (int i = 0;; ++i) {
        const auto id = QString::number(i);
        if (isAccountIdAvailable(id))
            return id;
    }
}

void AccountManager::addAccountState(AccountState *accountState)
{
    connect(accountState->account().data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    // The user's log-out is kept at once, not only when the program quits.
    connect(accountState, &AccountState::signedOutByUserChanged, this, &AccountManager::saveAccountState);

    AccountStatePtr ptr(accountState);
    _accounts << ptr;
    // Only the user's own log-in ends the user's log-out.
    if (!ptr->isSignedOutByUser())
        ptr->trySignIn();
    emit accountAdded(accountState);
}

} // namespace VYC
