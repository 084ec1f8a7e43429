#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSharedPointer>
#include <QVariantList>

#include "accountstate.h"
#include "share.h"
#include "sharee.h"
#include "sharemanager.h"

class QNetworkReply;

namespace VYC {

class Folder;

// The shares of one synchronised file or folder, for the sharing page: the
// user's own shares as the server lists them, plus rows of its own making
// (the entry that creates a first public link, the one that creates a file
// drop for an encrypted top-level folder, and the item's internal link), and
// the editing operations on them. Every edit is a request; rows change only
// with the server's answer. Created by QML, one per page; owns its share
// manager, borrows the account state. GUI thread only.
class ShareModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(VYC::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool accountConnected READ accountConnected NOTIFY accountConnectedChanged)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY sharingEnabledChanged)
    Q_PROPERTY(bool publicLinkSharesEnabled READ publicLinkSharesEnabled NOTIFY publicLinkSharesEnabledChanged)
    Q_PROPERTY(bool userGroupSharingEnabled READ userGroupSharingEnabled NOTIFY userGroupSharingEnabledChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY sharePermissionsChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(bool hasInitialShareFetchCompleted READ hasInitialShareFetchCompleted NOTIFY hasInitialShareFetchCompletedChanged)
    Q_PROPERTY(QVariantList sharees READ sharees NOTIFY shareesChanged)

public:
    enum Roles {
        ShareRole = Qt::UserRole + 1,
        ShareTypeRole,
        ShareIdRole,
        IconUrlRole,
        AvatarUrlRole,
        LinkRole,
        LinkShareNameRole,
        LinkShareLabelRole,
        NoteEnabledRole,
        NoteRole,
        ExpireDateEnabledRole,
        ExpireDateEnforcedRole,
        ExpireDateRole,
        EnforcedMaximumExpireDateRole,
        PasswordProtectEnabledRole,
        PasswordRole,
        PasswordEnforcedRole,
        EditingAllowedRole,
        CurrentPermissionModeRole,
        SharedItemTypeRole,
        IsSharePermissionsChangeInProgress,
        HideDownloadEnabledRole,
        IsHideDownloadEnabledChangeInProgress,
    };
    Q_ENUM(Roles)

    enum ShareType {
        ShareTypeUser = Share::TypeUser,
        ShareTypeGroup = Share::TypeGroup,
        ShareTypeLink = Share::TypeLink,
        ShareTypeEmail = Share::TypeEmail,
        ShareTypeRemote = Share::TypeRemote,
        ShareTypeCircle = Share::TypeCircle,
        ShareTypeRoom = Share::TypeRoom,
        ShareTypePlaceholderLink = Share::TypePlaceholderLink,
        ShareTypeInternalLink = Share::TypeInternalLink,
        ShareTypeSecureFileDropPlaceholderLink = Share::TypeSecureFileDropPlaceholderLink,
    };
    Q_ENUM(ShareType)

    enum SharedItemType {
        SharedItemTypeUndefined = -1,
        SharedItemTypeFile = 0,
        SharedItemTypeFolder,
        SharedItemTypeEncryptedFile,
        SharedItemTypeEncryptedFolder,
        SharedItemTypeEncryptedTopLevelFolder,
    };
    Q_ENUM(SharedItemType)

    enum SharePermissionsMode {
        ModeViewOnly = 0,
        ModeUploadAndEditing,
        ModeFileDropOnly,
    };
    Q_ENUM(SharePermissionsMode)

    // The permission value of the rows that stand for no share on the server.
    static constexpr int ownRowPermissions = 0x40000000;
    static const QString placeholderLinkShareId;
    static const QString internalLinkShareId;
    static const QString secureFileDropPlaceholderLinkShareId;

    explicit ShareModel(QObject *parent = nullptr);
    ~ShareModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    QString localPath() const { return _localPath; }
    bool accountConnected() const;
    bool sharingEnabled() const;
    bool publicLinkSharesEnabled() const;
    bool userGroupSharingEnabled() const;
    bool canShare() const;
    bool fetchOngoing() const { return _fetchOngoing; }
    bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    QVariantList sharees() const;

    // A password of 24 to 28 printable ASCII characters with at least one
    // digit, upper- and lowercase letter and special character; empty when
    // the system's random source fails.
    static QString generatePassword();

public slots:
    void setAccountState(VYC::AccountState *accountState);
    void setLocalPath(const QString &localPath);

    void createNewLinkShare();
    void createNewLinkShareWithPassword(const QString &password);
    void createNewUserGroupShare(const VYC::ShareePtr &sharee);
    void createNewUserGroupShareFromQml(const QVariant &sharee);
    void createNewUserGroupShareWithPassword(const VYC::ShareePtr &sharee, const QString &password);
    void createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password);
    void deleteShare(const VYC::SharePtr &share);
    void deleteShareFromQml(const QVariant &share);
    void toggleHideDownloadFromQml(const QVariant &share, bool enable);
    void toggleShareAllowEditing(const VYC::SharePtr &share, bool enable);
    void toggleShareAllowEditingFromQml(const QVariant &share, bool enable);
    void toggleShareAllowResharing(const VYC::SharePtr &share, bool enable);
    void toggleShareAllowResharingFromQml(const QVariant &share, bool enable);
    void toggleSharePasswordProtect(const VYC::SharePtr &share, bool enable);
    void toggleSharePasswordProtectFromQml(const QVariant &share, bool enable);
    void toggleShareExpirationDate(const VYC::SharePtr &share, bool enable);
    void toggleShareExpirationDateFromQml(const QVariant &share, bool enable);
    void toggleShareNoteToRecipient(const VYC::SharePtr &share, bool enable);
    void toggleShareNoteToRecipientFromQml(const QVariant &share, bool enable);
    void changePermissionModeFromQml(const QVariant &share, VYC::ShareModel::SharePermissionsMode permissionMode);
    void setLinkShareLabel(const QSharedPointer<VYC::LinkShare> &linkShare, const QString &label);
    void setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label);
    void setShareExpireDate(const VYC::SharePtr &share, qint64 milliseconds);
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds);
    void setSharePassword(const VYC::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const VYC::SharePtr &share, const QString &note);
    void setShareNoteFromQml(const QVariant &share, const QString &note);

