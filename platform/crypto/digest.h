// Message digests, HMAC-SHA1 and the PKCS #5 v1.5 key derivation (PBKDF1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/context.h"

namespace guard::crypto {

inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kSha1Size = 20;

size_t DigestSize(EvpDigest digest);

// Writes the digest of `data` into the start of `out`; 0 or a toolkit status.
int Digest(EvpDigest digest, std::span<const uint8_t> data, std::span<uint8_t> out);

// HMAC-SHA1 of `data` under `key` into the 20 bytes at the start of `out`.
int HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

// PBKDF1 with MD5: MD5 applied `iterations` times to password || salt; fills
// `out` (at most 16 bytes) from the result.
int Pbkdf1Md5(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations, std::span<uint8_t> out);

}  // namespace guard::crypto
