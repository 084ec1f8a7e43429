#pragma once

#include <QString>
#include <QStringList>

// Stands in for starting a downloaded update installer (an executable
// installer run silently, or an MSI package through PowerShell and msiexec).
// The command lines are built as on the platform those installers are for,
// but this build never runs downloaded code: start() refuses every command,
// and the updater offers the update's web page instead.
namespace VYC {
namespace InstallerLauncher {

    struct Command
    {
        QString program;
        QStringList arguments;
        bool isEmpty() const { return program.isEmpty(); }
    };

    // "<installer> /S /launch".
    Command exeCommand(const QString &installerPath);

    // powershell.exe -Command "&{msiexec /i '<msi>' /L*V '<configDir>msi.log'| Out-Null ; &'<program>'}":
    // PowerShell waits for msiexec, then starts the program again. Each path
    // has "'" doubled and "/" turned into "\" so it stays one quoted word.
    Command msiCommand(const QString &installerPath, const QString &configDir, const QString &programPath);

    // The command for an installer by its case-sensitive suffix (".exe" or
    // ".msi"); empty for any other file.
    Command commandFor(const QString &installerPath, const QString &configDir, const QString &programPath);

    // Would start the command detached. Always false here, with the reason.
    bool start(const Command &command, QString *errorString);

} // namespace InstallerLauncher
} // namespace VYC
