/*
 * Checks the local directory listing and stat calls against real entries made in temporary
 * directories. The listing tests share one helper that opens a directory, reads until null, closes
 * it, and returns the entries by name with the errno that ended the loop. Where metadata matters,
 * the expected numbers come from lstat on the same path. Two VfsOff subclasses are called back
 * while an entry is being classified: one claims entries, the other changes the directory under
 * the running listing. The failure tests call the functions directly and clear errno first, so
 * that the value they compare comes from that call.
 */
#include <QtTest>

#include "platform/directoryentries.h"
#include "shortruntimedir.h"
#include "vio/quarn_vio_local.h"
#include "vfs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace VYC;

namespace {

// Creates or truncates the file. It is closed, and so flushed, when f goes out of scope, which
// lets a later setModTime stick. A failure aborts the run, since the tests would mean nothing on a
// half-made directory.
void makeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Gives access and modification time the same value without following a link. The nanoseconds are
// added to the seconds, so a time before 1970 pairs a negative sec with a positive nsec.
void setModTime(const QString &path, qint64 sec, long nsec)
{
    struct timespec times[2];
    times[0].tv_sec = sec;
    times[0].tv_nsec = nsec;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        qFatal("utimensat failed");
}

// Result of one full pass over a directory. The map sorts by the bytes of the name, so tests can
// compare against a fixed list whatever order the file system returns.
struct Listing
{
    QMap<QByteArray, quarn_file_stat_s> entries;
    // 0 after a clean end. The initial -1 is no errno value, so it cannot be mistaken for a
    // finished pass.
    int endErrno = -1;
};

// Drives one handle from open to close and passes vfs on to each read, null when the caller gives
// none. A directory that cannot be opened aborts the run, so tests of that failure call opendir
// themselves.
Listing listAll(const QString &dir, Vfs *vfs = nullptr)
{
    Listing listing;
    quarn_vio_handle_t *handle = quarn_vio_local_opendir(dir);
    if (!handle)
        qFatal("opendir failed");
    for (;;) {
        // Null means both end and error, told apart by errno alone. A value left over from earlier
        // work would make a clean end look like a failure.
        errno = 0;
        auto entry = quarn_vio_local_readdir(handle, vfs);
        if (!entry)
            break;
        // Stored as a copy, so the listing stays usable after the handle is closed. An entry of
        // the same name would replace the earlier one.
        listing.entries.insert(entry->path, *entry);
    }
    // Saved before closedir, which may change errno.
    listing.endErrno = errno;
    if (quarn_vio_local_closedir(handle) != 0)
        qFatal("closedir failed");
    return listing;
}

// Claims entries whose name ends in ".vf" as placeholders.
class SuffixClaimingVfs : public VfsOff
{
public:
    // Checks that the entry data describes the entry, then claims it by its suffix alone, so a
    // directory named "c.vf" is claimed like a file. Returning false leaves the type to the
    // listing.
    bool statTypeVirtualFile(quarn_file_stat_s *stat, void *entryData) override
    {
        auto data = static_cast<Platform::DirectoryEntryData *>(entryData);
        // Recorded before the checks can return, so entries that are not claimed are counted too.
        // The name is copied because the buffer behind it belongs to the caller.
        seenNames.append(QByteArray(data->name));
        // The entry is reachable through the open directory.
        struct stat st;
        // The name is resolved relative to the open descriptor and must lead to the inode in the
        // entry's own stat data. Links are not followed, so a link is compared by its own inode.
        if (fstatat(data->directoryFd, data->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != data->stat->st_ino)
            return false;
        if (!QByteArray(data->name).endsWith(".vf"))
            return false;
        stat->type = ItemTypeVirtualFile;
        return true;
    }
    QList<QByteArray> seenNames;
};

// Removes every other entry of the directory while the first is classified,
// after the listing has already read the names.
class DeletingVfs : public VfsOff
{
public:
    explicit DeletingVfs(const QString &dir)
        : _dir(dir)
    {
    }
    // On the first call, removes every file but the one being classified. With "a" to "d",
    // whichever is read first survives and the other three are gone when their turn comes.
    // Returning false keeps the survivor an ordinary file.
    bool statTypeVirtualFile(quarn_file_stat_s *stat, void *) override
    {
        // A second pass would compare against another entry's name and remove the survivor as
        // well.
        if (!_done) {
            _done = true;
            const auto names = QDir(_dir).entryList(QDir::Files | QDir::Hidden);
            for (const QString &name : names) {
                if (name.toUtf8() != stat->path)
                    QFile::remove(_dir + QLatin1Char('/') + name);
            }
        }
        return false;
    }

private:
    QString _dir;
    bool _done = false;
};

}

class TestQuarnVioLocal : public QObject
{
    Q_OBJECT

private slots:
    // Puts one entry of each kind into a directory and compares every listed field with lstat.
    // Links are described as themselves: "l" has the size 5 of its target text "a.txt", not the 3
    // bytes of the file, and "dangling" is listed although its target does not exist.
    void listsEntriesWithTypesAndMetadata()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        makeFile(root + QStringLiteral("/a.txt"), "abc");
        makeFile(root + QStringLiteral("/.hidden"), "12345");
        makeFile(root + QStringLiteral("/\u00e4 b"), "");
        QVERIFY(QDir(root).mkdir(QStringLiteral("d")));
        QVERIFY(QFile::link(QStringLiteral("a.txt"), root + QStringLiteral("/l")));
        QVERIFY(QFile::link(QStringLiteral("missing"), root + QStringLiteral("/dangling")));
        QCOMPARE(mkfifo(QFile::encodeName(root + QStringLiteral("/p")).constData(), 0600), 0);
        // The largest possible nanosecond part: the listing has to drop it, as rounding would give
        // 1692453910.
        setModTime(root + QStringLiteral("/a.txt"), 1692453909, 999999999);
        // Stored as -2 s plus 0.5 s, so the whole seconds are -2. Rounding towards zero would give
        // -1.
        setModTime(root + QStringLiteral("/.hidden"), -2, 500000000); // 1.5 s before 1970

