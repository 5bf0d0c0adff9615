// The fingerprint of a user's public key, as the administrators of two
// systems read it to each other before one trusts the other's key.
#pragma once

#include <string>

#include "core/bytes.h"

namespace guard {

// "SHA256 Fingerprint=AB:CD:...": the SHA-256 of the key's DER encoding in
// hexadecimal pairs; "SHA256 Fingerprint=(none)" when it cannot be made.
std::string KeyFingerprint(Bytes publicKeyDer);

}  // namespace guard
