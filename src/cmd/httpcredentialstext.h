#pragma once

#include "creds/httpcredentials.h"

namespace VYC {

// The console program's credentials: HTTP credentials that ask a missing
// password on the console, with echo off, and that say whether "--trust"
// was given. Owned by the account once set; main thread.
class HttpCredentialsText : public HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsText(const QString &user, const QString &password);

    void askFromUser() override;
    bool sslIsTrusted() override { return _sslTrusted; }
    void setSSLTrusted(bool isTrusted) { _sslTrusted = isTrusted; }

private:
    bool _sslTrusted = false;
};

} // namespace VYC
