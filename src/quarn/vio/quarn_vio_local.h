#pragma once

#include <QString>

#include "quarnexport.h"
#include "quarnfilestat.h"

#include <memory>

// Reading one local directory for discovery: the entries with the metadata
// that synchronisation compares. C-style, errors through errno; each handle
// is used by one thread at a time, and several handles may be read on
// different threads at once.

namespace VYC {
class Vfs;
}

struct quarn_vio_handle_t;

// A listing handle, or null with errno set (ENOENT when the directory does
// not exist, EACCES when it may not be read, ENOTDIR, ...).
QUARN_EXPORT quarn_vio_handle_t *quarn_vio_local_opendir(const QString &name);
// A listing handle for the directory open at fd (taken, also on failure),
// known as name in messages; null with errno set.
QUARN_EXPORT quarn_vio_handle_t *quarn_vio_local_fdopendir(int fd, const QString &name);

// The next entry ("." and ".." are skipped), or null: at the end errno is 0,
// on a read error it is set. The Vfs, when given, is asked first whether the
// entry is one of its placeholders. An entry whose metadata cannot be read
// (it vanished meanwhile) comes back as ItemTypeSkip.
QUARN_EXPORT std::unique_ptr<quarn_file_stat_s> quarn_vio_local_readdir(quarn_vio_handle_t *handle, VYC::Vfs *vfs);

// 0, or -1 with errno set; the handle is freed in both cases.
QUARN_EXPORT int quarn_vio_local_closedir(quarn_vio_handle_t *handle);

// Fills inode, size and modification time of the path itself (a link is not
// followed); 0, or -1 with errno set.
QUARN_EXPORT int quarn_vio_local_stat(const QString &path, quarn_file_stat_s *buf);
