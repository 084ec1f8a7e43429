#include "httpcredentialsgui.h"

#include <QTimer>

namespace VYC {

HttpCredentialsGui::HttpCredentialsGui() = default;

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password,
    const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{
}

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
    const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{
    _refreshToken = refreshToken;
}

void HttpCredentialsGui::askFromUser()
{
    // No dialog to ask with yet: the question ends unanswered, from the
    // event loop as a real dialog's would.
    QTimer::singleShot(0, this, [this] { emit asked(); });
}

} // namespace VYC
