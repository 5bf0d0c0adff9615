// RSA private keys read from their PKCS #8 PrivateKeyInfo by this unit
// rather than by the toolkit's decoders, which copy the whole encoding into
// memory they free without clearing it. Each number goes straight from the
// caller's bytes into a number the toolkit clears when it frees it, and from
// those into the key, so that no copy of the private exponent or the primes
// outlives the key.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/rsa.h"

namespace guard::crypto {

// The RSA key of a PrivateKeyInfo (rsaEncryption, RSAPrivateKey of two or
// more primes), or of a bare RSAPrivateKey; kKeyEncoding unless the bytes
// are exactly one of them.
int DecodePrivateRsaKey(std::span<const uint8_t> der, PKey& key);

}  // namespace guard::crypto
