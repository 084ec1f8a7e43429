// Listing a local tree of 100 000 entries (entry name, type, size, time and
// inode of each) next to `find -printf` printing the same facts for the same
// tree in the same run. Best of a few runs, with the tree in the cache.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "vio/quarn_vio_local.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int runs = 3;

// Returns the number of entries below path, path itself left out, which is what find counts with
// -mindepth 1. A directory that cannot be opened adds nothing for its contents, though its parent
// has already counted the directory itself.
qint64 listTree(const QString &path)
{
    qint64 count = 0;
    quarn_vio_handle_t *handle = quarn_vio_local_opendir(path);
    if (!handle)
        return 0;
    // Subdirectories are only noted here and entered after the handle is closed, so one directory
    // handle is open at a time however deep the tree goes.
    QStringList subdirs;
    while (auto entry = quarn_vio_local_readdir(handle, nullptr)) {
        ++count;
        if (entry->type == ItemTypeDirectory)
            subdirs.append(path + QLatin1Char('/') + QString::fromUtf8(entry->path));
    }
    quarn_vio_local_closedir(handle);
    for (const QString &sub : qAsConst(subdirs))
        count += listTree(sub);
    return count;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int dirs = 100;
    // An argument of 9 gives 100 * (9 + 1) = 1000 entries; text that is no number reads as 0 and
    // leaves just the 100 folders.
    const int filesPerDir = argc > 1 ? QByteArray(argv[1]).toInt() : 999; // 100 * (999 + 1) = 100 000 entries

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("tree"));
    for (int d = 0; d < dirs; ++d) {
        const QString dir = root + QStringLiteral("/folder %1").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < filesPerDir; ++f) {
            const QByteArray p = QFile::encodeName(dir + QStringLiteral("/file-%1.txt").arg(f));
            const int fd = open(p.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                if (write(fd, p.constData(), static_cast<size_t>(f % 64)) < 0)
                    std::perror("write");
                close(fd);
            }
        }
    }

    qint64 ourCount = 0;
    double ours = 1e100, ref = 1e100;
    qint64 findLines = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        // The clock already runs, so find's time includes starting and ending its process; writing
        // to /dev/null keeps reading a pipe out of it.
        QProcess find;
        find.setStandardOutputFile(QStringLiteral("/dev/null"));
        find.start(QStringLiteral("find"), {root, QStringLiteral("-mindepth"), QStringLiteral("1"), QStringLiteral("-printf"),
                                                QStringLiteral("%y %s %T@ %i %f\\n")});
        find.waitForFinished(-1);
        ref = qMin(ref, t.nsecsElapsed() / 1e9);

        t.restart();
        ourCount = listTree(root);
        ours = qMin(ours, t.nsecsElapsed() / 1e9);
    }
    {
        // An untimed run for the count: the names made above hold no newline, so one newline
        // stands for one entry.
        QProcess find;
        find.start(QStringLiteral("find"), {root, QStringLiteral("-mindepth"), QStringLiteral("1")});
        find.waitForFinished(-1);
        findLines = find.readAllStandardOutput().count('\n');
    }

    std::printf("listing %lld entries (best of %d runs)\n", static_cast<long long>(ourCount), runs);
    std::printf("ours        %8.1f ms\n", ours * 1000);
    std::printf("find -printf %7.1f ms\n", ref * 1000);
    std::printf("ours/find   %8.2f (time ratio, lower is better)\n", ours / ref);
    // A mismatch fails the run only after the times are printed; the count compared is the last
    // round's.
    if (ourCount != findLines) {
        std::printf("ENTRY COUNTS DIFFER: find saw %lld\n", static_cast<long long>(findLines));
        return 1;
    }
    return 0;
}
