#include "proxyauthhandler.h"

#include <QApplication>
#include <QAuthenticator>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>

#include <qt5keychain/keychain.h>

#include "account.h"
#include "configfile.h"
#include "proxyauthdialog.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcProxy, "skarvelin.gui.credentials.proxy", QtInfoMsg)

namespace {

// The handler lives until the end of the process, past the application
// object; its dialog is a widget and must go before the application does.
QPointer<ProxyAuthDialog> &dialogToDelete()
{
    static QPointer<ProxyAuthDialog> dialog;
    return dialog;
}

void deleteDialogBeforeTheApplication()
{
    delete dialogToDelete().data();
}

} // namespace

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler handler;
    return &handler;
}

ProxyAuthHandler::ProxyAuthHandler()
    : _configFile(new ConfigFile)
{
    _dialog = new ProxyAuthDialog;
    dialogToDelete() = _dialog;
    // Once, with the dialog: a lambda is never taken for the same connection
    // again, so connecting at each question would add one each time.
    connect(_dialog.data(), &QDialog::finished, this, [this] { _dialogOpen = false; });
    qAddPostRoutine(deleteDialogBeforeTheApplication);

    _settings = std::make_unique<QSettings>(_configFile->configFile(), QSettings::IniFormat);
    _settings->beginGroup(QStringLiteral("Proxy"));
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    delete _dialog.data();
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    return QStringLiteral("%1/password").arg(_proxy);
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog)
        return;

    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
    if (key != _proxy) {
        _proxy = key;
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();

        // A proxy set by hand in the settings carries its own credentials.
        const int type = _configFile->proxyType();
        if (type == QNetworkProxy::HttpProxy || type == QNetworkProxy::Socks5Proxy)
            _blocked = true;
    }
    if (_blocked)
        return;

    // The manager may go while we wait below.
    QPointer<QNetworkAccessManager> sendingQnam;
    if (auto *account = qobject_cast<Account *>(sender()))
        sendingQnam = account->sharedNetworkAccessManager().data();
    if (!sendingQnam)
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // Asked again although we gave credentials: they were refused.
    bool invalidated = false;
    if (!_waitingForDialog && !_waitingForKeychain
        && (!authenticator->user().isEmpty() || (sendingQnam && _gaveCredentialsTo.contains(sendingQnam.data())))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        _gaveCredentialsTo.clear();
    }

    if (_username.isEmpty() || _waitingForKeychain) {
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Not asked again for this proxy: requests through it fail.
                _blocked = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (sendingQnam) {
        _gaveCredentialsTo.insert(sendingQnam.data());
        connect(sendingQnam.data(), &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed,
            Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *object)
{
    _gaveCredentialsTo.remove(object);
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    if (!_waitingForDialog) {
        _dialog->clearInputs();
        _dialog->showProxyAddress(_proxy);
        _dialogOpen = true;
        _dialog->open();
    }

    // Network traffic waits while the question is open; a call that comes
    // in meanwhile waits for the same answer.
    if (_dialogOpen) {
        ++_waitingForDialog;
        QEventLoop loop;
        connect(_dialog.data(), &QDialog::finished, &loop, &QEventLoop::quit);
        connect(_dialog.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
        --_waitingForDialog;
    }

    if (_dialog && _dialog->result() == QDialog::Accepted) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
        _username = _dialog->enteredUserName();
        _password = _dialog->enteredPassword();
        return true;
    }
    return false;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    if (_waitingForDialog)
        return false;

    qCDebug(lcProxy) << "trying to load" << _proxy;

    if (_writeJobRunning) {
        // What is being written is in memory already.
        return !_username.isEmpty() && !_password.isEmpty();
    }

    if (!_waitingForKeychain) {
        _username = _settings->value(keychainUsernameKey()).toString();
        if (_username.isEmpty())
            return false;

        _readPasswordJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readPasswordJob->setSettings(_settings.get());
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        _readPasswordJob->setAutoDelete(false);
        _readJobRunning = true;
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, this, [this] { _readJobRunning = false; });
        _readPasswordJob->start();
    }

    if (!_readPasswordJob)
        return false;

    // A call that re-enters while the read runs waits for the same job.
    if (_readJobRunning) {
        ++_waitingForKeychain;
        QEventLoop loop;
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        loop.exec();
        --_waitingForKeychain;
    }

    if (_readPasswordJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = _readPasswordJob->textData();
        return true;
    }

    _username.clear();
    if (_readPasswordJob->error() != QKeychain::EntryNotFound)
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readPasswordJob->errorString();
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_waitingForKeychain)
        return;

    qCInfo(lcProxy) << "storing" << _proxy;

    _settings->setValue(keychainUsernameKey(), _username);
    // Another process may start before this one returns to its event loop.
    _settings->sync();

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);

    _writeJobRunning = true;
    connect(job, &QKeychain::Job::finished, this, [this] { _writeJobRunning = false; });
    ++_waitingForKeychain;
    QEventLoop loop;
    connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job->start();
    if (_writeJobRunning)
        loop.exec();
    --_waitingForKeychain;

    job->deleteLater();
    if (job->error() != QKeychain::NoError)
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
}

} // namespace VYC
