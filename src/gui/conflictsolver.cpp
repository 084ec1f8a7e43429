#include "conflictsolver.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

#include "filesystem.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcConflict, "skarvelin.gui.conflictsolver", QtInfoMsg)

namespace {

// Hands the paths a solution changed to the folders they lie in, and asks
// those folders for a run. The folder watcher's report of the same changes
// may come after that run has begun, or be taken for the sync engine's own
// recent change and dropped; the run must look at these paths all the same,
// or the user's choice reaches the server only with a later full scan.
void announceLocalChanges(const QStringList &paths)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    QList<Folder *> folders;
    for (const auto &path : paths) {
        const QString cleanPath = QDir::cleanPath(path);
        auto *folder = folderMan->folderForPath(cleanPath);
        if (!folder)
            continue;
        QString relativePath = cleanPath.mid(folder->cleanPath().length());
        if (relativePath.startsWith(QLatin1Char('/')))
            relativePath.remove(0, 1);
        if (relativePath.isEmpty())
            continue;
        qCDebug(lcConflict) << "Local discovery of" << folder->alias() << "to look at" << relativePath;
        folder->schedulePathForLocalDiscovery(relativePath);
        if (!folders.contains(folder))
            folders.append(folder);
    }
    for (auto *folder : qAsConst(folders))
        folder->scheduleThisFolderSoon();
}

} // namespace

ConflictSolver::ConflictSolver(QWidget *parent)
    : QObject(parent)
    , _parentWidget(parent)
{
}

void ConflictSolver::setLocalVersionFilename(const QString &localVersionFilename)
{
    if (_localVersionFilename == localVersionFilename)
        return;
    _localVersionFilename = localVersionFilename;
    emit localVersionFilenameChanged();
}

void ConflictSolver::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    if (_remoteVersionFilename == remoteVersionFilename)
        return;
    _remoteVersionFilename = remoteVersionFilename;
    emit remoteVersionFilenameChanged();
}

bool ConflictSolver::exec(Solution solution)
{
    // Every solution removes the conflict copy from its place; keeping the
    // local version also changes the base file, keeping both adds a file
    // under a numbered name. The run that follows must see all of them.
    QStringList changedPaths;
    bool done = false;
    switch (solution) {
    case KeepLocalVersion:
        done = overwriteRemoteVersion();
        changedPaths = QStringList{ _localVersionFilename, _remoteVersionFilename };
        break;
    case KeepRemoteVersion:
        done = deleteLocalVersion();
        changedPaths = QStringList{ _localVersionFilename };
        break;
    case KeepBothVersions: {
        QString numberedFilename;
        done = renameLocalVersion(&numberedFilename);
        changedPaths = QStringList{ _localVersionFilename, numberedFilename };
        break;
    }
    }
    if (done)
        announceLocalChanges(changedPaths);
    return done;
}

void ConflictSolver::showRenameError(const QString &error)
{
    qCWarning(lcConflict) << "Rename error:" << error;
    Utility::showPlainWarning(_parentWidget, tr("Error"), tr("Moving file failed:\n\n%1").arg(error));
}

bool ConflictSolver::deleteLocalVersion()
{
    if (_localVersionFilename.isEmpty())
        return false;
    const QFileInfo info(_localVersionFilename);
    if (!info.exists())
        return false;

    const QString message = info.isDir()
        ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?").arg(info.fileName().toHtmlEscaped())
        : tr("Do you want to delete the file <i>%1</i> permanently?").arg(info.fileName().toHtmlEscaped());
    const auto result = QMessageBox::question(_parentWidget, tr("Confirm deletion"), message, QMessageBox::Yes, QMessageBox::No);
    if (result != QMessageBox::Yes)
        return false;

    if (info.isDir() && !info.isSymLink())
        return FileSystem::removeRecursively(_localVersionFilename);
    return QFile::remove(_localVersionFilename);
}

bool ConflictSolver::renameLocalVersion(QString *targetFilenameOut)
{
    if (_localVersionFilename.isEmpty())
        return false;
    const QFileInfo info(_localVersionFilename);
    if (!info.exists())
        return false;

    // The number goes before the file name's last dot: notes.txt gives
    // notes_1.txt, README gives README_1. The name is joined, never put
    // through arg(), so a '%' in it stays as it is.
    const QString baseFilename = QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(_localVersionFilename.toUtf8()));
    const int slash = baseFilename.lastIndexOf(QLatin1Char('/'));
    const int dot = baseFilename.lastIndexOf(QLatin1Char('.'));
    const int split = dot > slash ? dot : baseFilename.length();
    const QString head = baseFilename.left(split) + QLatin1Char('_');
    const QString tail = baseFilename.mid(split);

    QString targetFilename;
    for (int i = 1;; ++i) {
        targetFilename = head + QString::number(i) + tail;
        if (!QFileInfo::exists(targetFilename) && !QFileInfo(targetFilename).isSymLink())
            break;
    }

    QString error;
    if (FileSystem::uncheckedRenameReplace(_localVersionFilename, targetFilename, &error)) {
        *targetFilenameOut = targetFilename;
        return true;
    }
    showRenameError(error);
    return false;
}

bool ConflictSolver::overwriteRemoteVersion()
{
    if (_localVersionFilename.isEmpty() || _remoteVersionFilename.isEmpty())
        return false;
    if (!QFileInfo::exists(_localVersionFilename))
        return false;

    QString error;
    if (FileSystem::uncheckedRenameReplace(_localVersionFilename, _remoteVersionFilename, &error))
        return true;
    showRenameError(error);
    return false;
}

} // namespace VYC
