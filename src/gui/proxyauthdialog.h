#pragma once

#include <QDialog>

#include <memory>

namespace VYC {

namespace Ui {
    class ProxyAuthDialog;
}

// Asks for the user name and password of a proxy that demands them. One
// instance, owned by ProxyAuthHandler and reused for every question; GUI
// thread only.
class ProxyAuthDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    void showProxyAddress(const QString &address);
    QString enteredUserName() const;
    QString enteredPassword() const;

    // Empties both fields and puts the focus into the user name.
    void clearInputs();

private:
    std::unique_ptr<Ui::ProxyAuthDialog> _ui;
};

} // namespace VYC
