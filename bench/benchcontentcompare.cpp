// A sync run after a backup was copied back over a synced folder with its
// sizes and times kept (cp -p): every file stands in its place with a new
// inode, so each is compared by content with its record, and nothing goes
// up. Small files, as most of a home folder's are. The files live on the
// local disk and on the in-process test server and were synchronised once
// before; every timed run starts a fresh journal connection and engine, as
// one run of the console program does. Before each run the files are put
// back again (not timed).
//
//   build/bin/benchcontentcompare [files] [files-per-folder] [runs] [bytes]
// Defaults: 2000 files in folders of 100, files of 4 KiB, 10 runs; prints
// the middle and the best run, and the milliseconds per file compared.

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

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

#include "account.h"
#include "benchsynctree.h"
#include "testserver.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");
const qint64 mtime = 1600000000;

class Setup
{
public:
    Setup(int files, int filesPerFolder, int bytes)
    {
        _account = benchAccount(&_server, user, password);
        _localPath = _localDir.path() + QLatin1Char('/');
        _journalPath = _journalDir.path() + QStringLiteral("/journal.db");

        _files = writeTree(_localPath, files, filesPerFolder, bytes, mtime, 3, 5);
        _ok = _files.size() == qMax(0, files);
    }

    bool ok() const { return _ok; }

    // Every file copied back over itself with its time kept: same size,
    // same time, new inode. All copies are made before the first one takes
    // its place, so that none gets the inode number another file of the
    // journal has: each is compared with its own record only.
    bool restore()
    {
        for (const QString &path : qAsConst(_files)) {
            const QString file = _localPath + path;
            QFile in(file);
            if (!in.open(QIODevice::ReadOnly) || !writeFileAt(file + QStringLiteral(".restored"), in.readAll(), mtime))
                return false;
        }
        for (const QString &path : qAsConst(_files)) {
            const QString file = _localPath + path;
            const QString copy = file + QStringLiteral(".restored");
            if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) != 0)
                return false;
        }
        return true;
    }

    // One sync run with a fresh journal connection and engine; its
    // milliseconds and the number of files it sent or fetched, or -1.
    qint64 run(int *transfers)
    {
        *transfers = 0;
        return timedRun(_account, _localPath, _journalPath, [transfers](const SyncFileItemVector &items) {
            for (const auto &item : items) {
                if (!item->isDirectory()
                    && (item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_SYNC
                        || item->_instruction == QUARN_INSTRUCTION_CONFLICT))
                    ++*transfers;
            }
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
    QStringList _files;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    const int filesPerFolder = argc > 2 ? QByteArray(argv[2]).toInt() : 100;
    const int runs = qMax(1, argc > 3 ? QByteArray(argv[3]).toInt() : 10);
    const int bytes = qMax(1, argc > 4 ? QByteArray(argv[4]).toInt() : 4096);
    // The files are old; no upload waits for them to settle.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    Setup setup(files, filesPerFolder, bytes);
    if (!setup.ok()) {
        std::fprintf(stderr, "cannot write the tree\n");
        return 1;
    }
    // The first run uploads everything; the next ones take in the folders'
    // new ETags until a run finds nothing to send.
    int transfers = 0;
    for (int run = 0;; ++run) {
        if (setup.run(&transfers) < 0 || run > 4) {
            std::fprintf(stderr, "the set-up sync failed (%d files still to send)\n", transfers);
            return 1;
        }
        if (transfers == 0)
            break;
    }
    // The record of each file now names the inode of the restore before.
    QVector<qint64> times;
    for (int i = 0; i < runs; ++i) {
        if (!setup.restore()) {
            std::fprintf(stderr, "cannot put the files back\n");
            return 1;
        }
        const qint64 ms = setup.run(&transfers);
        if (ms < 0 || transfers != 0) {
            std::fprintf(stderr, "the run after the restore failed or sent files (%d)\n", transfers);
            return 1;
        }
        times.append(ms);
    }
    std::sort(times.begin(), times.end());
    const qint64 middle = times.at(times.size() / 2);
    std::printf("sync run after cp -p of a backup, %d files of %d bytes in folders of %d, %d runs\n", files, bytes,
        filesPerFolder, runs);
    std::printf("  middle run: %6lld ms  best: %6lld ms  per file: %.3f ms\n", static_cast<long long>(middle),
        static_cast<long long>(times.first()), files > 0 ? double(middle) / files : 0.0);
    return 0;
}
