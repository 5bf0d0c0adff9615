// Parsed RSA keys kept per thread, found by their DER bytes. Decoding a key
// and OpenSSL's per-key set-up (blinding, Montgomery forms) cost more than
// the signature made with it, so a thread that uses a key again takes the
// parsed one. The cache is small and bounded; a key that leaves it (evicted,
// released, or when its thread ends) has its DER copy wiped and its parsed
// form freed, which clears the private numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/rsa.h"

namespace guard::crypto {

enum class KeyForm { kPublic, kPrivate };

// Keys one thread keeps; the least recently used one leaves first.
inline constexpr size_t kKeyCacheEntries = 8;

// The parsed key of `der` in `form`: this thread's kept one, or parsed now
// and kept. `key` shares the parsed key, so it stays valid whatever the cache
// does next. Fails like ParsePublicKey / ParsePrivateKey; a key that does not
// parse is not kept.
int CachedKey(KeyForm form, std::span<const uint8_t> der, PKey& key);

// Wipes and frees every key this thread keeps.
void ReleaseKeyCache();

// How many keys this thread keeps.
size_t CachedKeyCount();

}  // namespace guard::crypto
