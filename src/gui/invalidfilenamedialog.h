#pragma once

#include <QDialog>

#include <memory>

#include "account.h"

class QNetworkReply;

namespace VYC {

class Folder;

namespace Ui {
    class InvalidFilenameDialog;
}

// Renames a file whose name this system or the server refuses: on the
// server (a MOVE that never replaces an existing file) when the file is
// there, else on the local disk. Shown without parent by the activity list;
// GUI thread.
class InvalidFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    enum class InvalidNamePlace {
        OnThisSystem, // the file is on the server: renaming needs its permission
        OnServer, // the file is only local
    };

    InvalidFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath, InvalidNamePlace place, QWidget *parent = nullptr);
    ~InvalidFilenameDialog() override;

    void accept() override;

signals:
    void acceptedInvalidName(const QString &filePath);

public slots:
    void useInvalidName();

private:
    void checkPermissions();
    void enableRenaming();
    bool showSpacesWarning(const QString &text);
    void onFilenameLineEditTextChanged(const QString &text);
    void onPropfindPermissionSuccess(const QVariantMap &values);
    void onPropfindPermissionError(QNetworkReply *reply);
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist(QNetworkReply *reply);
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist();
    void onMoveJobFinished();
    QString serverPathOf(const QString &relative) const;

    std::unique_ptr<Ui::InvalidFilenameDialog> _ui;
    AccountPtr _account;
    Folder *_folder = nullptr;
    QString _filePath;
    QString _relativeDirectory;
    QString _originalFileName;
    QString _newFilename;
    InvalidNamePlace _place;
};

} // namespace VYC
