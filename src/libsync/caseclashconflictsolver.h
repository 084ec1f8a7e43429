#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "syncexport.h"

#include "account.h"

class QNetworkReply;

namespace VYC {

class SyncJournalDb;

// Resolves a case clash when the user picks a new name: checks that the
// server file may be renamed and that the new name is free there, moves the
// server file, then drops the case-clash record and the local conflict copy.
// Owned by the case-clash dialog; lives on the GUI thread.
class SYNC_EXPORT CaseClashConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowedToRename READ allowedToRename NOTIFY allowedToRenameChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    // targetFilePath and conflictFilePath are absolute local paths;
    // remotePath ends with "/" ("/" for the account's root), localPath too.
    explicit CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
        const QString &remotePath, const QString &localPath, AccountPtr account, SyncJournalDb *journal,
        QObject *parent = nullptr);

    bool allowedToRename() const { return _renameAllowed; }
    QString errorString() const { return _errorText; }

public slots:
    void checkIfAllowedToRename();
    void solveConflict(const QString &newFilename);

signals:
    void allowedToRenameChanged();
    void errorStringChanged();
    void done();
    void failed();

private slots:
    void onPropfindPermissionSuccess(const QVariantMap &values);
    void onPropfindPermissionError(QNetworkReply *reply);
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist();
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist();
    void onMoveJobFinished();

private:
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply = nullptr);
    void processLeadingOrTrailingSpacesError(const QString &fileName);
    void setErrorText(const QString &text);
    void setRenameAllowed(bool allowed);

    QString remoteNewFilename() const;
    QString remoteTargetFilePath() const;

    AccountPtr _account;
    QString _targetPath;
    QString _conflictCopyPath;
    QString _newName;
    QString _remoteFolderPath;
    QString _localFolderPath;
    QString _errorText;
    SyncJournalDb *_journal;
    bool _renameAllowed = false;
};

} // namespace VYC