signals:
    void localPathChanged();
    void accountStateChanged();
    void accountConnectedChanged();
    void sharingEnabledChanged();
    void publicLinkSharesEnabledChanged();
    void userGroupSharingEnabledChanged();
    void sharePermissionsChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void shareesChanged();
    void internalLinkReady();
    void serverError(int code, const QString &message);
    void passwordSetError(const QString &shareId, int code, const QString &message);
    void requestPasswordForLinkShare();
    void requestPasswordForEmailSharee(const VYC::ShareePtr &sharee);
    void sharesChanged();

private slots:
    void resetData();
    void updateData();
    void initShareManager();
    void handlePlaceholderLinkShare();
    void handleSecureFileDropLinkShare();
    void handleLinkShare();
    void setupInternalLinkShare();
    void setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress);
    void setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress);
    void slotPropfindReceived(const QVariantMap &result);
    void slotPropfindFailed(QNetworkReply *reply);
    void slotServerError(int code, const QString &message);
    void slotAddShare(const VYC::SharePtr &share);
    void slotRemoveShareWithId(const QString &shareId);
    void slotSharesFetched(const QList<VYC::SharePtr> &shares);
    void slotAddSharee(const VYC::ShareePtr &sharee);
    void slotRemoveSharee(const VYC::ShareePtr &sharee);
    void slotSharePermissionsSet(const QString &shareId);
    void slotSharePasswordSet(const QString &shareId);
    void slotShareNoteSet(const QString &shareId);
    void slotHideDownloadSet(const QString &shareId);
    void slotShareNameSet(const QString &shareId);
    void slotShareLabelSet(const QString &shareId);
    void slotShareExpireDateSet(const QString &shareId);

private:
    bool hasValidCapabilities() const;
    bool isSecureFileDropFolder() const;
    bool isEncryptedItem() const;
    // Adds the share as a row (or replaces its row) without announcing the
    // change of the recipients; returns whether a recipient was added.
    bool addShareRow(const SharePtr &share);
    void connectShare(const SharePtr &share);
    // A failed edit of a share ends the change it held back, so the next one
    // can go out.
    void slotShareRequestFailed(const QString &shareId);
    QModelIndex indexOfShare(const QString &shareId) const;

    QString displayStringForShare(const SharePtr &share) const;
    QString iconUrlForShare(const SharePtr &share) const;
    QString avatarUrlForShare(const SharePtr &share) const;
    bool expireDateEnforcedForShare(const SharePtr &share) const;
    qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;

    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    bool _sharePermissionChangeInProgress = false;
    bool _hideDownloadEnabledChangeInProgress = false;
    // The shares whose change holds the flags; a failure of that share's
    // request releases its flag.
    QString _permissionChangeShareId;
    QString _hideDownloadChangeShareId;
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;

    QPointer<AccountState> _accountState;
    QMetaObject::Connection _accountStateConnection;
    QPointer<Folder> _folder;
    QString _localPath;
    QString _sharePath;
    int _maxSharingPermissions = 0;
    SharedItemType _sharedItemType = SharedItemTypeUndefined;
    QString _privateLinkUrl;
    // Bumped by every reset, so a reply to an earlier item's PROPFIND is
    // dropped.
    quint64 _generation = 0;

    QSharedPointer<ShareManager> _manager;
    QList<SharePtr> _shares;
    QHash<QString, QPersistentModelIndex> _shareIdIndexHash;
    // Passwords set or generated here, kept in memory only and never logged.
    QHash<QString, QString> _shareIdRecentlySetPasswords;
    QList<ShareePtr> _sharees;
};

}

Q_DECLARE_METATYPE(VYC::ShareModel::SharePermissionsMode)
