#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <vector>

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

    // Before propagation a run's items are taken in slices of this many,
    // the thread free for its other events between them; while more are
    // left, the tracker is preparing, and preparedForPropagation follows
    // once all are taken. A run that ends meanwhile ends the preparation
    // without that signal.
    static constexpr int itemsPerSlice = 2000;
    bool isPreparingPropagation() const { return bool(_preparation); }

public slots:
    void slotPathTouched(const QString &fileName);
    void slotAddSilentlyExcluded(const QString &folderPath);

signals:
    void fileStatusChanged(const QString &systemFileName, VYC::SyncFileStatus fileStatus);
    void preparedForPropagation();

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

    // What the log says of one item before propagation, copied off the
    // item, which the propagation goes on to change.
    struct Investigated
    {
        QString destination;
        SyncFileItem::Status status;
        SyncInstructions instruction;
        SyncFileItem::Direction direction;
    };
    struct Preparation
    {
        quint64 id = 0;
        SyncFileItemVector items;
        int next = 0; // the first item not taken yet
        ProblemsMap oldProblems;
        bool logItems = false;
        std::shared_ptr<std::vector<Investigated>> investigated;
    };
    void takeItem(const SyncFileItem &item);
    void prepareNextSlice(quint64 preparationId);
    void finishPreparation();
    // On a worker, in the items' order.
    static void writeInvestigatedLines(const Preparation &preparation);
    // A run that ends while its items are being taken: the problems of the
    // items not taken stay as the last run left them.
    void abandonPreparation();

    void invalidateParentPaths(const QString &path);
    QString getSystemDestination(const QString &relativePath);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);

    SyncEngine *_engine;
    ProblemsMap _problemMap;
    QSet<QString> _touchedPaths;
    QHash<QString, int> _syncCount;
    std::unique_ptr<Preparation> _preparation;
    quint64 _lastPreparationId = 0;
};

} // namespace VYC
