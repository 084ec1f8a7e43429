/*
 * Takes the user through renaming one file as a chain of asynchronous server requests, each
 * answered in a handler here. The constructor either enables the name field at once or first asks
 * the server for the permissions. accept() then looks up the new name and, only if that gives a
 * 404, the old one. When the old name is found, the server moves the file; when that lookup ends
 * in an error, the file is renamed on the local disk. Failures leave the dialog open with a
 * message.
 */
#include "invalidfilenamedialog.h"
#include "ui_invalidfilenamedialog.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPushButton>

#include "filesystembase.h"
#include "folder.h"
#include "networkjobs.h"
#include "propagateremotemove.h"
#include "remotepermissions.h"
#include "utility.h"
#include "xmlnamespaces.h"

namespace VYC {

namespace {

// The characters a new name must not hold, in the order they are reported.
const QList<QChar> rejectedCharacters = { QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'),
    QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|') };

// Gives each rejected character once, in the order it first appears in the text: "a?b:c?" gives
// "?" and ":".
QStringList rejectedCharactersIn(const QString &text)
{
    QStringList found;
    for (const QChar c : text) {
        if (rejectedCharacters.contains(c) && !found.contains(QString(c)))
            found << QString(c);
    }
    return found;
}

// Gives 0 for a null reply and for one without an HTTP status, such as a failed connection, so
// neither passes for the 404 the callers look for.
int httpStatusOf(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

InvalidFilenameDialog::InvalidFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath, InvalidNamePlace place, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::InvalidFilenameDialog>())
    , _account(account)
    , _folder(folder)
    , _filePath(filePath)
    , _place(place)
{
    // The folder is held as a raw pointer and used again when replies arrive, so it must outlive
    // the dialog.
    Q_ASSERT(_account);
    Q_ASSERT(_folder);

    const QFileInfo info(filePath);
    const QString folderPath = _folder->path();
    // The added slash lets a file directly in the folder match too. With the folder path
    // /home/u/Sync/, the file /home/u/Sync/docs/a:b.txt gives the directory /home/u/Sync/docs/, so
    // _relativeDirectory is docs/ and _originalFileName is docs/a:b.txt.
    const QString directory = info.path() + QLatin1Char('/');
    _relativeDirectory = directory.startsWith(folderPath) ? directory.mid(folderPath.size()) : QString();
    _originalFileName = _relativeDirectory + info.fileName();

    _ui->setupUi(this);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    _ui->descriptionLabel->setText(
        tr("The file \"%1\" could not be synced because the name contains characters which are not allowed on this system.").arg(_originalFileName));
    _ui->explanationLabel->setText(
        tr("The following characters are not allowed on the system: * \" | & ? , ; : \\ / ~ < > leading/trailing spaces"));
    _ui->filenameLineEdit->setText(info.fileName());
    _ui->filenameLineEdit->setEnabled(false);
    _ui->errorLabel->setText(tr("Checking rename permissions …"));

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &InvalidFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &InvalidFilenameDialog::onFilenameLineEditTextChanged);

    if (_place == InvalidNamePlace::OnServer) {
        enableRenaming();
        _ui->errorLabel->clear();
    } else {
        checkPermissions();
    }
}

InvalidFilenameDialog::~InvalidFilenameDialog() = default;

QString InvalidFilenameDialog::serverPathOf(const QString &relative) const
{
    return QDir::cleanPath(_folder->remotePath() + QLatin1Char('/') + relative);
}

void InvalidFilenameDialog::checkPermissions()
{
    auto *job = new PropfindJob(_account, serverPathOf(_originalFileName), this);
    job->setProperties({ QByteArray(XmlNamespaces::vy) + ":permissions" });
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onPropfindPermissionSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &InvalidFilenameDialog::onPropfindPermissionError);
    job->start();
}

void InvalidFilenameDialog::onPropfindPermissionSuccess(const QVariantMap &values)
{
    // An answer without the property counts as permission; when it is present, both the rename and
    // the move right are needed.
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString());
        if (!permissions.hasPermission(RemotePermissions::Rename) || !permissions.hasPermission(RemotePermissions::Move)) {
            _ui->errorLabel->setText(tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    }
    _ui->errorLabel->clear();
    enableRenaming();
}

void InvalidFilenameDialog::onPropfindPermissionError(QNetworkReply *reply)
{
    const int status = httpStatusOf(reply);
    // A 404 means the file is not on the server, so no server permission stands in the way. After
    // another failure the rights are unknown and the field stays disabled.
    if (status != 404) {
        _ui->errorLabel->setText(tr("Failed to fetch permissions with error %1").arg(status));
        return;
    }
    _ui->errorLabel->clear();
    enableRenaming();
}

// OK is enabled although the name is still unedited, because accept() trims it: " a.txt" can
// become "a.txt" without typing.
void InvalidFilenameDialog::enableRenaming()
{
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    _ui->filenameLineEdit->setEnabled(true);
    _ui->filenameLineEdit->selectAll();
    showSpacesWarning(QFileInfo(_filePath).fileName());
}

// Leaves the label untouched when there is no space to report, so an older message must be cleared
// by the caller.
bool InvalidFilenameDialog::showSpacesWarning(const QString &text)
{
    const bool leading = text.startsWith(QLatin1Char(' '));
    const bool trailing = text.endsWith(QLatin1Char(' '));
    if (leading && trailing)
        _ui->errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _ui->errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _ui->errorLabel->setText(tr("Filename contains trailing spaces."));
    return leading || trailing;
}

void InvalidFilenameDialog::onFilenameLineEditTextChanged(const QString &text)
{
    const QStringList rejected = rejectedCharactersIn(text);
    const bool acceptable = text != QFileInfo(_originalFileName).fileName() && rejected.isEmpty() && !text.endsWith(QLatin1Char('.'))
        && !text.trimmed().isEmpty();
    _ui->errorLabel->clear();
    // Spaces only warn, as accept() trims them: a new name "b.txt " keeps OK enabled, while
    // "a:b.txt" disables it and the message lists the colon.
    if (!showSpacesWarning(text) && !acceptable)
        _ui->errorLabel->setText(tr("Filename contains illegal characters: %1").arg(rejected.join(QLatin1Char(' '))));
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

// Only starts the checks; the dialog closes when a later handler calls QDialog::accept(). The name
// is trimmed here once, so the lookup and the rename use the same text.
void InvalidFilenameDialog::accept()
{
    _newFilename = _relativeDirectory + _ui->filenameLineEdit->text().trimmed();
    auto *job = new PropfindJob(_account, serverPathOf(_newFilename), this);
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &InvalidFilenameDialog::onRemoteDestinationFileDoesNotExist);
    job->start();
}

void InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists()
{
    _ui->errorLabel->setText(tr("Cannot rename file because a file with the same name does already exist on the server. Please pick another name."));
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
}

void InvalidFilenameDialog::onRemoteDestinationFileDoesNotExist(QNetworkReply *reply)
{
    // Only a 404 proves the name is free: after another error a file of
    // that name may exist, and renaming over it would lose it.
    if (httpStatusOf(reply) != 404) {
        _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
        return;
    }
    auto *job = new PropfindJob(_account, serverPathOf(_originalFileName), this);
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteSourceFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &InvalidFilenameDialog::onRemoteSourceFileDoesNotExist);
    job->start();
}

