/*
 * Renames a clashing file on the server through a chain of network requests and then cleans up
 * locally. A permission query only updates the two properties the dialog shows; solving runs
 * separately: it asks whether the new name is taken, then whether the source still exists, then
 * sends the MOVE, and only after a successful MOVE drops the journal record and the local copy.
 * Each step starts the next from its reply handler, and all of them build their paths from the
 * same members, so the new name has to stay put while a chain is running. The chain ends with done
 * or failed, except that a taken name just changes the properties and leaves the user to pick
 * another.
 */
#include "caseclashconflictsolver.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

#include "filesystembase.h"
#include "networkjobs.h"
#include "propagateremotemove.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "skarvelin.sync.caseclash.solver", QtInfoMsg)

namespace {

    // Gives 0 for a null reply and also for one that never got an HTTP answer, such as a refused
    // connection, because the missing attribute converts to 0. Callers compare with 404, so both
    // cases count as real errors and not as "not found".
    int httpStatusOf(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

} // namespace

CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remotePath, const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _targetPath(targetFilePath)
    , _conflictCopyPath(conflictFilePath)
    , _remoteFolderPath(remotePath)
    , _localFolderPath(localPath)
    , _journal(journal)
{
}

void CaseClashConflictSolver::setErrorText(const QString &text)
{
    _errorText = text;
    emit errorStringChanged();
}

void CaseClashConflictSolver::setRenameAllowed(bool allowed)
{
    _renameAllowed = allowed;
    emit allowedToRenameChanged();
}

void CaseClashConflictSolver::checkIfAllowedToRename()
{
    auto *propfindJob = new PropfindJob(_account, remoteTargetFilePath());
    // The property is asked for with its namespace prefix, but the reply handler looks it up by
    // the bare name "permissions".
    propfindJob->setProperties({ QByteArray(XmlNamespaces::vy) + ":permissions" });
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onPropfindPermissionSuccess);
    connect(propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onPropfindPermissionError);
    propfindJob->start();
}

void CaseClashConflictSolver::solveConflict(const QString &newFilename)
{
    // Stored before the job is made because remoteNewFilename reads it, here and again when the
    // MOVE is built two replies later.
    _newName = newFilename;

    auto *propfindJob = new PropfindJob(_account, remoteNewFilename());
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists);
    connect(propfindJob, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        // Only a 404 proves the name is free: after a passing error (time-out,
        // server trouble) a file of that name may well exist and a MOVE
        // would replace it.
        if (httpStatusOf(reply) == 404) {
            onRemoteDestinationFileDoesNotExist();
            return;
        }
        qCWarning(lcCaseClashConflictSolver) << "Could not tell whether" << remoteNewFilename() << "exists, HTTP status"
                                             << httpStatusOf(reply);
        setErrorText(tr("Could not rename file. Please make sure you are connected to the server."));
        emit failed();
    });
    propfindJob->start();
}

void CaseClashConflictSolver::onPropfindPermissionSuccess(const QVariantMap &values)
{
    onCheckIfAllowedToRenameComplete(values);
}

void CaseClashConflictSolver::onPropfindPermissionError(QNetworkReply *reply)
{
    // The empty map makes the shared completion step skip the permissions branch and judge by the
    // reply alone.
    onCheckIfAllowedToRenameComplete({}, reply);
}

