// What certificates say about keys: the identifier of a key (the one RFC
// 5280 computes, by which an authority key identifier names its issuer's
// key), whether a certificate may sign CRLs, and whether a key is one this
// system spends a signature check on.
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
// The longest RSA public exponent a signature is checked with: every
// exponent in use is far shorter, and a long one makes each check as slow
// as a private-key operation.
inline constexpr int kMaxExponentBits = 33;
// The longest RSA modulus of an authority's key a certificate's signature is
// checked with: twice the longest a user's key may have, for the roots and
// intermediates that use longer keys than their users.
inline constexpr int kMaxIssuerKeyBits = 4096;

// The key identifier of a SubjectPublicKeyInfo (DER): the SHA-1 of the bits
// of its subjectPublicKey (RFC 5280, 4.2.1.2, method 1). False when it does
// not read.
bool KeyIdOf(Bytes publicKey, uint8_t (&id)[kKeyIdSize]);
// Whether a signature check with this key (SubjectPublicKeyInfo) is
// bounded: an RSA key of at most `maxModulusBits` whose exponent has at most
// kMaxExponentBits bits, or an elliptic-curve key (whose curves are bounded
// by the library).
bool KeyWithinBounds(Bytes publicKey, int maxModulusBits);

}  // namespace guard::certs
