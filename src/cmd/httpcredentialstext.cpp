#include "httpcredentialstext.h"

#include "consoleinput.h"

namespace VYC {

HttpCredentialsText::HttpCredentialsText(const QString &user, const QString &password)
    // No client certificate on the console.
    : HttpCredentials(user, password, QByteArray(), QByteArray())
{
}

void HttpCredentialsText::askFromUser()
{
    _password = queryPassword(user());
    _ready = true;
    persist();
    emit asked();
}

} // namespace VYC
