#pragma once

#include <QDialog>

#include <memory>

namespace VYC {

namespace Ui {
class AddCertificateDialog;
}

// Asks for a PKCS#12 client certificate file and its password. Only
// collects the two values; the server address page imports the bundle and
// shows the dialog again with an error when that fails. GUI thread.
class AddCertificateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);
    ~AddCertificateDialog() override;

    QString certificatePath();
    QString certificatePassword();
    void showErrorMessage(const QString &message);
    void reinit();

private slots:
    void on_pushButtonBrowseCertificate_clicked();

private:
    std::unique_ptr<Ui::AddCertificateDialog> _ui;
};

} // namespace VYC
