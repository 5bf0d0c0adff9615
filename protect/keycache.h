// The keys a key-reuse record caches. A cached key is held encrypted under
// the database key material together with what it belongs to: the user it
// was made for (the recipient of an envelope, the signer of an HMAC) and the
// cipher type. A lookup that names another user or type misses, so a cached
// key never serves anyone else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "protect/keyreuse.h"

namespace guard {

inline constexpr size_t kMaxMessageKeySize = 48;

enum class CacheSide { kSender, kReceiver };

// Whether the record has the buffers of a side (only then does it cache).
bool HasCacheBuffers(const KEYREUSE* record, CacheSide side);

// Stores a key with its wrapped form, owner and cipher type in place of what
// the side held; without the side's buffers nothing is stored.
// `provedPassword`, when given, is the password that a fetch of the owner's
// private key has just accepted: it is kept with the key as a digest under a
// key of the calling thread's own, so that the thread knows the same password
// again without fetching the private key (null is a password of its own).
int StoreCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes key, Bytes wrapped,
                   const char* provedPassword = nullptr);

// The cached key of a side when it belongs to `owner` and `type` and, when
// `wrapped` is not empty, was cached with exactly that wrapped form: 0 with
// the key in `key` (kMaxMessageKeySize bytes) and its length; 1537 on a miss;
// or the status of the key material or decryption. `cachedWrapped`, when
// given, receives the cached wrapped form.
int LoadCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes wrapped, uint8_t* key,
                  size_t& keyLen, Bytes* cachedWrapped);

// LoadCachedKey of the receiver side that also tells whether `password` is
// the one proved when the key was stored, on this thread (compared in
// constant time). A key found with `proved` false must not be used before
// the password is checked.
int LoadReceivedKey(KEYREUSE& record, const char* owner, int8_t type, Bytes wrapped, const char* password,
                    uint8_t* key, size_t& keyLen, bool& proved);

// Forgets what a side cached; the buffers stay.
void ForgetCachedKey(KEYREUSE& record, CacheSide side);

// Whether the cached sender key may serve one more message (CheckKeyReuse,
// which counts the use). A key that is due for renewal is forgotten there and
// then: the limits start afresh for its successor, and an attempt at that
// successor that fails must not leave the old key to serve under them.
bool ReuseSenderKey(KEYREUSE& record);

}  // namespace guard
