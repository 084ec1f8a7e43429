#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

#include "syncexport.h"

#include "syncfileitem.h"
#include "syncfilestatus.h"

namespace VYC {

class SyncEngine;

// Answers the status the desktop shows on a file of one folder (excluded,
// syncing, warning, error, up to date, nothing) and announces every change.
// Created and owned by the engine; lives on the engine's thread.
class SYNC_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    enum SharedFlag {
        UnknownShared = 0,
        NotShared = 1,
        Shared = 2,
    };
    enum PathKnownFlag {
        PathUnknown = 0,
        PathKnown = 1,
    };

    explicit SyncFileStatusTracker(SyncEngine *syncEngine);

    // relativePath: "/"-separated, no leading or trailing "/"; empty is the root.
    SyncFileStatus fileStatus(const QString &relativePath);

public slots:
    void slotPathTouched(const QString &fileName);
    void slotAddSilentlyExcluded(const QString &folderPath);

signals:
    void fileStatusChanged(const QString &systemFileName, VYC::SyncFileStatus fileStatus);

private slots:
    void slotAboutToPropagate(VYC::SyncFileItemVector &items);
    void slotItemCompleted(const VYC::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    // Ordered so that a directory's descendants lie together. Where the file
    // system ignores letter case, differently-cased spellings of a path are
    // one key; where it does not, they are different files and a problem of
    // one must not show on the other.
    struct PathComparator
    {
        Qt::CaseSensitivity caseSensitivity = pathCaseSensitivity();
        bool operator()(const QString &lhs, const QString &rhs) const
        {
            return lhs.compare(rhs, caseSensitivity) < 0;
        }
    };
    static Qt::CaseSensitivity pathCaseSensitivity();
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

    SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap);
    SyncFileStatus resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedState,
        PathKnownFlag isPathKnown = PathKnown);

    void invalidateParentPaths(const QString &path);
    QString getSystemDestination(const QString &relativePath);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);

    SyncEngine *_engine;
    ProblemsMap _problemMap;
    QSet<QString> _touchedPaths;
    QHash<QString, int> _syncCount;
};

} // namespace VYC
