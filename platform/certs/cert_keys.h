// What certificates say about keys: the identifier of a key (the one RFC
// 5280 computes, by which an authority key identifier names its issuer's
// key) and whether a certificate may sign CRLs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "platform/certs/certc.h"

extern "C" {

// Whether the certificate may sign CRLs (1 or 0 into *allowed): it is a
// certification authority (basic constraints with cA, or a self-signed
// certificate of version 1, which has no extensions) and its key usage,
// when it has one, includes cRLSign.
int C_KeyMaySignCRLs(CERT_OBJ cert, int* allowed);

}  // extern "C"

namespace guard::certs {

inline constexpr size_t kKeyIdSize = 20;

// The key identifier of a SubjectPublicKeyInfo (DER): the SHA-1 of the bits
// of its subjectPublicKey (RFC 5280, 4.2.1.2, method 1). False when it does
// not read.
bool KeyIdOf(Bytes publicKey, uint8_t (&id)[kKeyIdSize]);

}  // namespace guard::certs
