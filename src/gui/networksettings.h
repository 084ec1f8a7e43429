#pragma once

#include <QWidget>

#include <memory>

namespace VYC {

namespace Ui {
    class NetworkSettings;
}

// The "Network" page of the settings window: the proxy (none, the system's,
// or a manual HTTP(S) or SOCKS5 proxy with optional authentication) and the
// download and upload limits. Every change is stored at once and applied to
// the running program. Owned by the settings window's page stack. GUI thread.
class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(QWidget *parent = nullptr);
    ~NetworkSettings() override;
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

private:
    void loadProxySettings();
    void loadBWLimitSettings();

    std::unique_ptr<Ui::NetworkSettings> _ui;
};

} // namespace VYC
