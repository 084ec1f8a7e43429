#include "downloadsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include "filesystembase.h"
#include "localtree.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcDownloadSupport, "skarvelin.sync.propagator.download", QtInfoMsg)

namespace {

    // Longest name part kept, in characters and in UTF-8 bytes: with the
    // leading "." and ".~" plus 4 hex digits the name stays below the 255
    // bytes a Linux file system allows for one name.
    constexpr int maxTmpNamePart = 242;

    QString truncateName(const QString &name)
    {
        QString result = name.left(maxTmpNamePart);
        if (result.size() < name.size() && result.at(result.size() - 1).isHighSurrogate())
            result.chop(1);
        while (result.toUtf8().size() > maxTmpNamePart) {
            result.chop(1);
            if (!result.isEmpty() && result.at(result.size() - 1).isHighSurrogate())
                result.chop(1);
        }
        return result;
    }

} // namespace

QString createDownloadTmpFileName(const QString &previous)
{
    QString dirPath;
    QString name = previous;
    const int slashPos = previous.lastIndexOf(QLatin1Char('/'));
    if (slashPos >= 0) {
        dirPath = previous.left(slashPos);
        name = previous.mid(slashPos + 1);
    }
    name = truncateName(name);

    const QString suffix = QString::number(Utility::rand(), 16);
    QString tmpName;
    if (!dirPath.isEmpty())
        tmpName = dirPath + QLatin1Char('/');
    tmpName += QLatin1Char('.') + name + QStringLiteral(".~") + suffix;
    return tmpName;
}

QString recallCopyName(const QString &path)
{
    int insertPos = path.lastIndexOf(QLatin1Char('.'));
    const int nameStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    // A name without a dot, or whose only dot leads it, has no extension.
    if (insertPos <= nameStart)
        insertPos = path.size();
    const QString marker = QStringLiteral("_.sys.admin#recall#-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString result = path;
    result.insert(insertPos, marker);
    return result;
}

void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal)
{
    qCDebug(lcDownloadSupport) << "handleRecallFile: " << filePath;

    FileSystem::setFileHidden(filePath, true);

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDownloadSupport) << "Could not open recall file" << file.errorString();
        return;
    }
    const QFileInfo existingFile(filePath);
    const QDir baseDir = existingFile.dir();

    // Both prefixes are compared with their trailing "/": a sibling such as
    // "Docs2" shares the text "Docs" but lies outside it.
    QString syncFolderPrefix = QDir::cleanPath(folderPath);
    if (!syncFolderPrefix.endsWith(QLatin1Char('/')))
        syncFolderPrefix += QLatin1Char('/');
    QString basePrefix = QDir::cleanPath(baseDir.path());
    if (!basePrefix.endsWith(QLatin1Char('/')))
        basePrefix += QLatin1Char('/');

    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        const QString recalledFile = QDir::cleanPath(baseDir.filePath(QString::fromUtf8(line)));
        if (!recalledFile.startsWith(syncFolderPrefix) || !recalledFile.startsWith(basePrefix)) {
            qCWarning(lcDownloadSupport) << "Ignoring recall of " << recalledFile;
            continue;
        }

        // Only files the client already synchronises are recalled.
        const QString localRecalledFile = recalledFile.mid(syncFolderPrefix.size());
        SyncJournalFileRecord record;
        if (!journal.getFileRecord(localRecalledFile, &record) || !record.isValid()) {
            qCWarning(lcDownloadSupport) << "No db entry for recall of" << localRecalledFile;
            continue;
        }

        qCInfo(lcDownloadSupport) << "Recalling" << localRecalledFile << "Checksum:" << record._checksumHeader;

        const QString targetPath = recallCopyName(recalledFile);
        qCDebug(lcDownloadSupport) << "Copy recall file: " << recalledFile << " -> " << targetPath;
        // The copy never replaces: an older copy of the same name goes first.
        const LocalTree tree(syncFolderPrefix);
        tree.remove(targetPath);
        QString copyError;
        if (!tree.copy(recalledFile, targetPath, &copyError))
            qCWarning(lcDownloadSupport) << "Could not copy recall file" << recalledFile << "to" << targetPath << copyError;
    }
}

SyncFileItem::Status itemStatusFromNetworkError(QNetworkReply::NetworkError error, int httpCode,
    bool *anotherSyncNeeded, const QByteArray &errorBody)
{
    if (error == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;

    // Connection, host, time-out, TLS, cancellation and proxy errors.
    if (int(error) >= 1 && int(error) <= 199)
        return SyncFileItem::FatalError;

    if (httpCode == 503) {
        // A server in maintenance stops the run; a single storage that is not
        // reachable just now fails only the items on it.
        const bool serviceUnavailable = errorBody.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<")
            && !errorBody.contains("Storage is temporarily not available");
        return serviceUnavailable ? SyncFileItem::FatalError : SyncFileItem::NormalError;
    }
    if (httpCode == 412)
        return SyncFileItem::SoftError;
    if (httpCode == 423) {
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    }
    return SyncFileItem::NormalError;
}

} // namespace VYC
