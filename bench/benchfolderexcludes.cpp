// An unchanged sync run over a tree whose folders each hold their own
// ".sync-exclude.lst", next to the same run over the same tree in which each
// list is an ordinary file of the same content, measured in the same run, as
// a ratio. Both trees live on the local disk and on the in-process test
// server and were synchronised once before; every timed run starts a fresh
// journal connection and engine, as one run of the console program does.
//
//   build/bin/benchfolderexcludes [folders] [files-per-folder] [runs]
// Defaults: 150 folders (10 top folders of 15 each) of 20 files, best of 5.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "account.h"
#include "benchsynctree.h"
#include "configfile.h"
#include "quarn_exclude.h"
#include "testserver.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");
const qint64 mtime = 1600000000;

// Patterns of the kind people keep per folder, one of them the folder's own;
// none matches a name of the tree, so both trees synchronise the same items.
QByteArray listContent(int folder)
{
    return "# build output of this folder\n*.tmp\nbuild/\ncache-*\n]*.part\nnotes/*.bak\nreport-" + QByteArray::number(folder)
        + "-*.pdf\n";
}

// One folder pair: a local tree, the same tree on a test server, and the
// journal of the run that synchronised them.
class Setup
{
public:
    Setup(bool withLists, int folders, int filesPerFolder)
    {
        _account = benchAccount(&_server, user, password);
        _localPath = _localDir.path() + QLatin1Char('/');
        _journalPath = _journalDir.path() + QStringLiteral("/journal.db");

        const int perTop = 15;
        for (int i = 0; i < folders; ++i) {
            const QString folder = QStringLiteral("top%1/folder%2").arg(i / perTop, 2, 10, QLatin1Char('0')).arg(i, 3, 10, QLatin1Char('0'));
            QDir().mkpath(_localPath + folder);
            const QString listName = withLists ? QStringLiteral(".sync-exclude.lst") : QStringLiteral("exclude-notes.txt");
            _ok = _ok && writeFileAt(_localPath + folder + QLatin1Char('/') + listName, listContent(i), mtime);
            for (int f = 0; f < filesPerFolder; ++f) {
                const QString path = folder + QStringLiteral("/file%1.txt").arg(f, 2, 10, QLatin1Char('0'));
                _ok = _ok && writeFileAt(_localPath + path, path.toUtf8(), mtime);
            }
        }
    }

    bool ok() const { return _ok; }

    // One sync run with a fresh journal connection and engine; its
    // milliseconds and the number of items it had to act on, or -1.
    qint64 run(int *actions)
    {
        *actions = 0;
        return timedRun(
            _account, _localPath, _journalPath,
            [actions](const SyncFileItemVector &items) {
                for (const auto &item : items) {
                    if (item->_instruction != QUARN_INSTRUCTION_NONE && item->_instruction != QUARN_INSTRUCTION_IGNORE)
                        ++*actions;
                }
            },
            [](SyncEngine &engine) {
                // As the console program: the system list beside the program.
                engine.excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
                return engine.excludedFiles().reloadExcludeFiles();
            });
    }

private:
    bool _ok = true;
    TestServer _server;
    AccountPtr _account;
    QTemporaryDir _localDir;
    QTemporaryDir _journalDir;
    QString _localPath;
    QString _journalPath;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int folders = argc > 1 ? QByteArray(argv[1]).toInt() : 150;
    const int filesPerFolder = argc > 2 ? QByteArray(argv[2]).toInt() : 20;
    const int runs = qMax(1, argc > 3 ? QByteArray(argv[3]).toInt() : 5);
    // The files are old; no upload waits for them to settle.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    if (!QFile::exists(ConfigFile::excludeFileFromSystem())) {
        std::fprintf(stderr, "no system exclude list at %s\n", qPrintable(ConfigFile::excludeFileFromSystem()));
        return 1;
    }

    Setup withLists(true, folders, filesPerFolder);
    Setup plain(false, folders, filesPerFolder);
    if (!withLists.ok() || !plain.ok()) {
        std::fprintf(stderr, "cannot write the trees\n");
        return 1;
    }

    // The first run uploads everything; the next ones take in the folders'
    // new ETags until a run finds nothing to do, before anything is timed.
    int actions = 0;
    for (Setup *s : { &withLists, &plain }) {
        int run = 0;
        do {
            if (s->run(&actions) < 0 || ++run > 4) {
                std::fprintf(stderr, "the set-up sync failed (%d items still to do)\n", actions);
                return 1;
            }
        } while (actions != 0);
    }

    // The two take turns, so a busy moment of the machine hits both; each
    // figure is the best of its runs.
    qint64 bestLists = -1, bestPlain = -1;
    for (int i = 0; i < runs; ++i) {
        for (Setup *s : { &withLists, &plain }) {
            const qint64 ms = s->run(&actions);
            if (ms < 0 || actions != 0) {
                std::fprintf(stderr, "an unchanged run failed or found work (%d items)\n", actions);
                return 1;
            }
            qint64 &best = s == &withLists ? bestLists : bestPlain;
            best = best < 0 ? ms : qMin(best, ms);
        }
    }

    const int files = folders * (filesPerFolder + 1);
    std::printf("unchanged sync run, %d folders of %d files and one list each (%d files), best of %d runs\n",
        folders, filesPerFolder, files, runs);
    std::printf("  each folder with its own .sync-exclude.lst: %6lld ms\n", static_cast<long long>(bestLists));
    std::printf("  the same tree, lists as ordinary files:     %6lld ms\n", static_cast<long long>(bestPlain));
    std::printf("  ratio with lists / without: %.2f (target at most 1.5)\n",
        bestPlain > 0 ? double(bestLists) / double(bestPlain) : 0.0);
    return 0;
}
