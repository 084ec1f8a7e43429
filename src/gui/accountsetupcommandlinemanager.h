#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace VYC {

// Collects the options that create an account from the command line while
// the program's options are parsed, and starts the set-up job once they are
// complete. One instance at a time: created on first use, destroyed by
// destroy() so that the next use starts afresh. GUI thread.
class AccountSetupCommandLineManager : public QObject
{
    Q_OBJECT
public:
    // A collector of its own, beside the shared one, checks a command line
    // without changing what the shared one holds.
    explicit AccountSetupCommandLineManager(QObject *parent = nullptr);

    static AccountSetupCommandLineManager *instance();
    static void destroy();

    // For an element the program's own parser does not know. True when it
    // was one of the account options and its value was taken (the iterator
    // then stands past the value); false with a message when the value is
    // missing, false with an empty message for any other element.
    bool parseCommandlineOption(const QString &option, QStringListIterator &optionsIterator, QString &errorMessage);

    bool isCommandLineParsed() const;
    bool isVfsEnabled() const { return _isVfsEnabled; }
    // The set-up came from another start: its outcome goes to the tray too.
    void setShowOutcomeInTray(bool show) { _showOutcomeInTray = show; }

    // Whether an option with this name takes the next element as its value;
    // the logger masks the value of the app password with it.
    static bool isSecretOption(const QString &option);

public slots:
    void setupAccountFromCommandLine();

private:
    static QPointer<AccountSetupCommandLineManager> _instance;

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    bool _showOutcomeInTray = false;
};

} // namespace VYC
