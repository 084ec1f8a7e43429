// The folder watcher on a large tree: arming the inotify watches of every
// directory against `find DIR -type d` over the same tree, in the same run;
// and the time the GUI thread spends expanding an overflow (the whole tree
// listed below the root). Prints each time (best of three) and the ratio.
//
// Usage: benchfolderwatcher [directories] [files per directory]
// Default: 5 000 directories of 20 files (100 000 files), 100 per level-one
// directory. The watches count against fs.inotify.max_user_watches.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "folderwatcher.h"
#include "platform/dirwatcher.h"

using namespace VYC;

namespace {

qint64 bestOf(int runs, const std::function<qint64()> &measure)
{
    qint64 best = -1;
    for (int i = 0; i < runs; ++i) {
        const qint64 t = measure();
        if (t < 0)
            return -1;
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int directories = argc > 1 ? atoi(argv[1]) : 5000;
    const int filesPerDirectory = argc > 2 ? atoi(argv[2]) : 20;

    QTemporaryDir tmp;
    const QString root = QDir(tmp.path()).canonicalPath() + QStringLiteral("/tree");
    for (int d = 0; d < directories; ++d) {
        const QString dir = root + QStringLiteral("/d%1/e%2").arg(d / 100).arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < filesPerDirectory; ++f) {
            QFile file(dir + QStringLiteral("/f%1").arg(f));
            if (!file.open(QIODevice::WriteOnly)) {
                fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
                return 1;
            }
        }
    }

    const qint64 findMs = bestOf(3, [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess find;
        find.setStandardOutputFile(QProcess::nullDevice());
        find.start(QStringLiteral("find"), { root, QStringLiteral("-type"), QStringLiteral("d") });
        if (!find.waitForFinished(-1) || find.exitCode() != 0)
            return qint64(-1);
        return timer.elapsed();
    });

    int watches = 0;
    bool unreliable = false;
    const qint64 armMs = bestOf(3, [&] {
        Platform::DirWatcher watcher(root);
        if (!watcher.open())
            return qint64(-1);
        QElapsedTimer timer;
        qint64 elapsed = -1;
        Platform::DirWatcher::Sink sink;
        sink.ready = [&] {
            elapsed = timer.elapsed();
            watcher.stop();
        };
        sink.unreliable = [&](const QString &) { unreliable = true; };
        timer.start();
        std::thread thread([&] { watcher.run(sink); });
        thread.join();
        watches = watcher.watchCount();
        return elapsed;
    });

    const qint64 expandMs = bestOf(3, [&] {
        QElapsedTimer timer;
        timer.start();
        QStringList paths{ root };
        FolderWatcher::appendSubPaths(QDir(root), paths);
        return timer.elapsed();
    });

    printf("tree: %d directories, %d files\n", directories, directories * filesPerDirectory);
    printf("find -type d:            %lld ms\n", findMs);
    printf("arming the watcher:      %lld ms (%d watches%s)\n", armMs, watches,
        unreliable ? ", watch limit reached" : "");
    if (findMs > 0 && armMs >= 0)
        printf("ratio arming / find:     %.2f (target at most 3)\n", double(armMs) / double(findMs));
    printf("overflow expansion on the GUI thread: %lld ms\n", expandMs);
    return 0;
}
