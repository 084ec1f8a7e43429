/*
 * Builds the command line that would install a downloaded update, choosing its form by the file's
 * suffix. The builders only return a Command value; start(), the one place a command could be
 * executed, refuses it and hands back a reason.
 */
#include "installerlauncher.h"

namespace VYC {
namespace InstallerLauncher {

namespace {
    // Inside a single-quoted PowerShell string a doubled quote stands for one quote, so C:/it's
    // becomes C:\it''s.
    QString quotedForPowerShell(QString path)
    {
        path.replace(QLatin1Char('\''), QStringLiteral("''"));
        path.replace(QLatin1Char('/'), QLatin1Char('\\'));
        return path;
    }
}

Command exeCommand(const QString &installerPath)
{
    return { installerPath, { QStringLiteral("/S"), QStringLiteral("/launch") } };
}

Command msiCommand(const QString &installerPath, const QString &configDir, const QString &programPath)
{
    // All three paths go into one arg() call, which substitutes in a single pass, so a path
    // containing "%2" stays as it is. configDir is joined to the log name directly and has to end
    // in a separator.
    const QString command = QStringLiteral("&{msiexec /i '%1' /L*V '%2'| Out-Null ; &'%3'}")
                                .arg(quotedForPowerShell(installerPath),
                                    quotedForPowerShell(configDir + QStringLiteral("msi.log")),
                                    quotedForPowerShell(programPath));
    return { QStringLiteral("powershell.exe"), { QStringLiteral("-Command"), command } };
}

Command commandFor(const QString &installerPath, const QString &configDir, const QString &programPath)
{
    if (installerPath.endsWith(QLatin1String(".exe")))
        return exeCommand(installerPath);
    if (installerPath.endsWith(QLatin1String(".msi")))
        return msiCommand(installerPath, configDir, programPath);
    return {};
}

bool start(const Command &command, QString *errorString)
{
    // A downloaded file carries no checked signature here, and these
    // installers are not made for this platform: nothing is executed.
    Q_UNUSED(command);
    if (errorString)
        *errorString = QStringLiteral("Update installers are not run on this platform");
    return false;
}

} // namespace InstallerLauncher
} // namespace VYC