// The name is taken. Neither done nor failed is emitted: the conflict is still open and
// solveConflict can be called again with another name.
void CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists()
{
    setRenameAllowed(false);
    setErrorText(tr("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
}

// The new name is free. The source is looked up before the MOVE, so a file that has gone from the
// server meanwhile ends in failed and the local copy and its record stay untouched.
void CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist()
{
    auto *propfindJob = new PropfindJob(_account, remoteTargetFilePath());
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteSourceFileAlreadyExists);
    connect(propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteSourceFileDoesNotExist);
    propfindJob->start();
}

void CaseClashConflictSolver::onRemoteSourceFileAlreadyExists()
{
    const QString remoteSource = remoteTargetFilePath();
    // The destination is a decoded path that includes the path of the WebDAV root, whereas the
    // source below is passed as a full URL. cleanPath removes a doubled slash where the parts
    // meet: "/dav/" and "/docs/b.txt" give "/dav/docs/b.txt".
    const QString remoteDestination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + remoteNewFilename());
    qCInfo(lcCaseClashConflictSolver) << "rename case clashing file from" << remoteSource << "to" << remoteDestination;

    // Never replace a file that appeared under the new name in the meantime.
    const QMap<QByteArray, QByteArray> headers { { QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F") } };
    auto *moveJob = new MoveJob(_account, Utility::concatUrlPath(_account->davUrl(), remoteSource), remoteDestination, headers, this);
    connect(moveJob, &MoveJob::finishedSignal, this, &CaseClashConflictSolver::onMoveJobFinished);
    moveJob->start();
}

void CaseClashConflictSolver::onRemoteSourceFileDoesNotExist()
{
    emit failed();
}

void CaseClashConflictSolver::onMoveJobFinished()
{
    // sender() names the job only while the slot runs from its signal; a direct call would find
    // null and end as a failure.
    auto *job = qobject_cast<MoveJob *>(sender());
    if (!job || !job->reply() || job->reply()->error() != QNetworkReply::NoError) {
        setErrorText(tr("Could not rename file. Please make sure you are connected to the server."));
        emit failed();
        return;
    }

    // The record is keyed by the conflict copy's path inside the folder.
    const QString conflictRelativePath = _conflictCopyPath.startsWith(_localFolderPath)
        ? _conflictCopyPath.mid(_localFolderPath.size())
        : _conflictCopyPath;
    qCInfo(lcCaseClashConflictSolver) << "going to delete case clash conflict record" << _targetPath;
    _journal->deleteCaseClashConflictByPathRecord(conflictRelativePath);

    // The copy is only ever a file inside the folder; a path from elsewhere
    // is left alone.
    const QString cleanedCopy = QDir::cleanPath(_conflictCopyPath);
    // The path is cleaned before the prefix test so that ".." cannot slip through:
    // "/home/u/Sync/../x.txt" becomes "/home/u/x.txt" and no longer matches. The trailing slash of
    // the folder also keeps a neighbour such as "/home/u/Sync2" from matching.
    if (cleanedCopy.startsWith(_localFolderPath) && !conflictRelativePath.isEmpty()) {
        qCInfo(lcCaseClashConflictSolver) << "going to delete" << _conflictCopyPath;
        FileSystem::remove(cleanedCopy);
    } else {
        qCWarning(lcCaseClashConflictSolver) << "Not deleting a conflict copy outside the folder:" << _conflictCopyPath;
    }
    emit done();
}

void CaseClashConflictSolver::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    constexpr auto permissionsKey = "permissions";

    if (values.contains(QLatin1String(permissionsKey))) {
        const auto permissions = RemotePermissions::fromServerString(values.value(QLatin1String(permissionsKey)).toString());
        // Both rights are needed because the new name is reached by a MOVE request; one of them
        // alone is refused.
        if (!permissions.hasPermission(RemotePermissions::Rename) || !permissions.hasPermission(RemotePermissions::Move)) {
            setRenameAllowed(false);
            setErrorText(tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    } else if (reply && httpStatusOf(reply) != 404) {
        setRenameAllowed(false);
        setErrorText(tr("Failed to fetch permissions with error %1").arg(httpStatusOf(reply)));
        return;
    }

    // Allowed as far as the server goes; the check of the name that follows can still take it
    // back. Before solveConflict has stored a name, the empty string passes that check.
    setRenameAllowed(true);
    processLeadingOrTrailingSpacesError(QFileInfo(_newName).fileName());
}

// A name made of a single blank both starts and ends with it, so it gets the message for both
// ends.
void CaseClashConflictSolver::processLeadingOrTrailingSpacesError(const QString &fileName)
{
    const bool leading = fileName.startsWith(QLatin1Char(' '));
    const bool trailing = fileName.endsWith(QLatin1Char(' '));
    if (leading || trailing) {
        if (leading && trailing) {
            _errorText = tr("Filename contains leading and trailing spaces.");
        } else if (leading) {
            _errorText = tr("Filename contains leading spaces.");
        } else {
            _errorText = tr("Filename contains trailing spaces.");
        }
        emit errorStringChanged();
        _renameAllowed = false;
    } else {
        _renameAllowed = true;
    }
    emit allowedToRenameChanged();
}

QString CaseClashConflictSolver::remoteNewFilename() const
{
    // No separator is added between folder and name, so the folder must bring its own: "/docs/"
    // and "b.txt" give "/docs/b.txt". For the root the name stands alone, "b.txt", without a
    // leading slash.
    const QString result = _remoteFolderPath == QStringLiteral("/") ? QDir::cleanPath(_newName)
                                                                    : QDir::cleanPath(_remoteFolderPath + _newName);
    qCDebug(lcCaseClashConflictSolver) << "remoteNewFilename" << result << "remoteFolderPath" << _remoteFolderPath << "newName" << _newName;
    return result;
}

QString CaseClashConflictSolver::remoteTargetFilePath() const
{
    // Cuts the folder off by length without comparing it, so the target must lie inside the
    // folder: "/home/u/Sync/docs/a.txt" with "/home/u/Sync/" leaves "docs/a.txt".
    const QString relative = _targetPath.mid(_localFolderPath.size());
    const QString result = _remoteFolderPath == QStringLiteral("/") ? QDir::cleanPath(relative)
                                                                    : QDir::cleanPath(_remoteFolderPath + relative);
    qCDebug(lcCaseClashConflictSolver) << "remoteTargetFilePath" << result << "remoteFolderPath" << _remoteFolderPath << "newName" << _newName;
    return result;
}

} // namespace VYC
