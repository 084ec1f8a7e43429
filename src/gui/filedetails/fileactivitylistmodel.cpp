#include "fileactivitylistmodel.h"

#include <QLoggingCategory>
#include <QUrlQuery>

#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFileActivityListModel, "skarvelin.gui.fileactivitylistmodel", QtInfoMsg)

FileActivityListModel::FileActivityListModel(QObject *parent)
    : ActivityListModel(nullptr, parent)
{
    setDisplayActions(false);
    connect(this, &ActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    if (localPath == _localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::load()
{
    if (!accountState() || _localPath.isEmpty() || isCurrentlyFetching())
        return;

    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileActivityListModel) << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }
    const QString relativePath = _localPath.mid(folder->cleanPath().length() + 1);
    SyncJournalFileRecord record;
    if (!folder->journalDb()->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcFileActivityListModel) << "Invalid file record for path:" << _localPath << "will not load activity list model.";
        return;
    }
    // The leading digits of the journal's id are the server's file id; ids
    // beyond 32 bits are common on large servers.
    bool ok = false;
    const qint64 fileId = record.numericFileId().toLongLong(&ok);
    _fileId = ok ? fileId : 0;
    slotRefreshActivity();
}

void FileActivityListModel::startFetchJob()
{
    if (!accountState() || !accountState()->isConnected() || _fileId == -1)
        return;
    setAndRefreshCurrentlyFetching(true);

    auto *job = new JsonApiJob(accountState()->account(), QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);

    // Newest first: the list keeps a limited number of activities and stops
    // at the first one too old, so the file's recent activities must come
    // first. The view sorts the rows itself.
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("sort"), QStringLiteral("desc"));
    params.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    params.addQueryItem(QStringLiteral("object_id"), QString::number(_fileId));
    job->addQueryParams(params);
    setDoneFetching(true);
    setHideOldActivities(true);
    job->start();
}

}
