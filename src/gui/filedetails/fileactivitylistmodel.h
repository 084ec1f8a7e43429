#pragma once

#include "tray/activitylistmodel.h"

namespace VYC {

// The server's activities of one local file of a synchronised folder, for
// the activity tab of the file-details page: the tray's activity list with
// one request that asks the activity app for that file only. Created by
// QML, one per page; borrows the account state. GUI thread only.
class FileActivityListModel : public ActivityListModel
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)

public:
    explicit FileActivityListModel(QObject *parent = nullptr);

    QString localPath() const { return _localPath; }

public slots:
    void setLocalPath(const QString &localPath);
    void load();

signals:
    void localPathChanged();

protected slots:
    void startFetchJob() override;

private:
    QString _localPath;
    // The server's numeric file id of the path; -1 until the journal gave it.
    qint64 _fileId = -1;
};

}