        const Listing listing = listAll(root);
        QCOMPARE(listing.endErrno, 0);
        // Byte order: "." sorts before the letters, and the UTF-8 lead byte 0xc3 after them. "."
        // and ".." must not show up.
        const QList<QByteArray> expectedNames{".hidden", "a.txt", "d", "dangling", "l", "p", "\xc3\xa4 b"};
        QCOMPARE(listing.entries.keys(), expectedNames);

        const QMap<QByteArray, ItemType> types{{".hidden", ItemTypeFile}, {"a.txt", ItemTypeFile},
            {"d", ItemTypeDirectory}, {"dangling", ItemTypeSoftLink}, {"l", ItemTypeSoftLink}, {"p", ItemTypeSkip},
            {"\xc3\xa4 b", ItemTypeFile}};
        for (auto it = listing.entries.cbegin(); it != listing.entries.cend(); ++it) {
            const QByteArray name = it.key();
            struct stat st;
            QCOMPARE(lstat(QFile::encodeName(root + QLatin1Char('/') + QString::fromUtf8(name)).constData(), &st), 0);
            QCOMPARE(ItemType(it->type), types.value(name));
            QCOMPARE(it->inode, quint64(st.st_ino));
            QCOMPARE(it->size, qint64(st.st_size));
            QCOMPARE(it->modtime, qint64(st.st_mtim.tv_sec));
            QCOMPARE(bool(it->is_hidden), name.startsWith('.'));
        }
        // Fixed numbers from the setup above, which hold independently of the comparison with
        // lstat.
        QCOMPARE(listing.entries.value("a.txt").size, qint64(3));
        QCOMPARE(listing.entries.value("a.txt").modtime, qint64(1692453909));
        QCOMPARE(listing.entries.value(".hidden").modtime, qint64(-2));
    }

