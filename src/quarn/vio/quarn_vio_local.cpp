#include "quarn_vio_local.h"

#include "platform/directoryentries.h"
#include "vfs.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcQuarnLocal, "skarvelin.sync.quarn.vio_local", QtInfoMsg)

struct quarn_vio_handle_t
{
    VYC::Platform::DirectoryEntries entries;
    QByteArray path;
};

namespace {

ItemType typeFromMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return ItemTypeSoftLink;
    if (S_ISDIR(mode))
        return ItemTypeDirectory;
    if (S_ISREG(mode))
        return ItemTypeFile;
    // fifos, sockets and devices take no part in synchronisation
    return ItemTypeSkip;
}

void fillMetadata(quarn_file_stat_s *buf, const struct stat &st)
{
    buf->inode = static_cast<quint64>(st.st_ino);
    buf->device = static_cast<quint64>(st.st_dev);
    buf->size = static_cast<qint64>(st.st_size);
    // tv_sec already counts whole seconds downwards, also before 1970.
    buf->modtime = static_cast<qint64>(st.st_mtim.tv_sec);
    buf->changetime = static_cast<qint64>(st.st_ctim.tv_sec);
    buf->changetimeNs = static_cast<qint64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}

quarn_vio_handle_t *quarn_vio_local_opendir(const QString &name)
{
    auto handle = std::make_unique<quarn_vio_handle_t>();
    const QByteArray path = QFile::encodeName(name);
    if (!handle->entries.open(path))
        return nullptr; // errno from the failed open
    handle->path = path;
    return handle.release();
}

quarn_vio_handle_t *quarn_vio_local_fdopendir(int fd, const QString &name)
{
    auto handle = std::make_unique<quarn_vio_handle_t>();
    if (!handle->entries.openFd(fd))
        return nullptr; // errno from the failed fdopendir
    handle->path = QFile::encodeName(name);
    return handle.release();
}

std::unique_ptr<quarn_file_stat_s> quarn_vio_local_readdir(quarn_vio_handle_t *handle, VYC::Vfs *vfs)
{
    if (!handle) {
        errno = EBADF;
        return nullptr;
    }
    QByteArray name;
    struct stat st;
    int statErrno = 0;
    if (!handle->entries.next(&name, &st, &statErrno)) {
        if (errno != 0) {
            const int err = errno;
            qCWarning(lcQuarnLocal) << "readdir error" << err << "in" << handle->path << strerror(err);
            errno = err;
        }
        return nullptr;
    }

    auto file = std::make_unique<quarn_file_stat_s>();
    file->path = name;
    // Names beginning with a dot are this platform's hidden files.
    file->is_hidden = name.startsWith('.');

    if (statErrno != 0) {
        // Gone (or unreadable) between listing and stat: discovery drops it.
        qCInfo(lcQuarnLocal) << "Could not stat" << handle->path + '/' + name << strerror(statErrno);
        file->type = ItemTypeSkip;
        errno = 0;
        return file;
    }

    VYC::Platform::DirectoryEntryData entryData;
    entryData.directoryFd = handle->entries.fd();
    entryData.name = name.constData();
    entryData.stat = &st;
    if (!vfs || !vfs->statTypeVirtualFile(file.get(), &entryData))
        file->type = typeFromMode(st.st_mode);
    fillMetadata(file.get(), st);
    errno = 0;
    return file;
}

int quarn_vio_local_closedir(quarn_vio_handle_t *handle)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    const int rc = handle->entries.close();
    const int err = errno;
    delete handle;
    if (rc != 0)
        errno = err;
    return rc;
}

int quarn_vio_local_stat(const QString &path, quarn_file_stat_s *buf)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) {
        const int err = errno;
        // A path removed a moment ago is what a sync folder in use is full
        // of: the caller takes it as gone. Anything else is worth a look.
        if (err == ENOENT || err == ENOTDIR)
            qCDebug(lcQuarnLocal) << "lstat failed on" << path << strerror(err);
        else
            qCWarning(lcQuarnLocal) << "lstat failed on" << path << strerror(err);
        errno = err;
        return -1;
    }
    fillMetadata(buf, st);
    return 0;
}
