#pragma once

#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVector>

#include "account.h"
#include "accountstate.h"

class QSettings;

namespace VYC {


// The GUI program's single owner of all configured accounts: restores them
// from the "Accounts" group of the settings, saves them back, hands out
// identifiers, creates accounts with the GUI's handlers installed and deletes
// an account with everything it owns. GUI thread only.
class AccountManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool forceLegacyImport READ forceLegacyImport WRITE setForceLegacyImport NOTIFY forceLegacyImportChanged)

public:
    enum AccountsRestoreResult {
        AccountsRestoreFailure = 0,
        AccountsRestoreSuccess = 1,
        AccountsRestoreSuccessFromLegacyVersion = 2,
        AccountsRestoreSuccessWithSkipped = 3,
    };
    Q_ENUM(AccountsRestoreResult)

    static AccountManager *instance();
    ~AccountManager() override = default;

    QList<AccountStatePtr> accounts() const { return _accounts; }
    AccountStatePtr account(const QString &name) const;
    AccountStatePtr accountFromUserId(const QString &id) const;

    AccountsRestoreResult restore(bool alsoRestoreLegacySettings);

    static AccountPtr createAccount();
    AccountState *addAccount(const AccountPtr &newAccount);

    bool isAccountIdAvailable(const QString &id) const;
    QString generateFreeAccountId() const;

    bool forceLegacyImport() const { return _forceLegacyImport; }

    // No person answers this run (an account set-up from the command line):
    // nothing is shown, and the legacy import, which must ask before it
    // imports, does not run. The legacy file it would have asked about is
    // kept for the caller to report.
    void setUnattended(bool unattended) { _unattended = unattended; }
    QString unaskedLegacyImport() const { return _unaskedLegacyImport; }

    static void tooNewSettingsGroups(QStringList *deleteKeys, QStringList *ignoreKeys);

    // The file writes of a save of every account, prepared here on the GUI
    // thread: the settings file, then each account's cookie file. Each
    // writes a file of its own and may run on any thread, beside the
    // others; save() runs them one after the other.
    QVector<std::function<void()>> prepareSave(bool saveCredentials);

signals:
    void accountAdded(VYC::AccountState *account);
    void accountRemoved(VYC::AccountState *account);
    void accountSyncConnectionRemoved(VYC::AccountState *account);
    void removeAccountFolders(VYC::AccountState *account);
    void forceLegacyImportChanged();

public slots:
    void saveAccount(VYC::Account *a);
    void saveAccountState(VYC::AccountState *a);
    void save(bool saveCredentials);
    void save() { save(true); }
    void deleteAccount(VYC::AccountState *account);
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

private:
    AccountManager();
    friend class TestAccountManager;

    void addAccountState(AccountState *accountState);
    bool restoreFromLegacySettings();
    AccountPtr loadAccountHelper(QSettings &settings);
    // Writes the account's group; its cookies are written by the returned
    // function (none without a cookie jar).
    std::function<void()> saveAccountHelper(Account *account, QSettings &settings);

    QList<AccountStatePtr> _accounts;
    // Accounts deleted in this run, while their objects live: nothing of
    // them is written again.
    QList<QPointer<Account>> _deletedAccounts;
    QSet<QString> _additionalBlockedAccountIds;
    bool _forceLegacyImport = false;
    bool _unattended = false;
    // While a save of every account is prepared: the account saves it asks
    // for are in it already.
    bool _preparingSave = false;
    QString _unaskedLegacyImport;
};

} // namespace VYC