void InvalidFilenameDialog::onRemoteSourceFileAlreadyExists()
{
    // The destination is a decoded path from the server's root: with a DAV path of /dav/u, a
    // remote path of /Docs and the new name b.txt it is /dav/u/Docs/b.txt.
    const QString destination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + QLatin1Char('/') + serverPathOf(_newFilename));
    // Makes the server refuse the move if a file of that name appeared after the lookup.
    const QMap<QByteArray, QByteArray> headers{ { QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F") } };
    auto *job = new MoveJob(_account, Utility::concatUrlPath(_account->davUrl(), serverPathOf(_originalFileName)), destination, headers, this);
    connect(job, &MoveJob::finishedSignal, this, &InvalidFilenameDialog::onMoveJobFinished);
    job->start();
}

void InvalidFilenameDialog::onMoveJobFinished()
{
    // The job comes from sender(), so this must be reached through the job's signal.
    auto *job = qobject_cast<MoveJob *>(sender());
    if (!job || !job->reply() || job->reply()->error() != QNetworkReply::NoError) {
        _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
        return;
    }
    QDialog::accept();
}

void InvalidFilenameDialog::onRemoteSourceFileDoesNotExist()
{
    const QString from = QDir::cleanPath(_folder->path() + _originalFileName);
    const QString to = QDir::cleanPath(_folder->path() + _newFilename);
    QString error;
    if (!FileSystem::rename(from, to, &error)) {
        _ui->errorLabel->setText(tr("Could not rename local file. %1").arg(error));
        return;
    }
    QDialog::accept();
}

// Hands on the path as the constructor got it; this neither renames the file nor closes the
// dialog.
void InvalidFilenameDialog::useInvalidName()
{
    emit acceptedInvalidName(_filePath);
}

} // namespace VYC
