#pragma once

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QVector>

#include "accountstate.h"
#include "syncresult.h"

class QNetworkReply;

namespace VYC {

class Folder;
class LsColJob;
class ProgressInfo;

// The tree behind an account page's folder list: one row per synchronised
// folder of the account, then the add-folder row; below each folder its
// server subfolders, listed on demand, with selective-sync check states.
// Owned by the account page; GUI thread only.
class FolderStatusModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum { FileIdRole = Qt::UserRole + 1 };

    enum FolderStatusRole {
        FolderAliasRole = Qt::UserRole + 100,
        FolderTitleRole,
        FolderPathRole,
        FolderRemotePathRole,
        ConflictMessagesRole,
        ErrorMessagesRole,
        InfoMessagesRole,
        SyncPausedRole,
        StatusIconRole,
        AccountConnectedRole,
        OverallPercentRole,
        OverallProgressTextRole,
        ItemProgressTextRole,
        WarningCountRole,
        SyncRunningRole,
        SyncTimeRole,
        AddButtonRole,
        SyncModeTextRole,
        // The files the last run left waiting, or empty. Shown in a place of
        // its own that is there with or without it: a note that comes and
        // goes with each run must not move the rows below it.
        WaitingMessageRole,
    };

    enum ItemType { RootFolder, SubFolder, AddButton, FetchLabel };

    // One node of the tree: a synchronised folder or one of its subfolders.
    struct SubFolderInfo
    {
        Folder *_folder = nullptr;
        QString _name;
        QString _path;
        QString _e2eMangledName;
        QVector<int> _pathIdx;
        QVector<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _isExternal = false;
        bool _isEncrypted = false;
        bool _fetched = false;
        QPointer<LsColJob> _fetchingJob;
        bool _hasError = false;
        QString _lastErrorString;
        bool _fetchingLabel = false;
        bool _isUndecided = false;
        QByteArray _fileId;
        Qt::CheckState _checked = Qt::Checked;
        bool _isNonDecryptable = false;

        // The progress texts of a root row.
        struct Progress
        {
            QString _progressString;
            QString _overallSyncString;
            int _warningCount = 0;
            int _overallPercent = 0;
        };
        Progress _progress;

        // Drops the children (or the label row) and cancels a running
        // listing; index is the record's own row.
        void resetSubs(FolderStatusModel *model, const QModelIndex &index);
        // The node shows one label row (fetching or error) instead of its children.
        bool hasLabel() const { return _hasError || _fetchingLabel; }
    };

    explicit FolderStatusModel(QObject *parent = nullptr);
    ~FolderStatusModel() override;

    void setAccountState(const AccountState *accountState);

    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;

    ItemType classify(const QModelIndex &index) const;
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    bool isAnyAncestorEncrypted(const QModelIndex &index) const;
    // An index of the folder's root row or of one of its listed subfolders
    // (path relative to the folder, components separated by '/').
    QModelIndex indexForPath(Folder *f, const QString &path) const;
    // Lists the node's children again from the server.
    void resetAndFetch(const QModelIndex &index);

    // The black list the record's check states stand for.
    QStringList createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList) const;

    bool isDirty() const { return _dirty; }

public slots:
    void slotUpdateFolderState(VYC::Folder *folder);
    void slotApplySelectiveSync();
    void resetFolders();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const VYC::ProgressInfo &progress);
    void e2eInitializationFinished(bool isNewMnemonicGenerated);

signals:
    void dirtyChanged();
    // The view should expand this index.
    void suggestExpand(const QModelIndex &index);

private slots:
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherPermissions(const QString &name, const QMap<QString, QString> &properties);
    void slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *r);
    void slotFolderSyncStateChange(VYC::Folder *f);
    void slotFolderScheduleQueueChanged();
    void slotNewBigFolder();
    void slotShowFetchProgress();

private:
    friend struct SubFolderInfo;

    // Names the files of the last run that still wait to be transferred.
    static QString waitingMessage(const SyncResult &result);
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi);
    // The row of the folder's root record, or -1.
    int rootRowOf(const Folder *folder) const;
    // The record below which a listing's answer arrives, or null when the
    // node is gone; job is the sender.
    SubFolderInfo *listedRecordOf(const QObject *job, QModelIndex *index) const;
    void gatherProperty(const QString &href, const QMap<QString, QString> &properties, const QString &key,
        const char *jobProperty);

    const AccountState *_accountState = nullptr;
    QVector<SubFolderInfo> _folders;
    bool _dirty = false;
    bool _etaDisplayed = false;
    QMap<QPersistentModelIndex, QElapsedTimer> _fetchingItems;
    // Folders (by alias) listed anew for the result of their last run.
    QSet<QString> _listedAfterRun;
    // Set while rows of a node are removed or its error row is inserted.
    bool _changingRows = false;
    // The encryption object followed; connected once.
    QPointer<QObject> _e2eFollowed;

    // Check states the user changed but has not applied yet, by folder and
    // row path, taken when rows are listed again so that the new rows get
    // them back; forgotten when the tree is rebuilt (Apply or Cancel).
    struct KeptCheck
    {
        Qt::CheckState checked = Qt::Checked;
        bool fetched = false; // the row's children were listed, and kept too
    };
    QHash<const Folder *, QHash<QString, KeptCheck>> _keptChecks;
    void keepChecks(const SubFolderInfo &node);
    // The black list below a never-listed-again row whose children were kept.
    QStringList keptBlackList(const Folder *folder, const QString &path, const QStringList &oldBlackList) const;
};

} // namespace VYC
