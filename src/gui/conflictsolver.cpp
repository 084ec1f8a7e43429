#include "conflictsolver.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

#include "filesystem.h"
#include "filesystembase.h"
#include "guiutility.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcConflict, "skarvelin.gui.conflictsolver", QtInfoMsg)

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
    switch (solution) {
    case KeepLocalVersion:
        return overwriteRemoteVersion();
    case KeepRemoteVersion:
        return deleteLocalVersion();
    case KeepBothVersions:
        return renameLocalVersion();
    }
    return false;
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

bool ConflictSolver::renameLocalVersion()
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
    if (FileSystem::uncheckedRenameReplace(_localVersionFilename, targetFilename, &error))
        return true;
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
