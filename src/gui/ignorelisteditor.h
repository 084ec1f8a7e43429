#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QAbstractButton;

namespace VYC {

namespace Ui {
    class IgnoreListEditor;
}

// The "Ignored Files Editor": the user's global exclude list, the fixed
// journal patterns and the "Sync hidden files" switch of every folder.
// Opened by the general settings page, deletes itself on close; GUI thread.
class IgnoreListEditor : public QDialog
{
    Q_OBJECT
public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    // OK: writes the list and applies the switch; the editor stays open,
    // with what was typed, when the list could not be written.
    void accept() override;

private slots:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void addFixedPatterns();

    std::unique_ptr<Ui::IgnoreListEditor> _ui;
    QString _readOnlyTooltip;
    // Taken once at construction, written when OK is pressed.
    QString _userExcludeFile;
};

} // namespace VYC
