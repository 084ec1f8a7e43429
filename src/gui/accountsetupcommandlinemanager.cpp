/*
 * Collects account set-up values one option at a time from a command-line iterator, then hands
 * them together to an AccountSetupFromCommandLineJob. Each recognised option overwrites one
 * member, so the values build up over several calls on the same instance and may come in any
 * order. The job starts only once the completeness test passes; a partial set is left as it is.
 * After the handover the members are reset, so another account needs its options parsed again.
 */
#include "accountsetupcommandlinemanager.h"

#include <QLoggingCategory>

#include "accountsetupfromcommandlinejob.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "skarvelin.gui.accountsetupcommandlinemanager", QtInfoMsg)

QPointer<AccountSetupCommandLineManager> AccountSetupCommandLineManager::_instance;

namespace {
// The next element is the option's value unless the list ends or the next
// element is itself an option.
bool takeValue(QStringListIterator &it, QString *value)
{
    // peekNext() looks without moving the iterator, so after a failure the caller still reads the
    // next option. In "--userid --serverurl x", the first option gets no value and the second is
    // parsed normally. A value may start with one dash but not with two.
    if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--")))
        return false;
    *value = it.next();
    return true;
}
} // namespace

AccountSetupCommandLineManager::AccountSetupCommandLineManager(QObject *parent)
    : QObject(parent)
{
}

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    // The QPointer turns null by itself if the object is deleted elsewhere, and a new one is then
    // made.
    if (!_instance)
        _instance = new AccountSetupCommandLineManager;
    return _instance;
}

void AccountSetupCommandLineManager::destroy()
{
    if (_instance) {
        // Deletion waits for the event loop, but the pointer is cleared at once, so a call to
        // instance() in between makes a new object instead of returning the dying one.
        _instance->deleteLater();
        _instance.clear();
    }
}

bool AccountSetupCommandLineManager::isSecretOption(const QString &option)
{
    return option == QLatin1String("--apppassword");
}

bool AccountSetupCommandLineManager::parseCommandlineOption(const QString &option, QStringListIterator &optionsIterator,
    QString &errorMessage)
{
    // The message is never cleared here: pass in an empty one, or an unknown option looks like a
    // missing value.
    QString value;
    if (option == QLatin1String("--apppassword")) {
        if (takeValue(optionsIterator, &value)) {
            _appPassword = value;
            return true;
        }
        errorMessage = QStringLiteral("apppassword not specified");
    } else if (option == QLatin1String("--localdirpath")) {
        if (takeValue(optionsIterator, &value)) {
            _localDirPath = value;
            return true;
        }
        errorMessage = QStringLiteral("basedir not specified");
    } else if (option == QLatin1String("--remotedirpath")) {
        if (takeValue(optionsIterator, &value)) {
            _remoteDirPath = value;
            return true;
        }
        errorMessage = QStringLiteral("remotedir not specified");
    } else if (option == QLatin1String("--serverurl")) {
        if (takeValue(optionsIterator, &value)) {
            _serverUrl = QUrl(value, QUrl::TolerantMode);
            return true;
        }
        errorMessage = QStringLiteral("serverurl not specified");
    } else if (option == QLatin1String("--userid")) {
        if (takeValue(optionsIterator, &value)) {
            _userId = value;
            return true;
        }
        errorMessage = QStringLiteral("userid not specified");
    } else if (option == QLatin1String("--isvfsenabled")) {
        if (takeValue(optionsIterator, &value)) {
            // Text that is not a number converts to 0, so "1" turns virtual files on while "true"
            // leaves them off.
            _isVfsEnabled = value.toInt() != 0;
            return true;
        }
        errorMessage = QStringLiteral("isvfsenabled not specified");
    }
    return false;
}

bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    // The paths and the virtual-files flag are optional. A URL that was never given is invalid, so
    // it fails here too.
    return !_appPassword.isEmpty() && !_userId.isEmpty() && _serverUrl.isValid();
}

void AccountSetupCommandLineManager::setupAccountFromCommandLine()
{
    if (!isCommandLineParsed())
        return;
    qCInfo(lcAccountSetupCommandLineManager)
        << QStringLiteral("Command line has been parsed and account setup parameters have been found. Attempting setup a new account %1...")
               .arg(_userId);
    auto *job = new AccountSetupFromCommandLineJob(_appPassword, _userId, _serverUrl, _localDirPath, _isVfsEnabled,
        _remoteDirPath);
    // Set before the start, because the job can already report a failure before the next call
    // returns.
    job->setShowOutcomeInTray(_showOutcomeInTray);
    job->handleAccountSetupFromCommandLine();

    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    _isVfsEnabled = false;
    _showOutcomeInTray = false;
}

} // namespace VYC
