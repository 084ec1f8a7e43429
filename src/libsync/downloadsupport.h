#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include "syncexport.h"

#include "syncfileitem.h"

namespace VYC {

class SyncJournalDb;

// Name of the hidden temporary file a download is written to before it
// replaces the real file: "." + name + ".~" + 1 to 4 hex digits, in the same
// folder. The name part is shortened so the result still fits the 255-byte
// name limit of the file system.
SYNC_EXPORT QString createDownloadTmpFileName(const QString &previous);

// The copy a recall makes of path: "_.sys.admin#recall#-" and a UTC time
// stamp inserted before the extension.
SYNC_EXPORT QString recallCopyName(const QString &path);

// Processes a downloaded recall file: every line names a file, relative to the
// recall file's folder, of which a time-stamped copy is made beside it. Lines
// that lead outside that folder or outside the sync folder, or that name a
// file the journal does not know, are ignored. folderPath is the sync
// folder's absolute path ending with "/".
SYNC_EXPORT void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal);

// The item status of a failed request. anotherSyncNeeded (may be null) is
// set when the failure will likely be gone in the next run.
SYNC_EXPORT SyncFileItem::Status itemStatusFromNetworkError(QNetworkReply::NetworkError error, int httpCode,
    bool *anotherSyncNeeded = nullptr, const QByteArray &errorBody = QByteArray());

} // namespace VYC
