#pragma once

#include <QString>
#include <QStringList>

namespace VYC {

// Everything one run of the console program is told on its command line.
// Filled by parseOptions, read by the main flow; a plain value.
struct CmdOptions
{
    QString source_dir;
    QString server_url;
    QString remotePath = QStringLiteral("/");
    QString user;
    QString password;
    QString proxy; // null: not given
    bool silent = false;
    bool trustSSL = false;
    bool useNetrc = false;
    bool interactive = true;
    bool ignoreHiddenFiles = false;
    QString exclude;
    QString unsyncedfolders;
    int restartTimes = 3;
    int downlimit = 0; // bytes per second
    int uplimit = 0; // bytes per second
    bool logDebug = false;
};

// What the command line asks for. Help and version end the program with 0,
// a missing source folder with 1; only Run goes on.
enum class CmdParseResult {
    Run,
    ShowHelp,
    ShowVersion,
    SourceDirMissing,
};

// Reads the arguments (program name first) into options. The last argument
// is the server URL and the one before it the source folder, whatever they
// look like; an option and its value are two arguments. On
// SourceDirMissing, options->source_dir holds the folder as it was given
// (with a "/" appended) for the error text.
CmdParseResult parseOptions(const QStringList &args, CmdOptions *options);

// The usage text printed by "--help" and on any unknown option.
QString cmdHelpText();

} // namespace VYC
