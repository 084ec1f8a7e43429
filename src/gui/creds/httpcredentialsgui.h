#pragma once

#include "creds/httpcredentials.h"

namespace VYC {

// The credentials of accounts whose stored type is "http" (or empty): user
// name with an app password or an OAuth2 token, everything kept by
// HttpCredentials. Asking the user comes with the login dialogs; until then a
// question ends as cancelled: asked() without a new secret.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT

public:
    HttpCredentialsGui();
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);
    HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
        const QByteArray &clientCertBundle, const QByteArray &clientCertPassword);

    void askFromUser() override;
};

} // namespace VYC
