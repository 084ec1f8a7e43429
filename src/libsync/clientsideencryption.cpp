#include "clientsideencryption.h"

namespace VYC {

ClientSideEncryption::ClientSideEncryption() = default;

}
