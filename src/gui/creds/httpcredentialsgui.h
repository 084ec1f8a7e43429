#pragma once

#include <QPointer>
#include <QUrl>

#include "creds/httpcredentials.h"
#include "creds/oauth.h"

namespace VYC {

// The credentials of accounts whose stored type is "http" (or empty): user
// name with an app password or an OAuth2 token, everything kept by
// HttpCredentials. Asking the user probes the server's login method, then
// runs the OAuth2 browser login or shows a password dialog. Owned by its
// account; GUI thread.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT

public:
    HttpCredentialsGui();
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);
    HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
        const QByteArray &clientCertBundle, const QByteArray &clientCertPassword);
    ~HttpCredentialsGui() override;

    // Returns at once; the question starts 100 ms later from the event loop
    // and ends with asked().
    void askFromUser() override;

    // The link of the running browser login; empty when none runs.
    QUrl authorisationLink() const;

    // "Click here" to the server page where app passwords are made; empty
    // for servers older than 11.
    static QString requestAppPasswordText(const Account *account);

signals:
    void authorisationLinkChanged();

private slots:
    void asyncAuthResult(VYC::OAuth::Result result, const QString &user, const QString &token, const QString &refreshToken);
    void showDialog();
    void askFromUserAsync();

private:
    void releaseOAuth();

    QPointer<OAuth> _asyncAuth;
};

} // namespace VYC
