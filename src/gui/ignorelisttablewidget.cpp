#include "ignorelisttablewidget.h"
#include "ui_ignorelisttablewidget.h"

#include "folder.h"
#include "folderman.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QSaveFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QMessageBox>

namespace VYC {

Q_LOGGING_CATEGORY(lcIgnoreList, "skarvelin.gui.ignorelist", QtInfoMsg)

namespace {

    constexpr int patternCol = 0;
    constexpr int deletableCol = 1;
    // The fixed rows of the global editor; below that many "Remove all"
    // has nothing left to remove.
    constexpr int readOnlyRows = 3;

    // The "#!version" lines that stood right above a pattern. They govern
    // the line after them, so they are written back right above it: losing
    // them would switch on a pattern meant for other client versions.
    constexpr int directivesRole = Qt::UserRole + 1;

    bool isVersionDirective(const QByteArray &line)
    {
        return line.startsWith("#!version");
    }

} // namespace

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::IgnoreListTableWidget)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    _ui->descriptionLabel->setText(tr("Files or folders matching a pattern will not be synchronized.\n\n"
                                      "Items where deletion is allowed will be deleted if they prevent a "
                                      "directory from being removed. This is useful for meta data."));

    _ui->removePushButton->setEnabled(false);
    connect(_ui->tableWidget, &QTableWidget::itemSelectionChanged, this,
        &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_ui->removePushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_ui->addPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_ui->removeAllPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);

    _ui->tableWidget->resizeColumnsToContents();
    _ui->tableWidget->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _ui->tableWidget->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget() = default;

void IgnoreListTableWidget::slotItemSelectionChanged()
{
    QTableWidgetItem *item = _ui->tableWidget->currentItem();
    _ui->removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    const int row = _ui->tableWidget->currentRow();
    if (row < 0)
        return;
    _ui->tableWidget->removeRow(row);
    if (_ui->tableWidget->rowCount() == readOnlyRows)
        _ui->removeAllPushButton->setEnabled(false);
}

void IgnoreListTableWidget::slotRemoveAllItems()
{
    _ui->tableWidget->setRowCount(0);
}

void IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    QByteArray content;
    for (int row = 0; row < _ui->tableWidget->rowCount(); ++row) {
        const QTableWidgetItem *patternItem = _ui->tableWidget->item(row, patternCol);
        const QTableWidgetItem *deletableItem = _ui->tableWidget->item(row, deletableCol);
        if (!patternItem || !deletableItem || !(patternItem->flags() & Qt::ItemIsEnabled))
            continue;
        for (const QString &directive : patternItem->data(directivesRole).toStringList())
            content += directive.toUtf8() + '\n';
        QByteArray prepend;
        if (deletableItem->checkState() == Qt::Checked)
            prepend = "]";
        else if (patternItem->text().startsWith(QLatin1Char('#')))
            prepend = "\\";
        content += prepend + patternItem->text().toUtf8() + '\n';
    }

    // The new list goes to a file of its own beside the old one, which it
    // replaces only once every byte is on disk: a write that stops part-way
    // (a full disk, a size limit) leaves the old list as it was instead of
    // half a pattern.
    // Unbuffered, so that a short write shows in write()'s count: a
    // buffered flush that stops short is not reported as an error, and the
    // cut file would replace the list.
    QSaveFile ignores(file);
    bool written = false;
    if (ignores.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        written = ignores.write(content) == content.size() && ignores.commit();
    if (!written) {
        qCWarning(lcIgnoreList) << "Writing" << file << "failed:" << ignores.errorString();
        ignores.cancelWriting();
        // Not run in a nested event loop, and not owned by the dialog: the
        // dialog holding this table closes, and is deleted, right after.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Could not open file"),
            tr("Cannot write changes to \"%1\".").arg(file), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    // Items that are no longer excluded are fetched only when the server
    // is listed again.
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    for (Folder *folder : folderMan->map()) {
        folder->journalDb()->forceRemoteDiscoveryNextSync();
        folderMan->scheduleFolder(folder);
    }
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool okClicked = false;
    const QString pattern = QInputDialog::getText(this, tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"),
        QLineEdit::Normal, QString(), &okClicked);
    if (!okClicked || pattern.isEmpty())
        return;
    addPattern(pattern, false, false);
    _ui->tableWidget->scrollToBottom();
}

void IgnoreListTableWidget::readIgnoreFile(const QString &file, bool readOnly)
{
    QFile ignores(file);
    if (!ignores.open(QIODevice::ReadOnly))
        return;
    QStringList directives;
    while (!ignores.atEnd()) {
        QByteArray line = ignores.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (isVersionDirective(line)) {
            directives.append(QString::fromUtf8(line));
            continue;
        }
        if (line.isEmpty() || line.startsWith('#')) {
            // The directives above governed this line, which is dropped.
            directives.clear();
            continue;
        }
        bool deletable = false;
        if (line.startsWith(']')) {
            deletable = true;
            line = line.mid(1);
        }
        const int row = addPattern(QString::fromUtf8(line), deletable, readOnly);
        if (!directives.isEmpty()) {
            _ui->tableWidget->item(row, patternCol)->setData(directivesRole, directives);
            directives.clear();
        }
    }
}

int IgnoreListTableWidget::addPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _ui->tableWidget->rowCount();
    _ui->tableWidget->setRowCount(newRow + 1);

    auto *patternItem = new QTableWidgetItem;
    patternItem->setText(pattern);
    _ui->tableWidget->setItem(newRow, patternCol, patternItem);

    auto *deletableItem = new QTableWidgetItem;
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _ui->tableWidget->setItem(newRow, deletableCol, deletableItem);

    if (readOnly) {
        patternItem->setFlags(patternItem->flags() ^ Qt::ItemIsEnabled);
        patternItem->setToolTip(_readOnlyTooltip);
        deletableItem->setFlags(deletableItem->flags() ^ Qt::ItemIsEnabled);
    }

    _ui->removeAllPushButton->setEnabled(true);
    return newRow;
}

} // namespace VYC
