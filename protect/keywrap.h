// The RSA operations message protection makes on message keys and HMAC keys:
// wrapping for a recipient (public key) or by a signer (private key), and
// unwrapping. They are counted, so that key reuse can be seen to save them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace guard {

enum KeyWrapMode : int {
  kWithPublicKey = 0,   // wrap for a recipient; unwrap with the private key
  kWithPrivateKey = 1,  // wrap by a signer; unwrap with the public key
};

// `outLen` holds the capacity of `out` on entry and the length written on
// success.
int WrapKey(Bytes key, Bytes rsaKey, KeyWrapMode mode, uint8_t* out, long* outLen, int modulusSize);
int UnwrapKey(Bytes wrapped, Bytes rsaKey, KeyWrapMode mode, uint8_t* out, long* outLen, int modulusSize);

// Counts an RSA operation made elsewhere (a signature or its check).
void CountRsaOperation();
// RSA operations message protection made since the process started.
long RsaOperationsMade();

}  // namespace guard
