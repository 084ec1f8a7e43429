#pragma once

#include <QString>

namespace VYC {

class AbstractCredentials;

namespace CredentialsFactory {
// Turns an account's stored authentication type into a new credentials
// object, owned by the caller.
AbstractCredentials *create(const QString &type);
}

} // namespace VYC
