// Message digests, HMAC-SHA1 and the PKCS #5 v1.5 key derivation (PBKDF1).
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/crypto/context.h"

namespace guard::crypto {

inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kSha256Size = 32;

size_t DigestSize(EvpDigest digest);

// Writes the digest of `data` into the start of `out`; 0 or a toolkit status.
int Digest(EvpDigest digest, std::span<const uint8_t> data, std::span<uint8_t> out);

// SHA-256 of `data`, for fingerprints that people compare; 0 or a toolkit
// status.
int Sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out);

// HMAC-SHA1 of `data` under `key` into the 20 bytes at the start of `out`.
int HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

inline constexpr size_t kSipHashKeySize = 16;
inline constexpr size_t kSipHash128Size = 16;

// SipHash-2-4 with a 128-bit result under a key kept for many MACs: a keyed
// digest of a few bytes at a fraction of HMAC's cost. Computed here rather
// than through the toolkit's MAC interface, whose set-up for each MAC costs
// more than the MAC of a password. The key is wiped when the owner ends.
class SipHash128 {
 public:
  SipHash128() = default;
  ~SipHash128();
  SipHash128(const SipHash128&) = delete;
  SipHash128& operator=(const SipHash128&) = delete;

  // 0 once `key` is kept.
  int SetKey(std::span<const uint8_t, kSipHashKeySize> key);
  bool HasKey() const { return hasKey_; }
  // The MAC of the `parts` one after the other, into the first 16 bytes of
  // `out`; a toolkit status when no key is kept or `out` is too short.
  int Mac(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) const;

 private:
  std::array<uint64_t, 2> key_{};
  bool hasKey_ = false;
};

// PBKDF1 with MD5: MD5 applied `iterations` times to password || salt; fills
// `out` (at most 16 bytes) from the result.
int Pbkdf1Md5(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations, std::span<uint8_t> out);

}  // namespace guard::crypto
