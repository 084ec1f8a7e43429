/*
 * Checks parseEtag and the FileSystem helpers for size, time, inode, comparison and recursive
 * removal, the latter against real files. A slot that touches the disk builds its own
 * QTemporaryDir, so nothing passes from one slot to the next and their order does not matter. A
 * slot with a matching _data function runs once per row of that table; QTEST then compares a
 * result with the row's column of the given name. Expected values are literals or come from direct
 * POSIX calls such as stat.
 */
#include <QtTest>

#include "filesystem.h"
#include "testfiles.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace VYC;
using TestFiles::makeFile;

namespace {

// Goes through utimes rather than FileSystem::setModTime, so that the getter is checked apart from
// the setter. A failing QCOMPARE leaves just this helper: the failure is recorded, but the calling
// slot runs on.
void setMtime(const QString &path, qint64 secs)
{
    struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    QCOMPARE(::utimes(path.toLocal8Bit().constData(), tv), 0);
}

} // namespace

class TestSyncFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void parseEtagNormalises_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("etag");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        // Marker, quotes and suffix come off together: W/"abc-gzip" leaves abc.
        QTest::newRow("weak gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("two quotes") << QByteArray("\"\"") << QByteArray("");
        // A single quote is the first and the last character at once; it is no pair, so it stays.
        QTest::newRow("one quote") << QByteArray("\"") << QByteArray("\"");
        // The suffix goes wherever it stands, not just at the end: a-gzipb-gzip leaves ab.
        QTest::newRow("gzip twice") << QByteArray("\"a-gzipb-gzip\"") << QByteArray("ab");
        QTest::newRow("unbalanced quote") << QByteArray("\"abc") << QByteArray("\"abc");
        QTest::newRow("weak only") << QByteArray("W/") << QByteArray("");
    }
    void parseEtagNormalises()
    {
        QFETCH(QByteArray, header);
        QTEST(parseEtag(header.constData()), "etag");
    }

    void parseEtagOfNothingIsEmpty()
    {
        QVERIFY(parseEtag(nullptr).isEmpty());
    }

    void sizeTimeAndInodeOfAFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        makeFile(path, "hello");
        setMtime(path, 1600000000);
        QCOMPARE(FileSystem::getSize(path), qint64(5));
        QCOMPARE(FileSystem::getModTime(path), qint64(1600000000));

        struct stat st;
        QCOMPARE(::stat(path.toLocal8Bit().constData(), &st), 0);
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(path, &inode));
        QCOMPARE(inode, quint64(st.st_ino));

        // The value 77 shows whether a failing call writes to its output parameter; it must not.
        quint64 untouched = 77;
        QVERIFY(!FileSystem::getInode(dir.filePath(QStringLiteral("missing")), &untouched));
        QCOMPARE(untouched, quint64(77));
        // Size 0 is also what an empty file has, so the size alone does not tell a caller whether
        // the file exists.
        QCOMPARE(FileSystem::getSize(dir.filePath(QStringLiteral("missing"))), qint64(0));
    }

    void setModTimeBeyond2038()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        makeFile(path, "x");
        // Times past 2038 need all 64 bits.
        for (const qint64 t : {qint64(1000), qint64(4294967294LL)}) {
            // 4294967294 is 2^32 - 2. The largest signed 32-bit time is 2147483647, and the low 32
            // bits read as a signed number would come back as -2.
            QVERIFY(FileSystem::setModTime(path, t));
            QCOMPARE(FileSystem::getModTime(path), t);
        }
        QVERIFY(!FileSystem::setModTime(dir.filePath(QStringLiteral("missing")), 1000));
    }

    // The two predicates are no opposites: where the previous time is unknown, both may answer
    // true.
    void changeDetection_data()
    {
        QTest::addColumn<qint64>("previousSize");
        QTest::addColumn<qint64>("previousMtime");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<bool>("unchanged");
        // The file holds 5 bytes and has the time 1600000000.
        QTest::newRow("same") << qint64(5) << qint64(1600000000) << false << true;
        QTest::newRow("other size") << qint64(6) << qint64(1600000000) << true << false;
        QTest::newRow("other time") << qint64(5) << qint64(1500000000) << true << false;
        // A previous time of 0 differs from 1600000000, so fileChanged says true;
        // verifyFileUnchanged leaves the time out and finds 5 bytes equal to 5.
        QTest::newRow("unknown previous time") << qint64(5) << qint64(0) << true << true;
        // The size still counts without a time: 4 against 5 settles both answers.
        QTest::newRow("unknown previous time, other size") << qint64(4) << qint64(0) << true << false;
    }
    void changeDetection()
    {
        QFETCH(qint64, previousSize);
        QFETCH(qint64, previousMtime);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        makeFile(path, "hello");
        setMtime(path, 1600000000);
        QTEST(FileSystem::fileChanged(path, previousSize, previousMtime), "changed");
        QTEST(FileSystem::verifyFileUnchanged(path, previousSize, previousMtime), "unchanged");
    }

    void unreadableTimeDisablesTheComparison()
    {
        // Without a current time there is nothing to tell a change by.
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QCOMPARE(FileSystem::getModTime(missing), qint64(0));
        // The missing file has size 0 against the 123 passed in, yet verifyFileUnchanged accepts
        // it: with a current time of 0 the size is not held against the file either.
        QVERIFY(FileSystem::verifyFileUnchanged(missing, 123, 1600000000));
        QVERIFY(FileSystem::fileChanged(missing, 123, 1600000000));
    }

    void fileEqualsComparesEveryByte_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        // 20000 bytes reach past offset 16384 and leave a shorter rest of 3616 bytes, so a
        // comparison in blocks of 16384 has to get both a full and a partial block right.
        const QByteArray big(20000, 'x');
        QByteArray bigLastDiffers = big;
        // Writing through operator[] detaches the copy, so big itself keeps its x bytes.
        bigLastDiffers[19999] = 'y';
        QByteArray blockBoundaryDiffers = big;
        blockBoundaryDiffers[16384] = 'y';
        QTest::newRow("equal large") << big << big << true;
        QTest::newRow("last byte differs") << big << bigLastDiffers << false;
        QTest::newRow("first byte of second block differs") << big << blockBoundaryDiffers << false;
        // The shorter content is a prefix of the longer one: comparing just the common bytes would
        // call them equal.
        QTest::newRow("different sizes") << QByteArray("abc") << QByteArray("abcd") << false;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    }
    void fileEqualsComparesEveryByte()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("a")), a);
        makeFile(dir.filePath(QStringLiteral("b")), b);
        QTEST(FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b"))), "equal");
        QVERIFY(FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("a"))));
    }

    void fileEqualsOfAMissingFileIsFalse()
    {
        QTemporaryDir dir;
        makeFile(dir.filePath(QStringLiteral("a")), "x");
        QVERIFY(!FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("missing"))));
    }

    void removeRecursivelyReportsEveryEntry()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("tree"));
        makeFile(root + QStringLiteral("/a.txt"), "a");
        makeFile(root + QStringLiteral("/.hidden"), "h");
        makeFile(root + QStringLiteral("/sub/b.txt"), "b");

        QStringList files;
        QStringList dirs;
        QStringList errors;
        // Paths are made relative to root, which turns root itself into ".".
        QVERIFY(FileSystem::removeRecursively(root, [&](const QString &path, bool isDir) {
            (isDir ? dirs : files).append(QDir(root).relativeFilePath(path));
        }, &errors));
        QVERIFY(errors.isEmpty());
        // A directory listing has no fixed order, so the files are sorted. The folders are not:
        // "sub" has to be reported before ".", as a folder can be removed only once it is empty.
        files.sort();
        QCOMPARE(files, (QStringList{QStringLiteral(".hidden"), QStringLiteral("a.txt"), QStringLiteral("sub/b.txt")}));
        QCOMPARE(dirs, (QStringList{QStringLiteral("sub"), QStringLiteral(".")}));
        QVERIFY(!QFileInfo::exists(root));
    }

    void removeRecursivelyNeverFollowsLinks()
    {
        QTemporaryDir dir;
        const QString outside = dir.filePath(QStringLiteral("outside"));
        makeFile(outside + QStringLiteral("/keep.txt"), "keep");
        const QString root = dir.filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::link(outside, root + QStringLiteral("/dirlink")));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep.txt"), root + QStringLiteral("/filelink")));
        // QFileInfo::exists follows links and is false for a dangling one. A removal that asked it
        // first would leave this entry behind and then fail on the folder.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), root + QStringLiteral("/dangling")));

        // The callback and the error list are both optional.
        QVERIFY(FileSystem::removeRecursively(root));
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/keep.txt")));
        QFile keep(outside + QStringLiteral("/keep.txt"));
        QVERIFY(keep.open(QIODevice::ReadOnly));
        QCOMPARE(keep.readAll(), QByteArray("keep"));
    }

    void removeRecursivelyKeepsGoingAfterAFailure()
    {
        // Root may remove anything from a read-only folder, but not an
        // immutable file.
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("tree"));
        makeFile(root + QStringLiteral("/a.txt"), "a");
        makeFile(root + QStringLiteral("/stuck/locked.txt"), "l");
        makeFile(root + QStringLiteral("/z.txt"), "z");
        const QString locked = root + QStringLiteral("/stuck/locked.txt");
        bool madeStuck = false;
        if (::geteuid() == 0) {
            madeStuck = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), locked}) == 0;
        } else {
            // Unlinking a file needs write permission on its folder, so the folder loses it, not
            // the file.
            madeStuck = QFile::setPermissions(root + QStringLiteral("/stuck"), QFile::ReadOwner | QFile::ExeOwner);
        }
        // QProcess::execute gives a nonzero number both when chattr fails and when it cannot be
        // started, so either case ends here.
        if (!madeStuck)
            QSKIP("cannot make a file undeletable on this file system");

        QStringList removed;
        QStringList errors;
        const bool ok = FileSystem::removeRecursively(root, [&](const QString &path, bool) {
            removed.append(QDir(root).relativeFilePath(path));
        }, &errors);

        // Undone before the checks: a failing one returns at once, and the temporary folder could
        // then not be cleaned up.
        if (::geteuid() == 0)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), locked});
        else
            QFile::setPermissions(root + QStringLiteral("/stuck"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QVERIFY(!ok);
        removed.sort();
        // What stayed is not reported as removed: neither locked.txt nor the two folders that hold
        // it.
        QCOMPARE(removed, (QStringList{QStringLiteral("a.txt"), QStringLiteral("z.txt")}));
        // The folders "stuck" and "tree" stay because of the file in them and add no errors of
        // their own.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("Error removing \"%1\": ").arg(locked)), qPrintable(errors.first()));
        QVERIFY(QFileInfo::exists(locked));
        QVERIFY(QFileInfo::exists(root));
    }
};

QTEST_GUILESS_MAIN(TestSyncFileSystem)
#include "testsyncfilesystem.moc"
