#pragma once

#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

// The lock button on an account's page: visible while the account is
// connected, it tells whether the connection is encrypted, and its menu
// shows the server's TLS session and certificate chain. Owned by the page;
// GUI thread.
namespace VYC {

class AccountState;

class SslButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SslButton(QWidget *parent = nullptr);
    ~SslButton() override;

    void updateAccountState(AccountState *accountState);

    static QString detailsRow(const QString &key, const QString &value);
    static bool isSelfSignedByName(const QSslCertificate &cert);

public slots:
    void slotUpdateMenu();

private:
    QMenu *certificateMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int pos, const QList<QSslCertificate> &systemCaCertificates);

    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

} // namespace VYC
