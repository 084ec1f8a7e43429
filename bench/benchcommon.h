// Helpers that several benchmarks share: a large test file, the peak
// memory of the process and a journal record of a synced item.

#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "syncjournalfilerecord.h"

#include <sys/resource.h>

namespace BenchCommon {

// Writes mib MiB of pseudo-random bytes (xorshift), which no file system or
// cipher can take a short cut through.
inline bool writeTestFile(const QString &path, qint64 mib)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (qint64 i = 0; i < mib; ++i) {
        auto *p = reinterpret_cast<quint64 *>(block.data());
        for (int j = 0; j < block.size() / 8; ++j) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            p[j] = x;
        }
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

// The peak resident memory of this process so far, in KiB.
inline long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A record as a sync run leaves it for an item of 4 KiB: its times, etag
// and file id follow from its inode number.
inline VYC::SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type, quint64 inode)
{
    VYC::SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._inode = inode;
    rec._modtime = 1700000000 + qint64(inode);
    rec._etag = "5f3a" + QByteArray::number(inode);
    rec._fileId = QByteArray::number(inode) + "ocabc";
    rec._fileSize = 4096;
    rec._remotePerm = VYC::RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
    rec._checksumHeader = "SHA1:0beec7b5ea3f0fdbc95d0dd47f3c5bc275da8a33";
    return rec;
}

}
