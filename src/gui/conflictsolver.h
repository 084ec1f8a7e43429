#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace VYC {

// Settles a conflict between a conflict copy (the local version) and the
// file under the base name (the remote version) on the local disk: keep the
// local version, keep the server's, or keep both under numbered names. Asks
// and reports through modal boxes parented to its parent widget; GUI thread.
class ConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localVersionFilename READ localVersionFilename WRITE setLocalVersionFilename NOTIFY localVersionFilenameChanged)
    Q_PROPERTY(QString remoteVersionFilename READ remoteVersionFilename WRITE setRemoteVersionFilename NOTIFY remoteVersionFilenameChanged)
public:
    enum Solution {
        KeepLocalVersion = 0,
        KeepRemoteVersion = 1,
        KeepBothVersions = 2,
    };
    Q_ENUM(Solution)

    explicit ConflictSolver(QWidget *parent = nullptr);

    QString localVersionFilename() const { return _localVersionFilename; }
    QString remoteVersionFilename() const { return _remoteVersionFilename; }

    // True when the files were changed as asked.
    bool exec(Solution solution);

public slots:
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);

signals:
    void localVersionFilenameChanged();
    void remoteVersionFilenameChanged();

private:
    bool deleteLocalVersion();
    // Leaves the numbered name the local version got in targetFilenameOut.
    bool renameLocalVersion(QString *targetFilenameOut);
    bool overwriteRemoteVersion();
    void showRenameError(const QString &error);

    QWidget *_parentWidget;
    QString _localVersionFilename;
    QString _remoteVersionFilename;
};

} // namespace VYC
