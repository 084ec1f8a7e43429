/*
 * Offers a rename for a file whose name clashes in letter case with one on disk, and lets the
 * conflict solver carry it out. The constructor fills both file panels, connects the solver's
 * signals and then asks whether renaming is allowed; the answer unlocks the name field or adds a
 * No button. Edits to the name are checked as they are typed, and accept() passes the result to
 * the solver without closing the dialog. The dialog closes as accepted when the solver reports
 * done, which also announces the new remote path.
 */
#include "caseclashfilenamedialog.h"
#include "ui_caseclashfilenamedialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSysInfo>

#include "folder.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "skarvelin.sync.caseclash.dialog", QtInfoMsg)

namespace {

// Both slashes are listed too, so a name that passes the check can't lead out of the file's
// directory.
const QList<QChar> rejectedCharacters = { QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'),
    QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|') };

// The file a link label opens, set each time the label is filled.
const char fileUrlProperty[] = "brennova_fileUrl";

// The slash added to the directory lets a name be appended to the result: with the folder at
// /home/u/Files/, the file /home/u/Files/docs/a.txt gives docs/, and one directly in the folder
// gives an empty string. So does a path outside the folder.
QString relativeDirectoryOf(const QString &filePath, const QString &folderPath)
{
    const QString directory = QFileInfo(filePath).path() + QLatin1Char('/');
    return directory.startsWith(folderPath) ? directory.mid(folderPath.size()) : QString();
}

QString remoteFolderWithSlash(const Folder *folder)
{
    QString remote = folder->remotePath();
    if (!remote.endsWith(QLatin1Char('/')))
        remote += QLatin1Char('/');
    return remote;
}

} // namespace

// The folder has to be non-null, as the initializers already read it. They use the parameters
// rather than _folder and _account, because _conflictSolver is declared before those members and
// so is built first.
CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath, const QString &conflictFilePath,
    QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::CaseClashFilenameDialog>())
    , _conflictSolver(filePath, conflictFilePath, remoteFolderWithSlash(folder), folder->path(), account, folder->journalDb())
    , _account(account)
    , _folder(folder)
    , _filePath(filePath)
{
    const QFileInfo info(filePath);
    _relativeDirectory = relativeDirectoryOf(filePath, _folder->path());
    _originalFileName = _relativeDirectory + info.fileName();

    _ui->setupUi(this);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    _ui->descriptionLabel->setText(
        tr("The file \"%1\" could not be synced because of a case clash conflict with an existing file on this system.").arg(_originalFileName));
    _ui->explanationLabel->setText(
        tr("%1 does not support equal file names with only letter casing differences.").arg(QSysInfo::prettyProductName()));
    // Set before textChanged is connected below, so filling in the old name doesn't run the check
    // on it.
    _ui->filenameLineEdit->setText(info.fileName());

    // One connection per label, whatever fills it later: a lambda is never
    // taken for the same connection again, so connecting at each filling
    // would open the file once more per filling.
    for (QLabel *linkLabel : { _ui->existingFileLink, _ui->conflictingFileLink }) {
        linkLabel->setOpenExternalLinks(false);
        connect(linkLabel, &QLabel::linkActivated, linkLabel, [linkLabel] {
            const QUrl url = linkLabel->property(fileUrlProperty).toUrl();
            if (url.isValid())
                QDesktopServices::openUrl(url);
        });
    }

    // When no file differing in case is found, the path is empty and updateFileWidgetGroup()
    // leaves this panel as it is.
    updateFileWidgetGroup(caseClashConflictFile(filePath), tr("Open existing file"), _ui->existingFilename, _ui->existingFileLink,
        _ui->existingFileMtime, _ui->existingFileSize, _ui->existingFileButton);
    updateFileWidgetGroup(conflictFilePath, tr("Open clashing file"), _ui->conflictingFilename, _ui->conflictingFileLink,
        _ui->conflictingFileMtime, _ui->conflictingFileSize, _ui->conflictingFileButton);
    // Replaces the tagged copy's name, just set by the call above, with the name the file was
    // meant to have.
    _ui->conflictingFilename->setText(info.fileName());
    adjustSize();

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    const QString existing = caseClashConflictFile(filePath);
    connect(_ui->existingFileButton, &QToolButton::clicked, this, [existing] {
        if (!existing.isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(existing));
    });
    connect(_ui->conflictingFileButton, &QToolButton::clicked, this,
        [conflictFilePath] { QDesktopServices::openUrl(QUrl::fromLocalFile(conflictFilePath)); });

    _ui->errorLabel->clear();
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);
    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::onFilenameLineEditTextChanged);

    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _ui->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this, [this] {
        // Should the signal come again, a No button from an earlier answer goes first, so that
        // they don't pile up.
        removeNoButton();
        if (_conflictSolver.allowedToRename()) {
            _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
            _ui->filenameLineEdit->setEnabled(true);
            _ui->filenameLineEdit->selectAll();
        } else {
            // Qt gives this button the No role, which the box reports as rejected, so pressing it
            // ends in reject().
            _ui->buttonBox->addButton(QDialogButtonBox::No);
        }
    });
    // Editing the name turns OK on again if the new text is acceptable.
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this,
        [this] { _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false); });
    // The name was stored by accept(). cleanPath() folds a doubled slash: the remote folder /Docs/
    // and a/b.txt give /Docs/a/b.txt. The base class's accept() is named outright because the
    // override would start another rename.
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, [this] {
        emit successfulRename(QDir::cleanPath(_folder->remotePath() + QLatin1Char('/') + _newFilename));
        QDialog::accept();
    });
    // Comes last, so the handlers above are connected whenever the answer arrives.
    _conflictSolver.checkIfAllowedToRename();
}

CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

void CaseClashFilenameDialog::removeNoButton()
{
    if (QPushButton *no = _ui->buttonBox->button(QDialogButtonBox::No))
        _ui->buttonBox->removeButton(no);
}

QString CaseClashFilenameDialog::caseClashConflictFile(const QString &path)
{
    const QFileInfo info(path);
    QDirIterator it(info.path(), QDir::Files);
    while (it.hasNext()) {
        const QString candidate = it.next();
        const QString name = QFileInfo(candidate).fileName();
        qCDebug(lcCaseClashConflictDialog) << candidate;
        // For a path ending in readme.md, README.md matches while readme.md itself is passed over.
        // The first hit in directory order wins.
        if (name.compare(info.fileName(), Qt::CaseInsensitive) == 0 && name != info.fileName())
            return candidate;
    }
    return QString();
}

void CaseClashFilenameDialog::updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel,
    QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    if (filePath.isEmpty())
        return;
    const QFileInfo info(filePath);
    filenameLabel->setText(info.fileName());
    mtimeLabel->setText(info.lastModified().toString());
    sizeLabel->setText(locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat));
    const QUrl url = QUrl::fromLocalFile(filePath);
    linkLabel->setText(QStringLiteral("<a href='%1'>%2</a>").arg(url.toString().toHtmlEscaped(), linkText.toHtmlEscaped()));
    // The label opens the file it was last given; its one connection is
    // made with the dialog.
    linkLabel->setProperty(fileUrlProperty, url);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(filePath);
    const QIcon icon = QIcon::hasThemeIcon(mime.iconName()) ? QIcon::fromTheme(mime.iconName())
                                                            : QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png"));
    button->setIcon(icon);
}

void CaseClashFilenameDialog::onFilenameLineEditTextChanged(const QString &text)
{
    QStringList rejected;
    for (const QChar c : text) {
        if (rejectedCharacters.contains(c) && !rejected.contains(QString(c)))
            rejected << QString(c);
    }
    // Refused are the unchanged name, a forbidden character, a final dot and blank text. Spaces at
    // the ends bring a message but don't count here, since accept() trims them: for " b.txt" the
    // name used is b.txt.
    const bool acceptable = text != QFileInfo(_filePath).fileName() && rejected.isEmpty() && !text.endsWith(QLatin1Char('.'))
        && !text.trimmed().isEmpty();
    _ui->errorLabel->clear();
    removeNoButton();
    const bool leading = text.startsWith(QLatin1Char(' '));
    const bool trailing = text.endsWith(QLatin1Char(' '));
    if (leading && trailing)
        _ui->errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _ui->errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _ui->errorLabel->setText(tr("Filename contains trailing spaces."));
    else if (!acceptable)
        _ui->errorLabel->setText(tr("Filename contains illegal characters: %1").arg(rejected.join(QLatin1Char(' '))));
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

void CaseClashFilenameDialog::accept()
{
    // Stored before the solver starts, because the handler for done reads it.
    _newFilename = _relativeDirectory + _ui->filenameLineEdit->text().trimmed();
    _conflictSolver.solveConflict(_newFilename);
}

} // namespace VYC
