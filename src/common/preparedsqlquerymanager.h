#pragma once

#include <QByteArray>

#include "quarnexport.h"
#include "sqldatabase.h"

namespace VYC {

// Handle on one cached statement. Its destructor resets the statement and
// clears its bindings, so each use starts clean while the compiled
// statement stays prepared.
class QUARN_EXPORT PreparedSqlQuery
{
public:
    ~PreparedSqlQuery();
    PreparedSqlQuery(const PreparedSqlQuery &) = default;

    explicit operator bool() const { return _ok; }
    SqlQuery *operator->() const { return _query; }
    SqlQuery &operator*() const { return *_query; }

private:
    PreparedSqlQuery(SqlQuery *query, bool ok = true);

    SqlQuery *_query;
    bool _ok;

    friend class PreparedSqlQueryManager;
};

// One reusable statement per frequently run journal query, prepared at most
// once per connection. Owned by the journal, used under its mutex.
class QUARN_EXPORT PreparedSqlQueryManager
{
public:
    enum Key {
        GetFileRecordQuery,
        GetFileRecordQueryByMangledName,
        GetFileRecordQueryByInode,
        GetFileRecordQueryByFileId,
        GetFilesBelowPathQuery,
        GetAllFilesQuery,
        ListFilesInPathQuery,
        SetFileRecordQuery,
        SetFileRecordChecksumQuery,
        SetFileRecordLocalMetadataQuery,
        DeleteFileRecordPhash,
        DeleteFileRecordRecursively,
        InsertChecksumTypeQuery,
        GetChecksumTypeIdQuery,
        GetChecksumTypeQuery,
        CountDehydratedFilesQuery,

        GetDownloadInfoQuery,
        SetDownloadInfoQuery,
        DeleteDownloadInfoQuery,
        GetUploadInfoQuery,
        SetUploadInfoQuery,
        DeleteUploadInfoQuery,
        GetErrorBlacklistQuery,
        SetErrorBlacklistQuery,

        SetConflictRecordQuery,
        GetConflictRecordQuery,
        DeleteConflictRecordQuery,
        SetCaseClashConflictRecordQuery,
        GetCaseClashConflictRecordQuery,
        GetCaseClashConflictRecordByPathQuery,
        DeleteCaseClashConflictRecordQuery,
        GetAllCaseClashConflictPathQuery,
        SetCaseClashCopyStateQuery,
        GetCaseClashCopyStateQuery,
        GetSelectiveSyncListQuery,
        GetDataFingerprintQuery,
        SetDataFingerprintQuery1,
        SetDataFingerprintQuery2,
        SetE2EeLockedFolderQuery,
        GetE2EeLockedFolderQuery,
        GetE2EeLockedFoldersQuery,
        DeleteE2EeLockedFolderQuery,
        SetKeyValueStoreQuery,
        GetKeyValueStoreQuery,
        DeleteKeyValueStoreQuery,

        GetRawPinStateQuery,
        GetEffectivePinStateQuery,
        GetSubPinsQuery,
        SetPinStateQuery,
        WipePinStateQuery,

        PreparedQueryCount
    };

    PreparedSqlQueryManager() = default;
    Q_DISABLE_COPY(PreparedSqlQueryManager)

    // For a statement prepared earlier; a slot without one ends the process.
    PreparedSqlQuery get(Key key);
    // Prepares the statement on db's current connection when the slot holds
    // none (a closed connection finished it).
    PreparedSqlQuery get(Key key, const QByteArray &sql, SqlDatabase &db);

private:
    SqlQuery _queries[PreparedQueryCount];
};

} // namespace VYC
