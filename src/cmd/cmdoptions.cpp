/*
 * Turns the argument list into a CmdOptions value and builds the usage text. parseOptions first
 * settles calls with too few arguments, then takes the server URL and the folder off the end of
 * the list, checks the folder on disk and walks the rest from left to right, so a repeated option
 * keeps its last value. The returned CmdParseResult tells the caller whether to go on; with a
 * result other than Run, the options may be partly filled.
 */
#include "cmdoptions.h"

#include <QFileInfo>

#include <limits>

#include "filesystembase.h"
#include "theme.h"
#include "version.h"

namespace VYC {

namespace {

// A bandwidth limit is given in KB/s and passed on in bytes per second. A
// value too large for the engine's int would wrap into a negative number,
// which the engine reads as a relative limit, so it is held at the top.
int kilobytesToBytes(const QString &value)
{
    // toInt gives 0 for text that is no number or does not fit an int. The product is formed in 64
    // bits, so 3000000 becomes 3000000000 without wrapping and is then held at 2147483647, while
    // 500 simply becomes 500000.
    const qint64 bytes = qint64(value.toInt()) * 1000;
    return int(qMin<qint64>(bytes, std::numeric_limits<int>::max()));
}

} // namespace

QString cmdHelpText()
{
    // The macro is joined to "cmd" as adjacent literals at compile time, so it has to expand to a
    // plain string literal.
    const QString binaryName = QStringLiteral(BRENNOVA_EXECUTABLE "cmd");
    const QStringList lines = {
        binaryName + QStringLiteral(" - command line ") + Theme::instance()->appNameGUI() + QStringLiteral(" client tool"),
        QString(),
        QStringLiteral("Usage: ") + binaryName + QStringLiteral(" [OPTION] <source_dir> <server_url>"),
        QString(),
        QStringLiteral("A proxy can either be set manually using --httpproxy."),
        QStringLiteral("Otherwise, the setting from a configured sync client will be used."),
        QString(),
        QStringLiteral("Options:"),
        QStringLiteral("  --silent, -s           Don't be so verbose"),
        QStringLiteral("  --httpproxy [proxy]    Specify a http proxy to use."),
        QStringLiteral("                         Proxy is http://server:port"),
        QStringLiteral("  --trust                Trust the SSL certification."),
        QStringLiteral("  --exclude [file]       Exclude list file"),
        QStringLiteral("  --unsyncedfolders [file]    File containing the list of unsynced remote folders (selective sync)"),
        QStringLiteral("  --user, -u [name]      Use [name] as the login name"),
        QStringLiteral("  --password, -p [pass]  Use [pass] as password"),
        QStringLiteral("  -n                     Use netrc (5) for login"),
        QStringLiteral("  --non-interactive      Do not block execution with interaction"),
        QStringLiteral("  --max-sync-retries [n] Retries maximum n times (default to 3)"),
        QStringLiteral("  --uplimit [n]          Limit the upload speed of files to n KB/s"),
        QStringLiteral("  --downlimit [n]        Limit the download speed of files to n KB/s"),
        QStringLiteral("  -h                     Sync hidden files, do not ignore them"),
        QStringLiteral("  --version, -v          Display version and exit"),
        QStringLiteral("  --logdebug             More verbose logging"),
        QStringLiteral("  --path                 Path to a folder on a remote server"),
        QString(),
    };
    QString text;
    // Each entry gets a line feed, the empty ones too; the empty last entry therefore ends the
    // text with a blank line.
    for (const QString &line : lines)
        text += line + QLatin1Char('\n');
    return text;
}

CmdParseResult parseOptions(const QStringList &args, CmdOptions *options)
{
    // The program name counts, so fewer than three arguments means that the folder or the URL is
    // absent. A version switch works only as the sole argument: in front of a folder and a URL it
    // reaches the loop below, where no branch knows it, and gives the help.
    if (args.size() < 3) {
        if (args.size() == 2 && (args.at(1) == QLatin1String("-v") || args.at(1) == QLatin1String("--version")))
            return CmdParseResult::ShowVersion;
        return CmdParseResult::ShowHelp;
    }

    QStringList remaining = args;
    options->server_url = remaining.takeLast();
    options->source_dir = FileSystem::normalizedLocalFolderPath(remaining.takeLast());

    // The folder is checked before any option is looked at, so a script with
    // a wrong path learns about the path even when an option is wrong too.
    const QFileInfo sourceInfo(options->source_dir);
    if (!sourceInfo.exists())
        return CmdParseResult::SourceDirMissing;
    // From here on a folder given relative to the current directory is held as an absolute path.
    options->source_dir = sourceInfo.absoluteFilePath();

    for (int i = 1; i < remaining.size(); ++i) {
        const QString &option = remaining.at(i);
        // A value never begins with "-": "--user -s" is a missing value, not
        // a user named "-s".
        const bool hasValue = i + 1 < remaining.size() && !remaining.at(i + 1).startsWith(QLatin1Char('-'));
        // Moves the loop's own index, so the value is not read as an option afterwards: with
        // "--user anna -s", i goes from 1 to 2 here and the loop continues at 3 with "-s". Call it
        // once per option and only after hasValue was tested.
        auto takeValue = [&]() { return remaining.at(++i); };

        // hasValue is part of the condition, so an option without its value matches no branch and
        // falls through to the help at the end of the chain.
        if (option == QLatin1String("--httpproxy") && hasValue) {
            options->proxy = takeValue();
        } else if (option == QLatin1String("-s") || option == QLatin1String("--silent")) {
            options->silent = true;
        } else if (option == QLatin1String("--trust")) {
            options->trustSSL = true;
        } else if (option == QLatin1String("-n")) {
            options->useNetrc = true;
        } else if (option == QLatin1String("-h")) {
            // Hidden files are always synchronised; the switch stays accepted.
            options->ignoreHiddenFiles = false;
        } else if (option == QLatin1String("--non-interactive")) {
            options->interactive = false;
        } else if ((option == QLatin1String("-u") || option == QLatin1String("--user")) && hasValue) {
            options->user = takeValue();
        } else if ((option == QLatin1String("-p") || option == QLatin1String("--password")) && hasValue) {
            options->password = takeValue();
        } else if (option == QLatin1String("--exclude") && hasValue) {
            options->exclude = takeValue();
        } else if (option == QLatin1String("--unsyncedfolders") && hasValue) {
            options->unsyncedfolders = takeValue();
        } else if (option == QLatin1String("--max-sync-retries") && hasValue) {
            // Text that is not a number gives 0 here, not the default of 3.
            options->restartTimes = takeValue().toInt();
        } else if (option == QLatin1String("--uplimit") && hasValue) {
            options->uplimit = kilobytesToBytes(takeValue());
        } else if (option == QLatin1String("--downlimit") && hasValue) {
            options->downlimit = kilobytesToBytes(takeValue());
        } else if (option == QLatin1String("--logdebug")) {
            options->logDebug = true;
        } else if (option == QLatin1String("--path") && hasValue) {
            options->remotePath = takeValue();
        } else {
            // Stray words end here as well, not only unknown switches. Options read before this
            // point stay set.
            return CmdParseResult::ShowHelp;
        }
    }

    // An empty argument still counts in args.size(), so a URL given as "" gets this far and is
    // turned away here.
    if (options->server_url.isEmpty() || options->source_dir.isEmpty())
        return CmdParseResult::ShowHelp;
    return CmdParseResult::Run;
}

} // namespace VYC
