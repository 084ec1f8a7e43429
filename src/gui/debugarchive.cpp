#include "debugarchive.h"

#include "accountsetupcommandlinemanager.h"
#include "configfile.h"
#include "folderman.h"
#include "logger.h"
#include "settingswriter.h"
#include "theme.h"

#include <KZip>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

namespace VYC {

Q_LOGGING_CATEGORY(lcDebugArchive, "skarvelin.gui.debugarchive", QtInfoMsg)

namespace {

// Regular file, read-write for the owner, read-only for the others.
constexpr mode_t memoryEntryPermissions = 0100644;

DebugArchiveEntry entryFor(const QString &path, const QString &archiveName)
{
    return { QFileInfo(path).absoluteFilePath(), archiveName };
}

// An argument with its URL password replaced; other arguments as they are.
QString withoutUrlPassword(const QString &argument)
{
    if (!argument.contains(QLatin1String("://")))
        return argument;
    QUrl url(argument);
    if (!url.isValid() || url.password().isEmpty())
        return argument;
    url.setPassword(QStringLiteral("***"));
    return url.toString();
}

// The folders in the folder manager's order; none before it exists.
Folder::Map folderMap()
{
    const auto *folderMan = FolderMan::instance();
    return folderMan ? folderMan->map() : Folder::Map();
}

bool writeMemoryEntry(KZip &zip, const QString &name, const QString &text)
{
    const QByteArray data = text.toUtf8();
    return zip.prepareWriting(name, QString(), QString(), data.size(), memoryEntryPermissions)
        && zip.writeData(data.constData(), data.size())
        && zip.finishWriting(data.size());
}

} // namespace

std::vector<DebugArchiveEntry> debugArchiveEntries()
{
    std::vector<DebugArchiveEntry> entries;

    const QFileInfo config(ConfigFile().configFile());
    entries.push_back(entryFor(config.absoluteFilePath(), config.fileName()));

    const auto logger = Logger::instance();
    if (!logger->logDir().isEmpty()) {
        // Directory order, as the logger leaves the files.
        const QDir dir(logger->logDir());
        const auto files = dir.entryInfoList(QDir::Files, QDir::Unsorted);
        for (const QFileInfo &file : files)
            entries.push_back(entryFor(file.absoluteFilePath(), QStringLiteral("logs/") + file.fileName()));
    } else if (logger->isLoggingToFile() && !logger->logFile().isEmpty() && logger->logFile() != QLatin1String("-")) {
        // The logger keeps the name of a file it has closed, and "-" is
        // standard output: only a file being written counts.
        const QFileInfo file(logger->logFile());
        entries.push_back(entryFor(file.absoluteFilePath(), file.fileName()));
    }

    const auto folders = folderMap();
    for (Folder *folder : folders) {
        const QFileInfo journal(folder->journalDb()->databaseFilePath());
        entries.push_back(entryFor(journal.absoluteFilePath(), journal.fileName()));
    }
    return entries;
}

QString debugArchiveParameters(const QStringList &arguments)
{
    QStringList shown;
    bool maskNext = false;
    for (const QString &argument : arguments) {
        if (maskNext) {
            shown << QStringLiteral("***");
        } else if (argument.startsWith(QLatin1String("--")) && argument.contains(QLatin1Char('='))
            && AccountSetupCommandLineManager::isSecretOption(argument.section(QLatin1Char('='), 0, 0))) {
            shown << argument.section(QLatin1Char('='), 0, 0) + QStringLiteral("=***");
        } else {
            shown << withoutUrlPassword(argument);
        }
        maskNext = AccountSetupCommandLineManager::isSecretOption(argument);
    }
    return shown.join(QLatin1Char(' '));
}

QStringList writeDebugArchive(const QString &fileName)
{
    QStringList problems;

    // Settings changes are written by the settings writer's thread; the
    // archive takes the file once every change made until now is in it.
    SettingsWriter::instance()->waitForDone();
    // A log file rotated out is compressed by the logger's own thread; the
    // archive lists the folder once that is done, and so finds each file
    // under the one name it keeps.
    Logger::instance()->waitForCompression();

    // The journals keep their latest commits in the write-ahead log until a
    // checkpoint; fold them into the database files first, so the archived
    // copies hold every committed row.
    const auto folders = folderMap();
    for (Folder *folder : folders)
        folder->journalDb()->walCheckpoint();

    // Writing goes to a temporary file that replaces the target on close,
    // so a failed archive leaves no half-written file behind.
    KZip zip(fileName);
    if (!zip.open(QIODevice::WriteOnly)) {
        const QString reason = zip.errorString();
        qCWarning(lcDebugArchive) << "Cannot write the debug archive" << fileName << reason;
        return { QCoreApplication::translate("VYC::DebugArchive", "Could not write %1: %2").arg(fileName, reason) };
    }

    for (const DebugArchiveEntry &entry : debugArchiveEntries()) {
        if (!zip.addLocalFile(entry.localPath, entry.archiveName)) {
            const QFileInfo info(entry.localPath);
            const QString reason = !info.exists()
                ? QCoreApplication::translate("VYC::DebugArchive", "the file does not exist")
                : QCoreApplication::translate("VYC::DebugArchive", "the file cannot be read");
            qCWarning(lcDebugArchive) << "Not in the debug archive:" << entry.localPath << reason;
            problems << QCoreApplication::translate("VYC::DebugArchive", "%1 is missing from the archive: %2")
                            .arg(QDir::toNativeSeparators(entry.localPath), reason);
        }
    }

    const bool memoryEntriesWritten
        = writeMemoryEntry(zip, QStringLiteral("__skarvelin_client_parameters.txt"), debugArchiveParameters(QCoreApplication::arguments()))
        && writeMemoryEntry(zip, QStringLiteral("__skarvelin_client_buildinfo.txt"),
            Theme::instance()->about() + QStringLiteral("\n\n") + Theme::instance()->aboutDetails());
    const QString writeError = zip.errorString();
    const bool closed = zip.close();
    if (!memoryEntriesWritten || !closed) {
        // An archive that lacks its own entries is not left behind either.
        if (closed)
            QFile::remove(fileName);
        QString reason = closed ? writeError : zip.errorString();
        if (reason.isEmpty())
            reason = QCoreApplication::translate("VYC::DebugArchive", "the archive could not be completed");
        qCWarning(lcDebugArchive) << "Cannot finish the debug archive" << fileName << reason;
        return { QCoreApplication::translate("VYC::DebugArchive", "Could not write %1: %2").arg(fileName, reason) };
    }
    return problems;
}

} // namespace VYC
