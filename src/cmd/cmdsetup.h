#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace VYC {

class SyncJournalDb;

// The steps of the console program's set-up that turn command-line text
// into the values the account and the run use. Free functions, main thread.

// True when the server URL names a WebDAV path ("/webdav" or "/dav" in its
// path, in any letter case) instead of the server's base URL.
bool serverUrlNamesDavPath(const QString &serverUrl);

// The server URL with one trailing "/" or "\" removed, parsed as user input.
QUrl parseServerUrl(const QString &serverUrl);

// "fernwold" becomes "http" and "fernwolds" "https"; other schemes stay.
void rewriteClientScheme(QUrl *url);

// The URL without user name and password: what the account keeps and what
// names the journal.
QUrl urlWithoutCredentials(const QUrl &url);

// "scheme://host:port": exactly two ":" are needed; the scheme is ignored,
// the "//" before the host dropped, and a port that is not a number gives 0.
bool parseHttpProxy(const QString &value, QString *host, quint16 *port);

// The folders listed in an unsynced-folders file, each ending with "/".
// Blank lines and lines starting with "#" are skipped. *opened is false when
// the file could not be read; the list is then empty.
QStringList readUnsyncedFolders(const QString &fileName, bool *opened);

// Makes the journal's black list equal to the given list; folders that
// entered or left it are read from the server again in the next run.
// Changes nothing when the journal cannot be opened or read.
void selectiveSyncFixup(SyncJournalDb *journal, const QStringList &newList);

} // namespace VYC
