// The cipher-type operations that message protection runs on bodies and
// ranges: key length, body encryption and decryption, range encryption.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace guard {

// Message-key length of a cipher type.
int KeyLengthOf(int8_t type);

// Encrypts a body under `type` (0 meaning 2): a key buffer (48 bytes) of
// zeros gets a new key, any other is used as it is; `keyLen` receives the
// key's length. `outLen` holds the capacity in and the length out.
int EncryptBody(Bytes in, uint8_t* key, int& keyLen, int8_t type, uint8_t* out, long& outLen);

// Decrypts a body or range under the message's type, honouring the
// decryption restriction.
int DecryptBody(Bytes in, uint8_t* key, int8_t type, uint8_t* out, long& outLen);

// Encrypts one range under `type` with the key already in `key`.
int EncryptRange(Bytes in, uint8_t* key, int8_t type, uint8_t* out, long& outLen);

}  // namespace guard
