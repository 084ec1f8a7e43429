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

    // The lines that stood right above a pattern and are no pattern
    // themselves: comments, empty lines and "#!version" directives. They are
    // the user's own notes, and a directive governs the line after it, so
    // they are written back right above their pattern: losing a directive
    // would switch on a pattern meant for other client versions.
    constexpr int leadingLinesRole = Qt::UserRole + 1;

    bool isVersionDirective(const QString &line)
    {
        return line.startsWith(QLatin1String("#!version"));
    }

    // What of a removed pattern's leading lines still belongs to the list:
    // everything but the directives right above it, which governed it alone.
    QStringList linesOutlivingTheirPattern(QStringList lines)
    {
        while (!lines.isEmpty() && isVersionDirective(lines.last()))
            lines.removeLast();
        return lines;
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
    // The notes above the pattern stay, above the pattern that follows it.
    const QStringList kept =
        linesOutlivingTheirPattern(_ui->tableWidget->item(row, patternCol)->data(leadingLinesRole).toStringList());
    _ui->tableWidget->removeRow(row);
    if (!kept.isEmpty()) {
        if (QTableWidgetItem *next = _ui->tableWidget->item(row, patternCol))
            next->setData(leadingLinesRole, kept + next->data(leadingLinesRole).toStringList());
        else
            _trailingLines = kept + _trailingLines;
    }
    if (_ui->tableWidget->rowCount() == readOnlyRows)
        _ui->removeAllPushButton->setEnabled(false);
}

void IgnoreListTableWidget::slotRemoveAllItems()
{
    _ui->tableWidget->setRowCount(0);
    _trailingLines.clear();
}

bool IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    QByteArray content;
    for (int row = 0; row < _ui->tableWidget->rowCount(); ++row) {
        const QTableWidgetItem *patternItem = _ui->tableWidget->item(row, patternCol);
        const QTableWidgetItem *deletableItem = _ui->tableWidget->item(row, deletableCol);
        if (!patternItem || !deletableItem || !(patternItem->flags() & Qt::ItemIsEnabled))
            continue;
        for (const QString &line : patternItem->data(leadingLinesRole).toStringList())
            content += line.toUtf8() + '\n';
        QByteArray prepend;
        if (deletableItem->checkState() == Qt::Checked)
            prepend = "]";
        else if (patternItem->text().startsWith(QLatin1Char('#')))
            prepend = "\\";
        content += prepend + patternItem->text().toUtf8() + '\n';
    }
    for (const QString &line : qAsConst(_trailingLines))
        content += line.toUtf8() + '\n';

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
        // Not run in a nested event loop; over the window that holds this
        // table, which stays open with the patterns as they were typed.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Could not open file"),
            tr("Cannot write changes to \"%1\".").arg(file), QMessageBox::Ok, window());
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    // Items that are no longer excluded are fetched only when the server
    // is listed again.
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            folder->journalDb()->forceRemoteDiscoveryNextSync();
            folderMan->scheduleFolder(folder);
        }
    }
    return written;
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
    QStringList leadingLines;
    while (!ignores.atEnd()) {
        QByteArray line = ignores.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#')) {
            leadingLines.append(QString::fromUtf8(line));
            continue;
        }
        bool deletable = false;
        if (line.startsWith(']')) {
            deletable = true;
            line = line.mid(1);
        }
        const int row = addPattern(QString::fromUtf8(line), deletable, readOnly);
        if (!leadingLines.isEmpty()) {
            _ui->tableWidget->item(row, patternCol)->setData(leadingLinesRole, leadingLines);
            leadingLines.clear();
        }
    }
    // Rows read only are never written, and neither are their notes.
    if (!readOnly)
        _trailingLines += leadingLines;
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
