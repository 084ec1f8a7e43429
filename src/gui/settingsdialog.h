#pragma once

#include <QDialog>
#include <QHash>

#include <memory>

class QAction;
class QActionGroup;
class QToolBar;

namespace VYC {

class Account;
class AccountState;
class fernwoldGui;

namespace Ui {
    class SettingsDialog;
}

// The settings window: a toolbar with one entry per account (newest
// leftmost), then "General" and "Network", over a stack with one page per
// entry. It follows the account list while open. Created by the glue object
// without parent, deleted on close; GUI thread.
class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(QWidget *currentPage READ currentPage NOTIFY currentPageChanged)

public:
    explicit SettingsDialog(fernwoldGui *gui, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QWidget *currentPage() const;

    // The two-line label of an account's entry: pretty name over the host
    // (with a port other than 80 and 443), each elided to width pixels.
    static QString accountToolBarText(const Account *account, int width);

public slots:
    void showFirstPage();
    void showIssuesList(VYC::AccountState *account);
    void slotSwitchPage(QAction *action);
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();

protected:
    void changeEvent(QEvent *event) override;
    void accept() override;
    void reject() override;

signals:
    void styleChanged();
    void onActivate();
    void currentPageChanged();

private slots:
    void accountAdded(VYC::AccountState *accountState);
    void accountRemoved(VYC::AccountState *accountState);

private:
    QAction *createPageAction(const QString &iconPath, const QString &text);
    void applyToolBarColours();
    int toolBarLabelWidth() const;

    std::unique_ptr<Ui::SettingsDialog> _ui;
    QToolBar *_toolBar;
    QActionGroup *_actionGroup;
    QHash<QAction *, QWidget *> _actionGroupWidgets;
    QHash<Account *, QAction *> _actionForAccount;
    fernwoldGui *_gui;
};

} // namespace VYC
