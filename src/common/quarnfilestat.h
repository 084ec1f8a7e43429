#pragma once

#include <QByteArray>

#include "quarnenums.h"
#include "quarnexport.h"

// One local directory entry as local directory reading delivers it to
// discovery. Created with new and owned through std::unique_ptr by the
// reader's caller; plain data, no behaviour.
struct QUARN_EXPORT quarn_file_stat_s
{
    qint64 modtime = 0; // seconds since 1970-01-01 UTC
    // When the kernel last saw the entry's content or metadata written
    // (seconds since 1970-01-01 UTC). Unlike the modification time, no
    // program can set it: a copy that kept an old modification time shows
    // the time it was made here.
    qint64 changetime = 0;
    // The same in nanoseconds since 1970-01-01 UTC: tells a later change
    // within the same second from the one a record noted.
    qint64 changetimeNs = 0;
    qint64 size = 0; // bytes
    quint64 inode = 0; // file identifier of the volume
    quint64 device = 0; // the volume's identifier
    ItemType type : 5;
    bool is_hidden : 1; // a dot name counts as hidden on this platform
    QByteArray path; // the entry's name (not a full path), UTF-8

    quarn_file_stat_s()
        : type(ItemTypeSkip)
        , is_hidden(false)
    {
    }
};
