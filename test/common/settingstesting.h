#pragma once

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "settingswriter.h"
#include "creds/webflowcredentials.h"
#include "theme.h"

// Pieces shared by the tests of the settings window and its pages: the
// settings file as a reader sees it, accounts that connect to the test
// server through the account manager, and a widget found by object name.
namespace VYC {

// The settings handed to the settings writer so far are on the disk: the
// readers below see the file as the program left it, however busy the
// machine.
inline void waitForSettingsOnDisk()
{
    SettingsWriter::instance()->waitForDone();
}

// A value of the settings file, read from disk as another program would.
inline QVariant storedValue(const QString &key)
{
    waitForSettingsOnDisk();
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(key);
}

inline bool isStored(const QString &key)
{
    waitForSettingsOnDisk();
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.contains(key);
}

// The settings file's bytes; empty when it does not exist.
inline QByteArray settingsFileBytes()
{
    waitForSettingsOnDisk();
    QFile f(ConfigFile().configFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An account of user on the server at url, added to the account manager
// with its app password in the keychain, as the set-up leaves it. It
// connects through its own checks.
inline AccountState *addManagedAccount(const QString &user, const QString &password, const QUrl &url)
{
    auto account = AccountManager::createAccount();
    account->setUrl(url);
    account->setCredentials(new WebFlowCredentials(user, password));
    auto *state = AccountManager::instance()->addAccount(account);
    AccountManager::instance()->save();
    return state;
}

// A keychain entry of the application through the secret-tool program;
// empty when there is none.
inline QByteArray secretToolLookup(const QString &key)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
        { QStringLiteral("lookup"), QStringLiteral("user"), key, QStringLiteral("server"), Theme::instance()->appName() });
    if (!p.waitForFinished(20000))
        return QByteArrayLiteral("<secret-tool failed>");
    return p.readAllStandardOutput();
}

template <typename T>
T *child(QObject *parent, const QString &name)
{
    auto *c = parent->findChild<T *>(name);
    if (!c)
        qWarning() << "no child" << name;
    return c;
}

} // namespace VYC
