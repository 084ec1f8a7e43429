/*
 * Puts a table of callbacks in front of SQLite's default file layer; each callback finds its
 * object through pAppData and passes the call to the real layer. Opening a file lays a small
 * header before the real layer's own file object, and the kind noted there from the open flags
 * later decides whether a read may fail and how a sync is counted. The sync log, the hold and the
 * number of waiting threads share one mutex. Open files point back to the object, so connections
 * must be closed before it is destroyed.
 */
#pragma once

// An SQLite file layer over the default one whose reads of main database
// files fail with a chosen result code: a failing disk, a full one, a lack
// of memory. It also notes each sync of a file to disk, on which thread,
// and can hold syncs made off one thread until let go, as a disk busy with
// other writes does. While a FaultySqliteVfs object lives it is SQLite's
// default layer, so every connection the code under test opens goes
// through it. One object at a time.

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace VYC {
namespace Test {

    class FaultySqliteVfs
    {
    public:
        FaultySqliteVfs()
        {
            // Looked up before registering: afterwards the default would be this very object, and
            // each forwarded call would come back to itself without end.
            _base = sqlite3_vfs_find(nullptr);
            std::memset(&_vfs, 0, sizeof(_vfs));
            // Version 1 of the table ends at xGetLastError, so SQLite does not look for the later
            // entries, which stay null.
            _vfs.iVersion = 1;
            // SQLite allocates this many bytes for each file it opens: the header here, then room
            // for the real layer's own object.
            _vfs.szOsFile = int(sizeof(File)) + _base->szOsFile;
            _vfs.mxPathname = _base->mxPathname;
            _vfs.zName = "brennova-faulty";
            _vfs.pAppData = this;
            _vfs.xOpen = &FaultySqliteVfs::open;
            // In this and the forwards below the real layer gets its own sqlite3_vfs as first
            // argument, not this one, whose pAppData it could not interpret.
            _vfs.xDelete = [](sqlite3_vfs *v, const char *name, int syncDir) { return base(v)->xDelete(base(v), name, syncDir); };
            _vfs.xAccess = [](sqlite3_vfs *v, const char *name, int flags, int *out) { return base(v)->xAccess(base(v), name, flags, out); };
            _vfs.xFullPathname = [](sqlite3_vfs *v, const char *name, int n, char *out) { return base(v)->xFullPathname(base(v), name, n, out); };
            _vfs.xDlOpen = [](sqlite3_vfs *v, const char *name) { return base(v)->xDlOpen(base(v), name); };
            _vfs.xDlError = [](sqlite3_vfs *v, int n, char *out) { base(v)->xDlError(base(v), n, out); };
            _vfs.xDlSym = [](sqlite3_vfs *v, void *h, const char *sym) { return base(v)->xDlSym(base(v), h, sym); };
            _vfs.xDlClose = [](sqlite3_vfs *v, void *h) { base(v)->xDlClose(base(v), h); };
            _vfs.xRandomness = [](sqlite3_vfs *v, int n, char *out) { return base(v)->xRandomness(base(v), n, out); };
            _vfs.xSleep = [](sqlite3_vfs *v, int us) { return base(v)->xSleep(base(v), us); };
            _vfs.xCurrentTime = [](sqlite3_vfs *v, double *out) { return base(v)->xCurrentTime(base(v), out); };
            _vfs.xGetLastError = [](sqlite3_vfs *v, int n, char *out) { return base(v)->xGetLastError(base(v), n, out); };
            sqlite3_vfs_register(&_vfs, 1);
        }

        ~FaultySqliteVfs()
        {
            // Without this a sync still held would wait for a release that nobody can give any
            // more.
            letGo();
            sqlite3_vfs_unregister(&_vfs);
        }

        // Reads of a main database file at or beyond `fromOffset` answer
        // `code`; SQLITE_OK reads normally again.
        void failReads(int code, sqlite3_int64 fromOffset = 0)
        {
            _readError = code;
            _fromOffset = fromOffset;
        }

        enum class FileKind { MainDb, WriteAheadLog, Other };
        struct Sync
        {
            std::thread::id thread;
            FileKind file;
        };
        // The log is written before a sync is held or carried out, so waiting and failing syncs
        // count too.
        int syncsOn(std::thread::id thread, FileKind file) const { return countSyncs(thread, true, file); }
        int syncsOffThread(std::thread::id thread, FileKind file) const { return countSyncs(thread, false, file); }
        void clearSyncs()
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _syncs.clear();
        }

        // Syncs made on any thread but `thread` wait until letGo().
        void holdSyncsOffThread(std::thread::id thread)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Flag and thread change under one lock, so no sync sees the hold with an outdated
            // free thread. Threads already waiting stay so even if they become the free one, as
            // their wait looks only at the flag.
            _holding = true;
            _freeThread = thread;
        }
        void letGo()
        {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _holding = false;
            }
            // The flag was changed under the mutex, so a sync cannot miss it between its check and
            // its wait; notifying after the unlock spares woken threads from blocking on it again.
            _changed.notify_all();
        }
        // How many syncs wait now.
        int held() const
        {
            std::lock_guard<std::mutex> lock(_mutex);
            return _waiting;
        }

    private:
        int countSyncs(std::thread::id thread, bool onThread, FileKind file) const
        {
            std::lock_guard<std::mutex> lock(_mutex);
            int count = 0;
            // With main database syncs logged from threads A, B and B, asking about A gives 1 when
            // onThread is true and 2 when it is false.
            for (const auto &sync : _syncs)
                count += (sync.thread == thread) == onThread && sync.file == file;
            return count;
        }

        struct File
        {
            // Must stay the first member: SQLite hands back a sqlite3_file pointer, which is cast
            // to File.
            sqlite3_file base;
            FaultySqliteVfs *owner;
            FileKind kind;
            sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
        };

        static sqlite3_vfs *base(sqlite3_vfs *v) { return static_cast<FaultySqliteVfs *>(v->pAppData)->_base; }
        static sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real(); }

        static int open(sqlite3_vfs *v, const char *name, sqlite3_file *file, int flags, int *outFlags)
        {
            auto *f = reinterpret_cast<File *>(file);
            // A null pMethods tells SQLite that the open failed and there is nothing to close; it
            // stays null unless the real open succeeds.
            f->base.pMethods = nullptr;
            f->owner = static_cast<FaultySqliteVfs *>(v->pAppData);
            f->kind = (flags & SQLITE_OPEN_MAIN_DB) ? FileKind::MainDb : (flags & SQLITE_OPEN_WAL) ? FileKind::WriteAheadLog : FileKind::Other;
            const int rc = base(v)->xOpen(base(v), name, f->real(), flags, outFlags);
            if (rc == SQLITE_OK && f->real()->pMethods)
                f->base.pMethods = methods(f->real()->pMethods->iVersion);
            return rc;
        }

        static int read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
        {
            auto *f = reinterpret_cast<File *>(file);
            // Only the start of a read counts: with _fromOffset 4096, a read of 4096 bytes at 0
            // passes and one at 4096 fails. Pages found in the write-ahead log still read
            // normally.
            if (f->kind == FileKind::MainDb && f->owner->_readError != SQLITE_OK && offset >= f->owner->_fromOffset)
                return f->owner->_readError;
            return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
        }

        static int sync(sqlite3_file *file, int flags)
        {
            auto *f = reinterpret_cast<File *>(file);
            auto *owner = f->owner;
            {
                std::unique_lock<std::mutex> lock(owner->_mutex);
                owner->_syncs.push_back({ std::this_thread::get_id(), f->kind });
                if (owner->_holding && std::this_thread::get_id() != owner->_freeThread) {
                    ++owner->_waiting;
                    // Waiting releases the mutex, so other threads can still log syncs, ask held()
                    // or call letGo(). The condition guards against spurious wakeups.
                    owner->_changed.wait(lock, [owner] { return !owner->_holding; });
                    --owner->_waiting;
                }
            }
            // Runs with the mutex released, so a slow disk does not block the counters or other
            // threads' syncs.
            return real(file)->pMethods->xSync(real(file), flags);
        }

        // Everything but reads and syncs goes to the real file unchanged.
        static const sqlite3_io_methods *methods(int version)
        {
            static sqlite3_io_methods m = [] {
                sqlite3_io_methods io;
                std::memset(&io, 0, sizeof(io));
                io.xClose = [](sqlite3_file *f) {
                    const int rc = real(f)->pMethods->xClose(real(f));
                    f->pMethods = nullptr;
                    return rc;
                };
                io.xRead = &FaultySqliteVfs::read;
                io.xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); };
                io.xTruncate = [](sqlite3_file *f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
                io.xSync = &FaultySqliteVfs::sync;
                io.xFileSize = [](sqlite3_file *f, sqlite3_int64 *size) { return real(f)->pMethods->xFileSize(real(f), size); };
                io.xLock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xLock(real(f), l); };
                io.xUnlock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
                io.xCheckReservedLock = [](sqlite3_file *f, int *out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); };
                io.xFileControl = [](sqlite3_file *f, int op, void *arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); };
                io.xSectorSize = [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); };
                io.xDeviceCharacteristics = [](sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
                io.xShmMap = [](sqlite3_file *f, int page, int size, int extend, void volatile **out) {
                    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
                };
                io.xShmLock = [](sqlite3_file *f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); };
                io.xShmBarrier = [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); };
                io.xShmUnmap = [](sqlite3_file *f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); };
                // Memory-mapped reads would go around xRead.
                io.xFetch = [](sqlite3_file *, sqlite3_int64, int, void **out) {
                    *out = nullptr;
                    // Success with a null pointer means that no mapping is available, and SQLite
                    // falls back to xRead.
                    return SQLITE_OK;
                };
                io.xUnfetch = [](sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; };
                return io;
            }();
            // SQLite uses the shared memory entries from version 2 and the fetch ones from 3. The
            // real file's version is kept so that nothing it lacks is called, and capped because
            // the table is filled no further: 1 stays 1, 4 becomes 3.
            m.iVersion = version < 3 ? version : 3;
            return &m;
        }

        // SQLite keeps a pointer to this while it is registered, so the object must stay where it
        // is.
        sqlite3_vfs _vfs;
        sqlite3_vfs *_base = nullptr;
        int _readError = SQLITE_OK;
        sqlite3_int64 _fromOffset = 0;
        // Mutable so that the const counting methods can lock it.
        mutable std::mutex _mutex;
        std::condition_variable _changed;
        std::vector<Sync> _syncs;
        bool _holding = false;
        std::thread::id _freeThread;
        int _waiting = 0;
    };

} // namespace Test
} // namespace VYC
