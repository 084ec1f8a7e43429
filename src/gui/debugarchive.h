#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace VYC {

// The debug archive a user hands to support: one ZIP file with the settings
// file, the log files, every folder's journal, the program's command line
// (secrets taken out) and its version texts. Written on the GUI thread.

// A file taken from disk and the name it gets inside the archive.
struct DebugArchiveEntry
{
    QString localPath;
    QString archiveName;
};

// The files of the archive, in the order they are written: the settings
// file, the logs, the folders' journals. Opens no file.
std::vector<DebugArchiveEntry> debugArchiveEntries();

// The command line as it goes into the archive: the value of a secret option
// and the password of a URL are replaced by "***".
QString debugArchiveParameters(const QStringList &arguments);

// Writes the archive to fileName, replacing an existing file only once the
// new one is complete. Returns the problems met, one sentence each for the
// user: empty when every entry was stored. When the archive itself cannot be
// written nothing is left at fileName.
QStringList writeDebugArchive(const QString &fileName);

} // namespace VYC