    void socketIsSkipped()
    {
        // A folder whose path leaves the socket's name room in its address.
        ShortRuntimeDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("s")));
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path));
        // bind creates the socket's directory entry, which closing the descriptor does not remove.
        QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        const Listing listing = listAll(dir.path());
        close(fd);
        QCOMPARE(ItemType(listing.entries.value("s").type), ItemTypeSkip);
    }

    // The very first read has to return null with errno still 0, so "." and ".." are not handed
    // out.
    void emptyDirectoryEndsAtOnce()
    {
        QTemporaryDir dir;
        const Listing listing = listAll(dir.path());
        QVERIFY(listing.entries.isEmpty());
        QCOMPARE(listing.endErrno, 0);
    }

    // Paths are relative to a fresh directory that holds a single file named "file". A missing
    // last part and a missing parent give the same error.
    void opendirFailures_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<int>("error");
        QTest::newRow("missing") << QStringLiteral("nothing") << ENOENT;
        QTest::newRow("missing parent") << QStringLiteral("no/such") << ENOENT;
        QTest::newRow("a file") << QStringLiteral("file") << ENOTDIR;
    }
    void opendirFailures()
    {
        QFETCH(QString, relative);
        QFETCH(int, error);
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("file")), "x");
        errno = 0;
        QVERIFY(!quarn_vio_local_opendir(dir.filePath(relative)));
        QCOMPARE(errno, error);
    }

    void unreadableDirectoryIsPermissionDenied()
    {
        QTemporaryDir dir;
        const QString locked = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(locked));
        // Only the directory itself is closed, not the way to it.
        QCOMPARE(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        // QTemporaryDir makes its directory for the owner alone, so it was opened up above.
        // Otherwise the unprivileged child could be refused there already, and the EACCES would
        // say nothing about this directory.
        QCOMPARE(chmod(QFile::encodeName(locked).constData(), 0), 0);
        if (geteuid() != 0) {
            errno = 0;
            QVERIFY(!quarn_vio_local_opendir(locked));
            QCOMPARE(errno, EACCES);
        } else {
            // Permissions do not bind root: try as an unprivileged user in a
            // child process, which reports errno as its exit code.
            const pid_t pid = fork();
            QVERIFY(pid >= 0);
            if (pid == 0) {
                // The group goes first, because a process that has given up root may no longer
                // change it. Exit code 200 tells the parent that the switch failed.
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(200);
                errno = 0;
                // 100 stands for an unexpected success, distinct from EACCES. _exit leaves at
                // once, so the child does not run the cleanup of objects the parent still uses,
                // such as the temporary directory.
                _exit(quarn_vio_local_opendir(locked) ? 100 : errno);
            }
            int status = 0;
            QCOMPARE(waitpid(pid, &status, 0), pid);
            QVERIFY(WIFEXITED(status));
            if (WEXITSTATUS(status) == 200)
                QSKIP("cannot switch to an unprivileged user here");
            QCOMPARE(WEXITSTATUS(status), EACCES);
        }
        // Gives the owner access again before the temporary directory is removed.
        chmod(QFile::encodeName(locked).constData(), 0700);
    }

    // Lists the same directory with two vfs objects, so a difference in type can come only from
    // the vfs. The directory "c.vf" shows that its answer outranks the real type.
    void vfsDecidesAboutItsPlaceholders()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("a.vf")), "");
        makeFile(dir.filePath(QStringLiteral("b.txt")), "b");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("c.vf")));

        SuffixClaimingVfs vfs;
        const Listing listing = listAll(dir.path(), &vfs);
        QCOMPARE(ItemType(listing.entries.value("a.vf").type), ItemTypeVirtualFile);
        QCOMPARE(ItemType(listing.entries.value("c.vf").type), ItemTypeVirtualFile);
        QCOMPARE(ItemType(listing.entries.value("b.txt").type), ItemTypeFile);
        QCOMPARE(listing.entries.value("b.txt").size, qint64(1));
        // One question per entry, including "b.txt", which is then refused.
        QCOMPARE(vfs.seenNames.size(), 3);

        VfsOff off;
        const Listing offListing = listAll(dir.path(), &off);
        QCOMPARE(ItemType(offListing.entries.value("a.vf").type), ItemTypeFile);
        QCOMPARE(ItemType(offListing.entries.value("c.vf").type), ItemTypeDirectory);
    }

    // An entry that vanishes between the reading of its name and of its metadata is still
    // returned, as ItemTypeSkip, and does not end the listing with an error. Which name survives
    // depends on the directory order, so only counts are compared: 4 listed, 1 file, 3 skipped.
    void entryGoneBeforeItsMetadataIsSkipped()
    {
        QTemporaryDir dir;
        for (const char *name : {"a", "b", "c", "d"})
            makeFile(dir.filePath(QString::fromLatin1(name)), "x");
        DeletingVfs vfs(dir.path());
        const Listing listing = listAll(dir.path(), &vfs);
        QCOMPARE(listing.endErrno, 0);
        QCOMPARE(listing.entries.size(), 4);
        int skipped = 0;
        for (const auto &entry : listing.entries) {
            if (entry.type == ItemTypeSkip)
                ++skipped;
            else
                QCOMPARE(ItemType(entry.type), ItemTypeFile);
        }
        QCOMPARE(skipped, 3);
    }

    // Runs over a file and an absolute link to it. Had the link been followed, inode and modtime
    // would be those of the file, which is dated 1000000000. The type reads ItemTypeSkip, and the
    // path set beforehand stays.
    void statReportsThePathItself()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        const QString link = dir.filePath(QStringLiteral("l"));
        makeFile(file, "hello");
        setModTime(file, 1000000000, 0);
        QVERIFY(QFile::link(file, link));

        for (const QString &path : {file, link}) {
            struct stat st;
            QCOMPARE(lstat(QFile::encodeName(path).constData(), &st), 0);
            quarn_file_stat_s buf;
            buf.path = "untouched";
            QCOMPARE(quarn_vio_local_stat(path, &buf), 0);
            QCOMPARE(buf.inode, quint64(st.st_ino));
            QCOMPARE(buf.size, qint64(st.st_size));
            QCOMPARE(buf.modtime, qint64(st.st_mtim.tv_sec));
            QCOMPARE(ItemType(buf.type), ItemTypeSkip);
            QCOMPARE(buf.path, QByteArray("untouched"));
        }

        quarn_file_stat_s buf;
        errno = 0;
        QCOMPARE(quarn_vio_local_stat(dir.filePath(QStringLiteral("gone")), &buf), -1);
        QCOMPARE(errno, ENOENT);
        // A failed stat leaves the inode of a fresh buffer at 0.
        QCOMPARE(buf.inode, quint64(0));
    }

    // The level a failed stat is logged at: a path that is simply gone is
    // no news, other failures are warnings, none is critical.
    void failedStatLogLevel_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<int>("expectedErrno");
        QTest::addColumn<bool>("warned");
        QTest::newRow("removed") << QStringLiteral("gone") << ENOENT << false;
        QTest::newRow("folder removed") << QStringLiteral("gone/f") << ENOENT << false;
        // "f" is a file, so looking below it gives ENOTDIR, which counts as gone just like ENOENT.
        QTest::newRow("folder replaced by a file") << QStringLiteral("f/inner") << ENOTDIR << false;
        // 300 characters exceed the 255 bytes that common file systems allow for one name.
        QTest::newRow("name too long") << QString(300, QLatin1Char('n')) << ENAMETOOLONG << true;
    }

    void failedStatLogLevel()
    {
        QFETCH(QString, relativePath);
        QFETCH(int, expectedErrno);
        QFETCH(bool, warned);
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("f")), "x");

        // Static because a message handler is a plain function pointer and its lambda cannot
        // capture. It lives on between rows, hence the clear.
        static QList<QtMsgType> logged;
        logged.clear();
        const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &) {
            if (qstrcmp(context.category, "skarvelin.sync.quarn.vio_local") == 0)
                logged.append(type);
        });
        quarn_file_stat_s buf;
        errno = 0;
        const int rc = quarn_vio_local_stat(dir.filePath(relativePath), &buf);
        // Saved before restoring the handler or a comparison can change errno.
        const int err = errno;
        // Restored before the checks, since a failing check returns from the function at once and
        // would leave the handler installed.
        qInstallMessageHandler(previous);

        QCOMPARE(rc, -1);
        QCOMPARE(err, expectedErrno);
        QVERIFY(!logged.contains(QtCriticalMsg));
        QCOMPARE(logged.contains(QtWarningMsg), warned);
    }

    // A null handle is refused with -1 and EBADF, as close does for a bad descriptor.
    void closingNoHandleFails()
    {
        errno = 0;
        QCOMPARE(quarn_vio_local_closedir(nullptr), -1);
        QCOMPARE(errno, EBADF);
    }
};

QTEST_GUILESS_MAIN(TestQuarnVioLocal)
#include "testquarnviolocal.moc"
