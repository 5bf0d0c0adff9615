// The OCSP part of the revocation checker of message protection
// (protect/revocation.h), in the calling thread's (or channel's) data area:
// 0 when no check is in force or the key is good; 1150, 1149, 1151 or a
// failure.
#pragma once

#include "core/bytes.h"

namespace guard {

// Asks about a user's certificate.
int OcspCheckUser(const char* user_id);
// Asks about the certificate table and chain embedded in a message, the
// table in the order a message carries it (big-endian).
int OcspCheckEmbeddedChain(Bytes table, Bytes chain);

}  // namespace guard
