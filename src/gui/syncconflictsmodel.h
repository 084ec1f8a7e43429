#pragma once

#include <QAbstractListModel>
#include <QLocale>
#include <QUrl>
#include <QVector>

#include "activity.h"

namespace VYC {

// The list behind the resolve-conflicts dialog: one row per conflict
// activity with both files as they are on disk (the file under its normal
// name and the conflict copy), the user's choice of sides per row or for all
// rows, and applying those choices through the conflict solver. Lives as
// long as its dialog; GUI thread only.
class SyncConflictsModel : public QAbstractListModel
{
    Q_OBJECT

    Q_PROPERTY(VYC::ActivityList conflictActivities READ conflictActivities WRITE setConflictActivities NOTIFY conflictActivitiesChanged)
    Q_PROPERTY(bool allExistingsSelected READ allExistingsSelected NOTIFY allExistingsSelectedChanged)
    Q_PROPERTY(bool allConflictingSelected READ allConflictingSelected NOTIFY allConflictingSelectedChanged)

public:
    enum SyncConflictRoles {
        ExistingFileName = Qt::UserRole,
        ExistingSize,
        ConflictSize,
        ExistingDate,
        ConflictDate,
        ExistingSelected,
        ConflictSelected,
        ExistingPreviewUrl,
        ConflictPreviewUrl,
    };
    Q_ENUM(SyncConflictRoles)

    // One row. The existing fields describe the file under its normal name,
    // the conflict fields the conflict copy. Selecting the existing side
    // keeps the local version (the conflict copy's content), selecting the
    // conflict side keeps the server's.
    struct ConflictInfo
    {
        QString existingFileName;
        QString existingSize;
        QString conflictSize;
        QString existingDate;
        QString conflictDate;
        QUrl existingPreviewUrl;
        QUrl conflictPreviewUrl;
        bool existingSelected = false;
        bool conflictSelected = false;
        QString existingFilePath;
        QString conflictFilePath;
    };

    explicit SyncConflictsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    ActivityList conflictActivities() const { return _conflictActivities; }
    bool allExistingsSelected() const { return _allExistingsSelected; }
    bool allConflictingSelected() const { return _allConflictingSelected; }

public slots:
    void setConflictActivities(const VYC::ActivityList &conflicts);
    void selectAllExisting(bool selected);
    void selectAllConflicting(bool selected);
    void applySolution();

signals:
    void conflictActivitiesChanged();
    void allExistingsSelectedChanged();
    void allConflictingSelectedChanged();

private:
    void updateConflictsData();
    ConflictInfo infoFor(const Activity &activity) const;
    void setExistingSelected(int row, bool selected);
    void setConflictSelected(int row, bool selected);

    ActivityList _conflictActivities;
    QVector<ConflictInfo> _conflictData;
    QLocale _locale;
    bool _allExistingsSelected = false;
    bool _allConflictingSelected = false;
};

} // namespace VYC
