// The debug archive against zip -r of the same files, in the same run: a
// configuration with large logs (text logs and already compressed rotated
// ones) and the journals of two synchronised folders, filled with file
// records. Prints the wall time of each (best of the rounds) and the ratio
// archive / zip. Both compress with deflate at their default levels.
//
// Usage: benchdebugarchive [log MiB] [journal MiB] [rounds]
// Defaults: 100 MiB of logs, 100 MiB of journals, 3 rounds.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "debugarchive.h"
#include "folder.h"
#include "folderman.h"
#include "logger.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include "benchcommon.h"

using namespace VYC;

namespace {

// Text log lines as the logger writes them, about mib MiB.
bool writeTextLog(const QString &path, qint64 mib)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    qint64 written = 0;
    quint64 x = 0x2545F4914F6CDD1Dull;
    QByteArray chunk;
    while (written < mib * 1024 * 1024) {
        chunk.clear();
        for (int i = 0; i < 1000; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            chunk += "2026-12-13 13:05:59:" + QByteArray::number(qulonglong(x % 1000)) + " [ info skarvelin.sync.propagator ]:\t"
                + "Completed propagation of \"dir" + QByteArray::number(qulonglong(x % 97)) + "/file"
                + QByteArray::number(qulonglong(x % 100000)) + ".txt\" by VYC::PropagateDownloadFile(0x"
                + QByteArray::number(qulonglong(x), 16) + ") with status 4 etag " + QByteArray::number(qulonglong(x >> 3), 16) + "\n";
        }
        if (f.write(chunk) != chunk.size())
            return false;
        written += chunk.size();
    }
    return true;
}

// Fills the journal with file records, through the journal itself, until
// it holds about mib MiB; the last rows stay in its write-ahead log.
bool fillJournal(Folder *folder, qint64 mib)
{
    SyncJournalDb *journal = folder->journalDb();
    const QString path = journal->databaseFilePath();
    const qint64 target = mib * 1024 * 1024;
    for (qint64 i = 0;; ++i) {
        SyncJournalFileRecord record;
        record._path = "Documents/Projects/dir" + QByteArray::number(i % 500) + "/subdir" + QByteArray::number(i % 37)
            + "/a rather long file name " + QByteArray::number(i) + ".odt";
        record._inode = quint64(1000000 + i);
        record._modtime = 1700000000 + i;
        record._type = ItemTypeFile;
        record._etag = QByteArray::number(quint64(i) * 2654435761ull, 16) + QByteArray::number(i, 16);
        record._fileId = QByteArray::number(i + 1000000).rightJustified(8, '0') + "ocb3x8s1yv9k";
        record._fileSize = i * 977;
        record._checksumHeader = "SHA1:" + QByteArray::number(quint64(i) * 11400714819323198485ull, 16).rightJustified(40, '0');
        if (!journal->setFileRecord(record))
            return false;
        if (i % 5000 == 4999) {
            journal->commit(QStringLiteral("bench fill"));
            if (QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size() >= target)
                break;
        }
    }
    journal->commit(QStringLiteral("bench fill"));
    // A last write, still in the write-ahead log when the archive is made.
    journal->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Documents/Old/") });
    return true;
}

double bestOf(int rounds, const std::function<bool()> &work)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (!work())
            return -1;
        const double s = t.nsecsElapsed() / 1e9;
        if (best < 0 || s < best)
            best = s;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 logMiB = args.size() > 1 ? args.at(1).toLongLong() : 100;
    const qint64 journalMiB = args.size() > 2 ? args.at(2).toLongLong() : 100;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 3;

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString configDir = work.filePath(QStringLiteral("config"));
    ConfigFile::setConfDir(configDir);
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("monoIcons"), false);
    }

    // Logs: two thirds text, one third rotated and compressed.
    const QString logDir = work.filePath(QStringLiteral("logs"));
    QDir().mkpath(logDir);
    const qint64 textMiB = logMiB * 2 / 3;
    const int textFiles = 4;
    for (int i = 0; i < textFiles; ++i) {
        if (!writeTextLog(logDir + QStringLiteral("/20261213_1305_skarvelin.log.%1").arg(i), qMax<qint64>(1, textMiB / textFiles)))
            return 1;
    }
    for (int i = 0; i < 3; ++i) {
        if (!BenchCommon::writeTestFile(logDir + QStringLiteral("/20261212_0900_skarvelin.log.%1.gz").arg(i),
                qMax<qint64>(1, (logMiB - textMiB) / 3)))
            return 1;
    }
    Logger::instance()->setLogDir(logDir);

    // Two folders whose journals share the journal size.
    auto account = AccountManager::createAccount();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1")));
    account->setDavUser(QStringLiteral("bench"));
    AccountStatePtr state(new AccountState(account));
    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    QStringList journals;
    for (const QString &alias : { QStringLiteral("docs"), QStringLiteral("photos") }) {
        const QString local = work.filePath(QStringLiteral("sync/") + alias);
        QDir().mkpath(local);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(local);
        def.targetPath = FolderDefinition::prepareTargetPath(QLatin1Char('/') + alias);
        Folder *folder = folderMan.addFolder(state.data(), def);
        if (!folder || !fillJournal(folder, qMax<qint64>(1, journalMiB / 2)))
            return 1;
        journals << folder->journalDb()->databaseFilePath();
    }

    qint64 inputBytes = QFileInfo(ConfigFile().configFile()).size();
    for (const QFileInfo &f : QDir(logDir).entryInfoList(QDir::Files))
        inputBytes += f.size();
    for (const QString &j : journals)
        inputBytes += QFileInfo(j).size();

    const QString archive = work.filePath(QStringLiteral("debug.zip"));
    const double archiveSeconds = bestOf(rounds, [&] { return writeDebugArchive(archive).isEmpty(); });
    const qint64 archiveBytes = QFileInfo(archive).size();

    // The same files with zip -r: the settings file, the log folder and the
    // journal databases.
    const QString zipped = work.filePath(QStringLiteral("reference.zip"));
    QStringList zipArgs { QStringLiteral("-r"), QStringLiteral("-q"), zipped, ConfigFile().configFile(), logDir };
    zipArgs += journals;
    // The journals are checkpointed by the archive; zip reads the same files.
    const double zipSeconds = bestOf(rounds, [&] {
        QFile::remove(zipped);
        QProcess zip;
        zip.start(QStringLiteral("zip"), zipArgs);
        return zip.waitForFinished(-1) && zip.exitCode() == 0;
    });
    const qint64 zipBytes = QFileInfo(zipped).size();

    if (archiveSeconds < 0 || zipSeconds < 0) {
        std::fprintf(stderr, "benchdebugarchive: a run failed\n");
        return 1;
    }
    std::printf("input:           %.1f MiB (logs %lld MiB, journals %lld MiB)\n", inputBytes / 1048576.0, logMiB, journalMiB);
    std::printf("debug archive:   %.3f s, %.1f MiB\n", archiveSeconds, archiveBytes / 1048576.0);
    std::printf("zip -r:          %.3f s, %.1f MiB\n", zipSeconds, zipBytes / 1048576.0);
    std::printf("ratio archive/zip: %.2f (target: at most 1.5)\n", archiveSeconds / zipSeconds);
    return 0;
}
