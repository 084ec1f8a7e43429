/*
 * Checks the FileSystem functions and c_utimes() on real files and compares the outcome with what
 * the disk shows, through contentOf() and the stat tool. Tests that need files make their own
 * temporary folder, and a slot ending in _data supplies the rows for the test it is named after.
 * The program also serves as its own helper: started with the hold-lock argument, main() runs
 * holdLock() instead of the tests, and lockedFilesAreSeen() drives such a child through its pipes.
 * The environment and the trash folder are shared by the whole process, so a test that changes
 * them has to put things back before it ends.
 */
#include <QtTest>

#include "filesystembase.h"
#include "testfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VYC;
using TestFiles::makeFile;

namespace {
// Used on both ends: lockedFilesAreSeen() passes it to the child and main() compares it, so the
// two cannot drift apart.
const char holdLockArg[] = "--hold-lock";

// Hands back a marker text when the file cannot be opened, so that a missing file does not compare
// equal to an empty one. The failure travels in the value because QVERIFY can only return from a
// void function.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// What the stat(1) tool reports, so the check does not share code with the
// functions under test.
QString statField(const QString &format, const QString &path)
{
    QProcess p;
    // The arguments go to the tool as a list and not through a shell, so a path with spaces or
    // backslashes needs no quoting.
    p.start(QStringLiteral("stat"), { QStringLiteral("-c"), format, path });
    // The exit code means something only after the process has ended, hence the order of the two
    // conditions. The marker text equals no mode, inode or time, so a comparison with an expected
    // value fails visibly.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("<stat failed>");
    // The tool ends its output with a newline, which would spoil the comparisons.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Child mode: take a lock of the given kind on the file, say so, and keep
// it until the parent closes our standard input.
int holdLock(const char *kind, const char *path)
{
    // Opened for writing too: a record lock of type F_WRLCK is refused on a descriptor that can
    // only read.
    const int fd = ::open(path, O_RDWR);
    if (fd < 0)
        return 2;
    int rc = -1;
    // The two kinds are separate on a local Linux file system: an flock() lock does not conflict
    // with an fcntl() lock, so each has to be tried by itself. Whatever is not "flock" takes the
    // fcntl() branch.
    if (std::strcmp(kind, "flock") == 0) {
        rc = ::flock(fd, LOCK_EX);
    } else {
        struct flock fl;
        // Zeroing sets l_start and l_len to 0. With SEEK_SET this means from the first byte, and a
        // length of 0 means up to the end of the file however far it grows, so the whole file is
        // covered.
        std::memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        rc = ::fcntl(fd, F_SETLKW, &fl);
    }
    // Exit code 2 stands for a file that did not open and 3 for a lock that was not granted, which
    // tells the two apart when the child ends early.
    if (rc != 0)
        return 3;
    std::printf("locked\n");
    // Output into a pipe is held in a buffer until it fills or the process ends. Without the flush
    // the parent would wait for "locked" while this process waits for the parent.
    std::fflush(stdout);
    char c;
    // read() gives 0 once the parent's end of the pipe is closed. That also happens when the
    // parent dies, so no lock holder is left behind. Bytes that do arrive are ignored.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    // Leaving the process closes the descriptor, which releases either kind of lock.
    return 0;
}
}

// Qt Test calls the private slots in the order they are declared, initTestCase() before the
// others, and runs a test once for each row of its _data slot.
class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A user's home folder exists: the trash of the home folder's volume
        // is the one in it, and the tests' files lie on that volume.
        QVERIFY(QDir().mkpath(QDir::homePath()));
    }

    void pathsAreUsedAsGiven_data()
    {
        // Name and type here must agree with the QFETCH in the test; a mismatch shows only when
        // the test runs.
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        QTest::newRow("absolute") << QStringLiteral("/home/a/b.txt");
        QTest::newRow("relative") << QStringLiteral("a/b");
        // A backslash is an ordinary character in a Linux file name. Turned into a slash, the path
        // would name a file b in a folder a.
        QTest::newRow("backslash is a name character") << QStringLiteral("/x/a\\b");
    }
    void pathsAreUsedAsGiven()
    {
        QFETCH(QString, path);
        QCOMPARE(FileSystem::pathtoUNC(path), path);
        QCOMPARE(FileSystem::longWinPath(path), path);
    }

    // An empty expected path stands for a refusal. The result is judged after the dots are
    // resolved: "a/../b.txt" goes down one and up one and stays inside, while "a/../../b.txt" goes
    // down one and up two and lands beside /root.
    void pathsInsideFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("expected");

        // inside
        QTest::newRow("file") << QStringLiteral("a.txt") << QStringLiteral("/root/a.txt");
        QTest::newRow("nested") << QStringLiteral("a/b/c.txt") << QStringLiteral("/root/a/b/c.txt");
        QTest::newRow("dot-dot that stays inside") << QStringLiteral("a/../b.txt") << QStringLiteral("/root/b.txt");
        // Begins with two dots but is a plain name, so a test for the prefix ".." alone would
        // refuse it wrongly.
        QTest::newRow("name starting with dots") << QStringLiteral("..a") << QStringLiteral("/root/..a");
        // escape attempts
        QTest::newRow("empty") << QString() << QString();
        // The dot resolves to the folder, which does not lie inside itself.
        QTest::newRow("the folder itself") << QStringLiteral(".") << QString();
        QTest::newRow("parent") << QStringLiteral("..") << QString();
        QTest::newRow("sibling") << QStringLiteral("../other/a.txt") << QString();
        QTest::newRow("climbing out deeper") << QStringLiteral("a/../../b.txt") << QString();
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << QString();
        // System calls take C strings that end at the first NUL, so this would open "a.txt"
        // although the QString ends in ".jpg". The NUL is added as a QChar because it has to
        // become part of the string.
        QTest::newRow("NUL inside") << QStringLiteral("a.txt") + QChar(0) + QStringLiteral(".jpg") << QString();
    }
    void pathsInsideFolder()
    {
        QFETCH(QString, relative);
        QFETCH(QString, expected);
        QCOMPARE(FileSystem::pathInsideFolder(QStringLiteral("/root"), relative), expected);
        // A trailing slash on the folder must neither change the verdict nor leave a double slash
        // in the result.
        QCOMPARE(FileSystem::pathInsideFolder(QStringLiteral("/root/"), relative), expected);
    }

    // The last part of the path decides, without regard to case. The rows that must fail differ by
    // one detail each: the leading dot, extra letters in front, another suffix.
    void excludeFileNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isExclude");

        QTest::newRow("folder list") << QStringLiteral(".sync-exclude.lst") << true;
        QTest::newRow("folder list in subfolder, other case") << QStringLiteral("A/.SYNC-EXCLUDE.LST") << true;
        QTest::newRow("old user list") << QStringLiteral("exclude.lst") << true;
        QTest::newRow("old user list in folder") << QStringLiteral("/home/u/.config/Exclude.lst") << true;
        QTest::newRow("without dot") << QStringLiteral("a/sync-exclude.lst") << false;
        QTest::newRow("suffix of a longer name") << QStringLiteral("a/myexclude.lst") << false;
        QTest::newRow("other") << QStringLiteral("exclude.txt") << false;
    }
    void excludeFileNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, isExclude);
        QCOMPARE(FileSystem::isExcludeFile(path), isExclude);
    }

    void existenceOfFilesAndLinks()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("a.txt"));
        makeFile(file, "abc");
        const QString dangling = dir.filePath(QStringLiteral("gone.lnk"));
        // Nothing is ever created at the target, so both links dangle; they differ only in the
        // suffix of their own names.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));
        const QString danglingOther = dir.filePath(QStringLiteral("gone"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), danglingOther));

        QVERIFY(FileSystem::fileExists(file));
        QVERIFY(FileSystem::fileExists(dir.path()));
        QVERIFY(!FileSystem::fileExists(dir.filePath(QStringLiteral("missing"))));
        // A shortcut file exists as an entry, wherever it points.
        QVERIFY(FileSystem::isLnkFile(dangling));
        QVERIFY(FileSystem::fileExists(dangling));
        // An existence check that follows links finds nothing behind a dangling one. The same
        // missing target gives true for "gone.lnk" and false for "gone", so the name makes the
        // difference.
        QVERIFY(!FileSystem::fileExists(danglingOther));
        // File information about another path is not taken as an answer.
        QVERIFY(!FileSystem::fileExists(dir.filePath(QStringLiteral("missing")), QFileInfo(file)));
        // The information is about the same path here, so it may serve as the answer.
        QVERIFY(FileSystem::fileExists(file, QFileInfo(file)));
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("plain names") << QStringLiteral("a.txt") << QStringLiteral("b.txt");
        QTest::newRow("shortcut names") << QStringLiteral("a.lnk") << QStringLiteral("b.lnk");
    }
    // The destination exists in both rows, and the plain rename() of the system would silently
    // replace it. The different contents "new" and "old" show which file is where afterwards.
    void renameNeverReplaces()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QTemporaryDir dir;
        const QString src = dir.filePath(from);
        const QString dst = dir.filePath(to);
        makeFile(src, "new");
        makeFile(dst, "old");

        QString error;
        QVERIFY(!FileSystem::rename(src, dst, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(contentOf(dst), QByteArray("old"));
        // The refused rename must leave the source in place as well, or its content would be lost.
        QCOMPARE(contentOf(src), QByteArray("new"));

        // Also without an error text.
        QVERIFY(!FileSystem::rename(src, dst));
        QCOMPARE(contentOf(dst), QByteArray("old"));
    }

    void renameMovesFilesAndFolders()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("a.txt")), "abc");
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("d/sub")));
        // The folder "target" serves twice: first as the place a file is moved into, later as the
        // existing folder that must not be renamed onto.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("target")));

        QString error;
        QVERIFY2(FileSystem::rename(dir.filePath(QStringLiteral("a.txt")), dir.filePath(QStringLiteral("target/b.txt")), &error),
            qPrintable(error));
        QCOMPARE(contentOf(dir.filePath(QStringLiteral("target/b.txt"))), QByteArray("abc"));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("a.txt"))));

        QVERIFY2(FileSystem::rename(dir.filePath(QStringLiteral("d")), dir.filePath(QStringLiteral("e")), &error), qPrintable(error));
        // The subfolder is looked up under the new name, which shows that the folder moved
        // together with what is in it.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("e/sub"))).isDir());

        // A folder is not renamed onto an existing one either.
        QVERIFY(!FileSystem::rename(dir.filePath(QStringLiteral("e")), dir.filePath(QStringLiteral("target")), &error));
        // Both folders are checked after the refusal, since neither may have been merged into the
        // other or moved.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("target/b.txt"))).exists());
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("e/sub"))).isDir());

        QVERIFY(!FileSystem::rename(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("x")), &error));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x"))));
    }

    // Replacing a file by rename changes the folder's entry and not the old file, so write
    // permission on the folder is enough and a read-only target is no obstacle.
    void replaceRenameOverwritesReadOnlyTarget()
    {
        QTemporaryDir dir;
        const QString src = dir.filePath(QStringLiteral(".download.tmp"));
        const QString dst = dir.filePath(QStringLiteral("file.txt"));
        makeFile(src, "new content");
        makeFile(dst, "old");
        QVERIFY(QFile::setPermissions(dst, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        QVERIFY(QFile::setPermissions(src, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // Read before the rename, as the source path is gone afterwards. A copy would get an inode
        // of its own, a rename keeps this one.
        const QString sourceInode = statField(QStringLiteral("%i"), src);

        QString error;
        QVERIFY2(FileSystem::uncheckedRenameReplace(src, dst, &error), qPrintable(error));
        QCOMPARE(contentOf(dst), QByteArray("new content"));
        QVERIFY(!QFile::exists(src));
        // The very file was moved into place, not copied over the old one.
        QCOMPARE(statField(QStringLiteral("%i"), dst), sourceInode);
        // 600 is the mode given to the source above; the replaced file had 440. Permissions come
        // along with the moved file.
        QCOMPARE(statField(QStringLiteral("%a"), dst), QStringLiteral("600"));
    }

    void replaceRenameFailureLeavesTargetUntouched()
    {
        QTemporaryDir dir;
        const QString dst = dir.filePath(QStringLiteral("file.txt"));
        makeFile(dst, "old");

        QString error;
        QVERIFY(!FileSystem::uncheckedRenameReplace(dir.filePath(QStringLiteral("missing")), dst, &error));
        // The message has to name the path that failed as well as the system's reason.
        QVERIFY2(error.contains(QStringLiteral("missing")), qPrintable(error));
        // The expected reason is built from ENOENT at run time, since its wording and encoding
        // depend on the locale.
        QVERIFY2(error.contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(error));
        QCOMPARE(contentOf(dst), QByteArray("old"));

        // A file cannot replace a folder.
        makeFile(dir.filePath(QStringLiteral("f")), "x");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        // The system refuses to rename a file over a folder, even an empty one like this. Both
        // must still be there afterwards.
        QVERIFY(!FileSystem::uncheckedRenameReplace(dir.filePath(QStringLiteral("f")), dir.filePath(QStringLiteral("folder")), &error));
        QCOMPARE(contentOf(dir.filePath(QStringLiteral("f"))), QByteArray("x"));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    }

    void removeDeletesOneFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("ro.txt"));
        makeFile(file, "x");
        // Deleting needs write permission on the folder and not on the file, so the read-only mode
        // must not stop remove().
        FileSystem::setFileReadOnly(file, true);

        QString error;
        QVERIFY2(FileSystem::remove(file, &error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(file));

        // A link is removed, not what it points to.
        const QString target = dir.filePath(QStringLiteral("target"));
        makeFile(target, "keep");
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("link"))));
        QVERIFY(FileSystem::remove(dir.filePath(QStringLiteral("link"))));
        QCOMPARE(contentOf(target), QByteArray("keep"));

        QVERIFY(!FileSystem::remove(dir.filePath(QStringLiteral("missing")), &error));
        QVERIFY(!error.isEmpty());
        // The error argument may be left out on failure too.
        QVERIFY(!FileSystem::remove(dir.filePath(QStringLiteral("missing"))));
    }

    void moveToTrashUsesTheDesktopTrash_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file") << false;
        QTest::newRow("folder") << true;
    }

    void moveToTrashUsesTheDesktopTrash()
    {
        QFETCH(bool, folder);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("gone"));
        // Nothing else creates the folder, so makeFile() has to make it together with the inner
        // file.
        if (folder)
            makeFile(path + QStringLiteral("/inner.txt"), "x");
        else
            makeFile(path, "x");

        QString error;
        QVERIFY2(FileSystem::moveToTrash(path, &error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(path));

        // Where the freedesktop.org trash keeps it: the item in files/, its
        // original path in info/.
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
        // The pattern leaves room for a suffix, because a trash may store an item under a changed
        // name when its own is taken.
        const QStringList infos = QDir(trash + QStringLiteral("/info")).entryList({ QStringLiteral("gone*.trashinfo") }, QDir::Files);
        QCOMPARE(infos.size(), 1);
        // The item and its info file share a base name: "gone.trashinfo" without its last 10
        // characters gives "gone", the name to look for in files/.
        const QString inTrash = trash + QStringLiteral("/files/") + infos.first().chopped(int(qstrlen(".trashinfo")));
        QCOMPARE(contentOf(folder ? inTrash + QStringLiteral("/inner.txt") : inTrash), QByteArray("x"));
        // The original path is stored percent-encoded, with the slashes left as they are.
        QVERIFY(contentOf(trash + QStringLiteral("/info/") + infos.first()).contains("Path=" + QUrl::toPercentEncoding(path, "/")));
        // The next row trashes an item called "gone" again and expects exactly one info file, so
        // the trash has to be empty by then. The whole trash folder goes, which is why the tests
        // need a home folder of their own.
        QVERIFY(QDir(trash).removeRecursively());
    }

    void moveToTrashFailureKeepsTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("a"));
        makeFile(file, "x");
        // A data folder that cannot hold a trash.
        const QString blocked = dir.filePath(QStringLiteral("not-a-folder"));
        // A regular file stands where the data folder should be, so no Trash folder can be created
        // below it.
        makeFile(blocked, "");
        const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocked));
        QString error;
        const bool moved = FileSystem::moveToTrash(file, &error);
        // Restored before the first check: a failing QVERIFY leaves the function, and later tests
        // would run with the blocked folder.
        qputenv("XDG_DATA_HOME", oldDataHome);
        QVERIFY(!moved);
        QVERIFY2(error.contains(file), qPrintable(error));
        QCOMPARE(contentOf(file), QByteArray("x"));
    }

    // Modes are octal. Read-only removes the write bit of owner, group and others: 775 becomes
    // 555. Writable gives the owner the bit and takes it from group and others: 444 and 664 both
    // end at 644.
    void readOnlyShowsInStat_data()
    {
        QTest::addColumn<QString>("startMode");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("endMode");

        QTest::newRow("all write bits cleared") << QStringLiteral("666") << true << QStringLiteral("444");
        QTest::newRow("owner only") << QStringLiteral("640") << true << QStringLiteral("440");
        QTest::newRow("executable kept") << QStringLiteral("775") << true << QStringLiteral("555");
        QTest::newRow("writable again for the owner only") << QStringLiteral("444") << false << QStringLiteral("644");
        QTest::newRow("group write dropped on writable") << QStringLiteral("664") << false << QStringLiteral("644");
    }
    void readOnlyShowsInStat()
    {
        QFETCH(QString, startMode);
        QFETCH(bool, readOnly);
        QFETCH(QString, endMode);

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        makeFile(file, "x");
        // The mode is set explicitly because that of a new file depends on the umask. The row's
        // text is read in base 8, so "640" becomes 0640.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(startMode.toUInt(nullptr, 8))) == 0);

        FileSystem::setFileReadOnly(file, readOnly);
        QCOMPARE(statField(QStringLiteral("%a"), file), endMode);
    }

    // The weak variant reports whether it changed anything and leaves a file alone that its owner
    // can already write. That is why 664 stays 664 here, while setFileReadOnly() turns it into
    // 644.
    void weakReadOnlyLeavesWritableFilesAlone_data()
    {
        QTest::addColumn<QString>("startMode");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("endMode");

        QTest::newRow("writable stays as it is") << QStringLiteral("664") << false << false << QStringLiteral("664");
        QTest::newRow("read-only made writable") << QStringLiteral("444") << false << true << QStringLiteral("644");
        // The group's write bit does not make the file writable for its owner. 464 therefore
        // counts as read-only and goes to 644, which also drops the group's bit.
        QTest::newRow("group-writable only made writable") << QStringLiteral("464") << false << true << QStringLiteral("644");
        QTest::newRow("read-only asked") << QStringLiteral("664") << true << true << QStringLiteral("444");
    }
    void weakReadOnlyLeavesWritableFilesAlone()
    {
        QFETCH(QString, startMode);
        QFETCH(bool, readOnly);
        QFETCH(bool, changed);
        QFETCH(QString, endMode);

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        makeFile(file, "x");
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(startMode.toUInt(nullptr, 8))) == 0);

        QCOMPARE(FileSystem::setFileReadOnlyWeak(file, readOnly), changed);
        QCOMPARE(statField(QStringLiteral("%a"), file), endMode);
    }

    void folderGetsOwnerPermissions()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("sync"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sync")));
        // The owner starts with no permission at all. Adding 700 to 055 gives 755, so what group
        // and others had is kept.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0055) == 0);
        FileSystem::setFolderMinimumPermissions(folder);
        QCOMPARE(statField(QStringLiteral("%a"), folder), QStringLiteral("755"));
    }

    void modificationTimesRoundTrip_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<qint64>("micros");

        QTest::newRow("2023") << qint64(1692453909) << qint64(0);
        QTest::newRow("after 2038") << qint64(4102444800) << qint64(250000);
        // 2147483648 is 2 to the power of 31, one more than a signed 32-bit number can hold; a
        // narrowed value would come back negative.
        QTest::newRow("just after the 32-bit limit") << qint64(2147483648) << qint64(1);
        QTest::newRow("before 1970") << qint64(-86400) << qint64(0);
    }
    void modificationTimesRoundTrip()
    {
        QFETCH(qint64, seconds);
        QFETCH(qint64, micros);

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        makeFile(file, "x");

        struct timeval times[2];
        // The first entry is the access time, the second the modification time. Ten seconds
        // between them make a mix-up of the two visible.
        times[0].tv_sec = time_t(seconds - 10);
        times[0].tv_usec = 0;
        times[1].tv_sec = time_t(seconds);
        times[1].tv_usec = suseconds_t(micros);
        QCOMPARE(c_utimes(file, times), 0);

        QCOMPARE(statField(QStringLiteral("%Y"), file), QString::number(seconds));
        QCOMPARE(statField(QStringLiteral("%X"), file), QString::number(seconds - 10));
        // Qt reports milliseconds, so the microseconds are cut down: 250000 adds 250 and 1 adds 0.
        QCOMPARE(QFileInfo(file).lastModified().toMSecsSinceEpoch(), seconds * 1000 + micros / 1000);
    }

    void timesWithoutValuesMeanNow()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        makeFile(file, "x");
        // Puts the file far into the past first; otherwise the time it was created would pass for
        // "now" even if the next call did nothing.
        struct timeval old[2] = { { 1000, 0 }, { 1000, 0 } };
        QCOMPARE(c_utimes(file, old), 0);

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(c_utimes(file, nullptr), 0);
        const qint64 mtime = statField(QStringLiteral("%Y"), file).toLongLong();
        QVERIFY(mtime >= before && mtime <= QDateTime::currentSecsSinceEpoch());
    }

    void timesOfMissingFileFail()
    {
        QTemporaryDir dir;
        // Cleared so that a value left by an earlier call cannot pass for the expected one.
        // Nothing that may set errno belongs between the call and its check.
        errno = 0;
        QCOMPARE(c_utimes(dir.filePath(QStringLiteral("missing")), nullptr), -1);
        QCOMPARE(errno, ENOENT);
        errno = 0;
        // Here the folder is missing as well as the file, and the answer has to be the same.
        QCOMPARE(c_utimes(dir.filePath(QStringLiteral("missing/deeper")), nullptr), -1);
        QCOMPARE(errno, ENOENT);
    }

    void lockedFilesAreSeen_data()
    {
        // The text goes to holdLock() in the child as the kind of lock.
        QTest::addColumn<QString>("kind");
        QTest::newRow("record lock") << QStringLiteral("fcntl");
        QTest::newRow("whole-file lock") << QStringLiteral("flock");
    }
    void lockedFilesAreSeen()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("doc.odt"));
        makeFile(file, "x");
        QVERIFY(!FileSystem::isFileLocked(file));
        QVERIFY(!FileSystem::isFileLocked(dir.filePath(QStringLiteral("missing"))));

        // The lock has to come from another process: record locks belong to a process and do not
        // conflict with requests made by the same one.
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(holdLockArg), kind, file });
        QVERIFY(holder.waitForStarted());
        QByteArray said;
        // Each read empties the buffer, so the output is collected piece by piece. The wait also
        // ends when the child quits, and the next check then reports the failure at once instead
        // of after a time-out.
        QTRY_VERIFY((said += holder.readAllStandardOutput()).contains("locked") || holder.state() == QProcess::NotRunning);
        QCOMPARE(holder.state(), QProcess::Running);

        QVERIFY(FileSystem::isFileLocked(file));
        // Asking does not take the lock away or keep one.
        QVERIFY(FileSystem::isFileLocked(file));

        // What Windows refuses for a file held without sharing is refused
        // here too: reading it for upload, renaming, replacing, deleting.
        const QString other = dir.filePath(QStringLiteral("other"));
        makeFile(other, "new");
        const QString lockedText = QStringLiteral("The file %1 is locked by another program").arg(file);
        QString error;
        QFile reader(file);
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&reader, &error, 0));
        QCOMPARE(error, lockedText);
        QVERIFY(!reader.isOpen());
        error.clear();
        QVERIFY(!FileSystem::rename(file, dir.filePath(QStringLiteral("moved")), &error));
        QCOMPARE(error, lockedText);
        error.clear();
        QVERIFY(!FileSystem::uncheckedRenameReplace(other, file, &error));
        QCOMPARE(error, lockedText);
        // Sparing the origin's probe still probes a locked destination.
        error.clear();
        QVERIFY(!FileSystem::uncheckedRenameReplace(other, file, &error, false, FileSystem::OriginLockCheck::Skip));
        QCOMPARE(error, lockedText);
        QVERIFY(!FileSystem::uncheckedRenameReplace(file, dir.filePath(QStringLiteral("moved")), &error));
        error.clear();
        QVERIFY(!FileSystem::remove(file, &error));
        QCOMPARE(error, lockedText);
        QVERIFY(!FileSystem::moveToTrash(file, &error));
        QVERIFY2(error.endsWith(QStringLiteral("it is locked by another program")), qPrintable(error));
        // One look at both files covers the refusals above: nothing was moved, replaced or deleted
        // on the way.
        QCOMPARE(contentOf(file), QByteArray("x"));
        QCOMPARE(contentOf(other), QByteArray("new"));

        // Closing the pipe ends the read loop in holdLock(). Exit code 0 then shows that the child
        // had the lock until this moment.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        QVERIFY(!FileSystem::isFileLocked(file));
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&reader, &error, 0));
        reader.close();
        // The calls refused before now succeed. Replacing moves "other" onto the file, which
        // leaves the name "other" free for the plain rename that follows.
        QVERIFY(FileSystem::uncheckedRenameReplace(other, file, &error));
        QCOMPARE(contentOf(file), QByteArray("new"));
        QVERIFY(FileSystem::rename(file, other, &error));
        QVERIFY(FileSystem::remove(other, &error));
    }

    void lockInThisProcessIsSeenToo()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f"));
        makeFile(file, "x");
        // An flock() lock belongs to the open file and not to the process, so a second open in the
        // same process runs into it. A record lock would not show up here.
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        QVERIFY(FileSystem::isFileLocked(file));
        ::close(fd);
        // The closed descriptor was the only one for that open file, so its lock went with it.
        QVERIFY(!FileSystem::isFileLocked(file));
    }

    void mountPointsCountAsJunctions()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("f")), "x");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("d")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("d")), dir.filePath(QStringLiteral("link"))));

        QVERIFY(!FileSystem::isJunction(dir.filePath(QStringLiteral("missing"))));
        QVERIFY(!FileSystem::isJunction(dir.filePath(QStringLiteral("d"))));
        QVERIFY(!FileSystem::isJunction(dir.filePath(QStringLiteral("f"))));
        QVERIFY(!FileSystem::isJunction(dir.filePath(QStringLiteral("link"))));
        // The root is a mount point too, but has no folder above it that it could be a junction
        // in.
        QVERIFY(!FileSystem::isJunction(QStringLiteral("/")));

        // /proc is a mount point wherever procfs is mounted.
        if (statField(QStringLiteral("%d"), QStringLiteral("/proc")) == statField(QStringLiteral("%d"), QStringLiteral("/")))
            QSKIP("no separate /proc mount here");
        // Reached only when /proc and / have different device numbers, as separately mounted file
        // systems do.
        QVERIFY(FileSystem::isJunction(QStringLiteral("/proc")));
    }

    void sharedReadStartsAtTheOffset()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        makeFile(path, "0123456789");

        QFile file(path);
        // A text left from before has to be cleared by a successful call.
        QString error = QStringLiteral("stale");
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 4));
        QVERIFY(error.isEmpty());
        // Offset 4 skips "0123".
        QCOMPARE(file.readAll(), QByteArray("456789"));

        // Another writer is not shut out while we read.
        QFile writer(path);
        QVERIFY(writer.open(QIODevice::Append));
        QCOMPARE(writer.write("AB"), qint64(2));
        writer.close();
        // The reader had reached the end at position 10; reading on from there gives just the two
        // appended bytes.
        QCOMPARE(file.readAll(), QByteArray("AB"));

        QFile missing(dir.filePath(QStringLiteral("missing")));
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QVERIFY(!error.isEmpty());
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, nullptr, 0));
    }

    void fileSystemNameOfTheVolume()
    {
        QTemporaryDir dir;
        const QString name = FileSystem::volumeFileSystemName(dir.path());
        // The journal asks for a file that does not exist yet.
        QCOMPARE(FileSystem::volumeFileSystemName(dir.filePath(QStringLiteral("not/yet/there.db"))), name);
        QCOMPARE(FileSystem::volumeFileSystemName(QString()), QString());

        const QString type = QString::fromLatin1(QStorageInfo(dir.path()).fileSystemType());
        // The comparison is limited to types listed here, for which the function is expected to
        // give the kernel's own name.
        const QStringList namedAsTheKernelDoes = { QStringLiteral("ext4"), QStringLiteral("btrfs"), QStringLiteral("xfs"),
            QStringLiteral("tmpfs"), QStringLiteral("overlay") };
        if (!namedAsTheKernelDoes.contains(type))
            QSKIP("temporary folder on a file system without a fixed name");
        QCOMPARE(name, type);
        QVERIFY(!name.contains(QStringLiteral("FAT")));
    }
};

int main(int argc, char *argv[])
{
    // Checked before anything of Qt is set up, because Qt Test would reject the argument as an
    // unknown option. The four arguments are the program, the flag, the kind of lock and the path.
    if (argc == 4 && std::strcmp(argv[1], holdLockArg) == 0)
        return holdLock(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    TestFileSystem test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testfilesystem.moc"
