/*
 * Holds the out-of-line members of the journal's value types, all of which only read fields: time
 * conversion, id prefix, equality and the blacklist check.
 */
#include "syncjournalfilerecord.h"

#include "utility.h"

namespace VYC {

QDateTime SyncJournalFileRecord::modDateTime() const
{
    return Utility::qDateTimeFromTime_t(_modtime);
}

QByteArray SyncJournalFileRecord::numericFileId() const
{
    // "00042abc" gives "00042", zeros kept; an empty id, or one starting with another character,
    // gives an empty array.
    int digits = 0;
    while (digits < _fileId.size() && _fileId.at(digits) >= '0' && _fileId.at(digits) <= '9')
        ++digits;
    return _fileId.left(digits);
}

bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return lhs._path == rhs._path
        && lhs._inode == rhs._inode
        && lhs._modtime == rhs._modtime
        && lhs._type == rhs._type
        && lhs._etag == rhs._etag
        && lhs._fileId == rhs._fileId
        && lhs._fileSize == rhs._fileSize
        && lhs._remotePerm == rhs._remotePerm
        && lhs._ignoredChildrenRemote == rhs._ignoredChildrenRemote
        && lhs._checksumHeader == rhs._checksumHeader;
}

bool SyncJournalErrorBlacklistRecord::isValid() const
{
    // Without an etag or a modtime there is no version to hold the failure against.
    return !_file.isEmpty()
        && (!_lastTryEtag.isEmpty() || _lastTryModtime != 0)
        && _lastTryTime > 0;
}

} // namespace VYC
