// RC5-32 and RC6 in CBC mode through Crypto++. Called by the symmetric cipher
// front end only, which has checked the lengths: `out` holds the whole result,
// and `in` and `out` are the same memory or do not overlap.
#pragma once

#include "platform/crypto/symmetric.h"

namespace guard::crypto {

int CryptoppCbcEncrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);
int CryptoppCbcDecrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);

}  // namespace guard::crypto
