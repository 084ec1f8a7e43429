#include "clientsideencryption.h"

namespace VYC {

ClientSideEncryption::ClientSideEncryption() = default;

void ClientSideEncryption::initialize(const AccountPtr &account)
{
    Q_UNUSED(account);
    // No key material can be loaded yet: initialization ends at once.
    emit initializationFinished(false);
}

}
