// Matching 100 000 paths against a few hundred exclude patterns, as the
// discovery phase does: the cost per path, next to the cost of one plain
// regular-expression match of each path's base name measured in this run.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "quarn_exclude.h"

#include <cstdio>

// Writes a generated pattern list to a temporary file, loads it through ExcludedFiles and times
// two matchers over the same in-memory paths. The paths and their item types sit in two parallel
// lists that share an index. The list has to be complete on disk before the reload, and a list
// that cannot be opened or loaded ends the program with 1 before any matching is timed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    QTemporaryDir folder;
    const QString localPath = folder.path() + QLatin1Char('/');
    ExcludedFiles excluded(localPath);

    // The patterns come from one list file, as the user's list does.
    QTemporaryDir config;
    QFile list(config.filePath(QStringLiteral("sync-exclude.lst")));
    if (!list.open(QIODevice::WriteOnly))
        return 1;
    int patternCount = 0;
    auto add = [&](const QString &p) {
        list.write(p.toUtf8() + '\n');
        ++patternCount;
    };
    // A typical system list plus a long user list.
    for (const char *p : {"*~", ".~lock.*", "~*.tmp", "*.part", "]*.tmp", ".DS_Store", "Thumbs.db", "*.swp", ".*.sw?",
             "node_modules/", ".git/", "build/", "__pycache__/", "*.pyc", "*.o", "*.obj", "Desktop.ini"}) {
        add(QString::fromLatin1(p));
    }
    // With the 17 patterns above, the four loops bring the count to 17 + 100 + 100 + 60 + 30 =
    // 307.
    for (int i = 0; i < 100; ++i)
        add(QStringLiteral("*.ext%1").arg(i));
    for (int i = 0; i < 100; ++i)
        add(QStringLiteral("cache-%1-*").arg(i));
    for (int i = 0; i < 60; ++i)
        add(QStringLiteral("project%1/out/*.log").arg(i));
    for (int i = 0; i < 30; ++i)
        add(QStringLiteral("docs/tmp%1/").arg(i));

    // Closing flushes the buffered patterns; the list is handed on by name, so unflushed lines
    // would be absent from the load.
    list.close();
    excluded.addExcludeFilePath(list.fileName());
    QElapsedTimer load;
    load.start();
    if (!excluded.reloadExcludeFiles())
        return 1;
    const double loadMs = load.nsecsElapsed() / 1e6;

    QStringList paths;
    QList<ItemType> types;
    for (int d = 0; d < 100; ++d) {
        // The module number keeps folders distinct when the project number wraps: d = 75 gives
        // "project5/src/module 75".
        const QString dir = QStringLiteral("project%1/src/module %2").arg(d % 70).arg(d);
        paths << dir;
        types << ItemTypeDirectory;
        for (int f = 0; f < 999; ++f) {
            const char *ext[] = {"txt", "odt", "jpg", "tmp", "ext7", "log", "cpp"};
            // The extension cycles with f: f = 11 picks index 4, so "file-11.ext7" fits the
            // pattern "*.ext7".
            paths << dir + QStringLiteral("/file-%1.%2").arg(f).arg(QLatin1String(ext[f % 7]));
            types << ItemTypeFile;
        }
    }

    QElapsedTimer t;
    int listed = 0;
    double ours = 1e100;
    for (int run = 0; run < 3; ++run) {
        // Reset for each run, so the printed count covers one pass, not three.
        listed = 0;
        t.start();
        for (int i = 0; i < paths.size(); ++i) {
            if (excluded.traversalPatternMatch(paths.at(i), types.at(i)) != QUARN_EXCLUDE_NONE)
                ++listed;
        }
        ours = qMin(ours, double(t.nsecsElapsed()));
    }

    QRegularExpression baseline(QStringLiteral("^(?:.*\\.tmp|.*\\.part)$"));
    // Compiles the expression now, which keeps that cost out of the first timed run.
    baseline.optimize();
    int hits = 0;
    double ref = 1e100;
    for (int run = 0; run < 3; ++run) {
        hits = 0;
        t.start();
        for (const QString &p : qAsConst(paths)) {
            // midRef avoids copying the name; without a slash, -1 + 1 starts at 0 and takes the
            // whole path.
            if (baseline.match(p.midRef(p.lastIndexOf(QLatin1Char('/')) + 1)).hasMatch())
                ++hits;
        }
        ref = qMin(ref, double(t.nsecsElapsed()));
    }

    std::printf("%d paths against %d patterns (best of 3 runs)\n", int(paths.size()), patternCount);
    std::printf("traversalPatternMatch: %8.0f ns per path (%d excluded)\n", ours / paths.size(), listed);
    std::printf("one base-name match:   %8.0f ns per path (%d hits)\n", ref / paths.size(), hits);
    std::printf("ratio                  %8.2f\n", ours / ref);
    std::printf("loading the list:      %8.1f ms\n", loadMs);
    return 0;
}
