#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace VYC {

namespace Ui {
    class IgnoreListTableWidget;
}

// A table of exclude patterns with "Add", "Remove" and "Remove all": reads
// an exclude-list file into rows and writes the rows back. Embedded by the
// global ignore-list editor and by the account page's per-folder dialog;
// lives on the GUI thread as long as the dialog that holds it.
class IgnoreListTableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    // The tool tip of rows added read-only.
    void setReadOnlyTooltip(const QString &tooltip) { _readOnlyTooltip = tooltip; }

    // Adds one row per pattern of the file; a file that cannot be opened
    // adds nothing. The comments, empty lines and directives of an editable
    // list are kept where they stood and written back with it.
    void readIgnoreFile(const QString &file, bool readOnly = false);
    int addPattern(const QString &pattern, bool deletable, bool readOnly);

public slots:
    void slotAddPattern();
    void slotRemoveCurrentItem();
    void slotRemoveAllItems();
    void slotItemSelectionChanged();
    // Rewrites the file from the editable rows, then has every folder list
    // the server again on its next run and schedules it. False, after a
    // warning box, when the file could not be written (the old one stays).
    bool slotWriteIgnoreFile(const QString &file);

private:
    std::unique_ptr<Ui::IgnoreListTableWidget> _ui;
    QString _readOnlyTooltip;
    // Comments and empty lines after the last pattern of the list read.
    QStringList _trailingLines;
};

} // namespace VYC
