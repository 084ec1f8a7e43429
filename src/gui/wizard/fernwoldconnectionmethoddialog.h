#pragma once

#include <QDialog>
#include <QUrl>

#include <memory>

namespace VYC {

namespace Ui {
class FernwoldConnectionMethodDialog;
}

// Asked after a secure connection to the typed address failed: pick another
// address, retry over plain HTTP or configure a client certificate. Only
// reports the choice as its result; the server address page acts on it.
class FernwoldConnectionMethodDialog : public QDialog
{
    Q_OBJECT
public:
    enum {
        Closed = 0,
        NoTLS,
        ClientSideTLS,
        Back
    };

    explicit FernwoldConnectionMethodDialog(QWidget *parent = nullptr);
    ~FernwoldConnectionMethodDialog() override;

    void setFailedUrl(const QUrl &url);

public slots:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    std::unique_ptr<Ui::FernwoldConnectionMethodDialog> _ui;
};

} // namespace VYC
