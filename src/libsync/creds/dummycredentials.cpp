/*
 * Answers each credential request at once, without keychain or dialog: the signals fire inside the
 * call, so receivers must connect beforehand.
 */
#include "creds/dummycredentials.h"

#include "accessmanager.h"

namespace VYC {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QString DummyCredentials::password() const
{
    // Nothing calls this; the empty password keeps a stray call harmless.
    return _password;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager;
}

bool DummyCredentials::ready() const
{
    return true;
}

bool DummyCredentials::stillValid(QNetworkReply *)
{
    return true;
}

void DummyCredentials::askFromUser()
{
    emit asked();
}

void DummyCredentials::fetchFromKeychain()
{
    // Set before the signal, so a directly connected slot already sees wasFetched() return true.
    _wasFetched = true;
    emit fetched();
}

}
