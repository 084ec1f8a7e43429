#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QAuthenticator;
class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

namespace VYC {

class ConfigFile;
class ProxyAuthDialog;

// Answers the proxy's demand for credentials for every account: first with
// what it holds in memory, then from the settings file (user name) and the
// keychain (password), last by asking the user. Serves only proxies found
// through the system's configuration; a proxy set by hand carries its own
// credentials. The authenticator must be filled before the slot returns, so
// it waits for the keychain and the dialog in nested event loops and must
// tolerate being re-entered from them. Process-wide, GUI thread only.
class ProxyAuthHandler : public QObject
{
    Q_OBJECT
public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

public slots:
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private slots:
    void slotSenderDestroyed(QObject *object);

private:
    ProxyAuthHandler();

    bool getCredsFromKeychain();
    bool getCredsFromDialog();
    void storeCredsInKeychain();

    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;

    QString _proxy;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;

    // Whether the read job, the write job and the dialog are still under
    // way: a call that re-enters just after one of them ended must not wait
    // for an end that has already come.
    bool _readJobRunning = false;
    bool _writeJobRunning = false;
    bool _dialogOpen = false;
};

} // namespace VYC
