/*
 * Shows two versions of a file next to each other and has the conflict solver carry out the choice
 * of which to keep. The filename setters go straight to the solver, whose change signals come back
 * to updateWidgets() to refill both panels. The checkboxes decide the text and state of the OK
 * button, and accept() turns them into a solution. The dialog closes as accepted when the solver
 * succeeds and otherwise stays open for another try.
 */
#include "conflictdialog.h"
#include "ui_conflictdialog.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPushButton>
#include <QUrl>

#include "conflictsolver.h"

namespace VYC {

namespace {

    void forceHeaderFont(QWidget *widget)
    {
        auto font = widget->font();
        font.setPointSizeF(font.pointSizeF() * 1.5);
        widget->setFont(font);
    }

    // Sets a weight in both cases, so a label that was bold for one pair of files loses it when
    // the next pair turns out otherwise.
    void setBold(QWidget *widget, bool bold)
    {
        auto font = widget->font();
        font.setWeight(bold ? 75 : 50);
        widget->setFont(font);
    }

} // namespace

// The solver is a child of the dialog, so Qt deletes it with the dialog, and its message boxes
// take the dialog as their parent.
ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::ConflictDialog)
    , _solver(new ConflictSolver(this))
{
    _ui->setupUi(this);
    forceHeaderFont(_ui->conflictMessage);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));

    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->localVersionFilename())); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->remoteVersionFilename())); });
    connect(_ui->localVersionCheckBox, &QCheckBox::toggled, this, &ConflictDialog::updateButtonStates);
    connect(_ui->remoteVersionCheckBox, &QCheckBox::toggled, this, &ConflictDialog::updateButtonStates);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &ConflictDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &ConflictDialog::reject);
    // A change of either name refreshes both panels, because which date is bold depends on the
    // pair.
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
}

// Defined here, where ui_conflictdialog.h makes the Ui type complete: unique_ptr can't delete a
// type that the header just declares.
ConflictDialog::~ConflictDialog() = default;

QString ConflictDialog::localVersionFilename() const
{
    return _solver->localVersionFilename();
}

QString ConflictDialog::remoteVersionFilename() const
{
    return _solver->remoteVersionFilename();
}

void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    if (_baseFilename == baseFilename)
        return;
    _baseFilename = baseFilename;
    _ui->conflictMessage->setText(tr("Conflicting versions of %1.").arg(_baseFilename));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

// A false result from the solver needn't be an error: answering no to its deletion question also
// leaves the dialog open.
void ConflictDialog::accept()
{
    const bool keepLocal = _ui->localVersionCheckBox->isChecked();
    const bool keepRemote = _ui->remoteVersionCheckBox->isChecked();
    ConflictSolver::Solution solution;
    // The case of both boxes comes first, since either single test would hold for it as well.
    if (keepLocal && keepRemote)
        solution = ConflictSolver::KeepBothVersions;
    else if (keepLocal)
        solution = ConflictSolver::KeepLocalVersion;
    else if (keepRemote)
        solution = ConflictSolver::KeepRemoteVersion;
    else
        return;
    // On failure the solver has shown its error; the dialog stays open.
    if (_solver->exec(solution))
        QDialog::accept();
}

void ConflictDialog::updateVersionPanel(const QString &fileName, QToolButton *button, QLabel *link, QLabel *mtime,
    QLabel *size, const QString &linkText)
{
    const QFileInfo info(fileName);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(fileName);
    if (QIcon::hasThemeIcon(mime.iconName()))
        button->setIcon(QIcon::fromTheme(mime.iconName()));
    else
        button->setIcon(QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")));
    // A quote in the name must not end the link's attribute.
    const QString url = QString::fromUtf8(QUrl::fromLocalFile(fileName).toEncoded()).replace(QLatin1Char('\''), QStringLiteral("%27"));
    // The two-argument arg() fills both places in one pass; with chained calls the %20 of an
    // encoded space could be taken for a place marker.
    link->setText(QStringLiteral("<a href='%1'>%2</a>").arg(url.toHtmlEscaped(), linkText));
    mtime->setText(info.lastModified().toString());
    size->setText(locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat));
}

void ConflictDialog::updateWidgets()
{
    const QString localVersion = _solver->localVersionFilename();
    const QString remoteVersion = _solver->remoteVersionFilename();
    updateVersionPanel(localVersion, _ui->localVersionButton, _ui->localVersionLink, _ui->localVersionMtime,
        _ui->localVersionSize, tr("Open local version"));
    updateVersionPanel(remoteVersion, _ui->remoteVersionButton, _ui->remoteVersionLink, _ui->remoteVersionMtime,
        _ui->remoteVersionSize, tr("Open server version"));

    const auto localMtime = QFileInfo(localVersion).lastModified();
    const auto remoteMtime = QFileInfo(remoteVersion).lastModified();
    // Bold marks the newer version: with 10:05 local and 10:00 remote the local date is bold. Both
    // tests are strict, so equal times leave both dates normal.
    setBold(_ui->localVersionMtime, localMtime > remoteMtime);
    setBold(_ui->remoteVersionMtime, remoteMtime > localMtime);
}

// The cases mirror those in accept(), so the button names the solution that will run; change the
// two together. With neither box ticked OK is off, which matches the early return there.
void ConflictDialog::updateButtonStates()
{
    const bool keepLocal = _ui->localVersionCheckBox->isChecked();
    const bool keepRemote = _ui->remoteVersionCheckBox->isChecked();
    auto *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    if (keepLocal && keepRemote)
        ok->setText(tr("Keep both versions"));
    else if (keepLocal)
        ok->setText(tr("Keep local version"));
    else if (keepRemote)
        ok->setText(tr("Keep server version"));
    else
        ok->setText(tr("Keep selected version"));
}

} // namespace VYC
