/*
 * Fills the pattern table with the fixed rows and then the user's file, and writes it back on OK.
 * Restoring defaults changes only the table, so Cancel still leaves the file as it was.
 */
#include "ignorelisteditor.h"
#include "ui_ignorelisteditor.h"

#include "configfile.h"
#include "folderman.h"

#include <QDir>
#include <QPushButton>

namespace VYC {

namespace {

    // Journal files are never synchronised, whatever the user's list says.
    const char *const fixedPatterns[] = { ".quarn_journal.db*", "._sync_*.db*", ".sync_*.db*" };

} // namespace

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::IgnoreListEditor)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    ConfigFile cfgFile;
    _readOnlyTooltip = tr("This entry is provided by the system at \"%1\" "
                          "and cannot be modified in this view.")
                           .arg(QDir::toNativeSeparators(cfgFile.excludeFile(ConfigFile::SystemListScope)));
    // Must come before addFixedPatterns, because addPattern copies the tip into each read-only row
    // as it is created.
    _ui->ignoreTableWidget->setReadOnlyTooltip(_readOnlyTooltip);

    addFixedPatterns();
    _userExcludeFile = cfgFile.excludeFile(ConfigFile::UserListScope);
    _ui->ignoreTableWidget->readIgnoreFile(_userExcludeFile);

    connect(_ui->buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);

    auto *folderMan = FolderMan::instance();
    // The box says "sync" while the setting says "ignore", so the value is inverted here and again
    // in accept. Without a FolderMan it starts checked.
    _ui->syncHiddenFilesCheckBox->setChecked(!(folderMan && folderMan->ignoreHiddenFiles()));
}

IgnoreListEditor::~IgnoreListEditor() = default;

void IgnoreListEditor::accept()
{
    const bool written = _ui->ignoreTableWidget->slotWriteIgnoreFile(_userExcludeFile);
    // The switch is kept per folder; the editor sets it on all alike.
    if (auto *folderMan = FolderMan::instance())
        folderMan->setIgnoreHiddenFiles(!_ui->syncHiddenFilesCheckBox->isChecked());
    if (written)
        QDialog::accept();
}

void IgnoreListEditor::addFixedPatterns()
{
    for (const char *pattern : fixedPatterns)
        _ui->ignoreTableWidget->addPattern(QString::fromLatin1(pattern), false, true);
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    // The signal fires for every button in the box, OK and Cancel included.
    if (_ui->buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _ui->ignoreTableWidget->slotRemoveAllItems();
    addFixedPatterns();
    ConfigFile cfgFile;
    // Read as editable rows: the table skips read-only rows when writing, so only this way do the
    // defaults reach the user's file on OK.
    _ui->ignoreTableWidget->readIgnoreFile(cfgFile.excludeFile(ConfigFile::SystemListScope), false);
}

} // namespace VYC
