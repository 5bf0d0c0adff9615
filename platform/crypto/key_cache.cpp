#include "platform/crypto/key_cache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "platform/crypto/crypto_status.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

struct Entry {
  KeyForm form;
  SecureBuffer der;
  PKey key{nullptr, &EVP_PKEY_free};
};

// Set once the thread's cache is destroyed. A thread's objects go before the
// process's exit handlers and static destructors run, and those may still
// release the thread's keys (DeleteThreadStorage at exit): the release must
// then find nothing rather than free the entries a second time. A plain flag
// has no destructor, so it stays readable to the thread's very end.
thread_local bool t_cacheGone = false;

// Entries most recently used first.
class KeyCache {
 public:
  KeyCache() = default;
  ~KeyCache() { t_cacheGone = true; }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  int Use(KeyForm form, std::span<const uint8_t> der, PKey& key) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return Holds(e, form, der); });
    if (found == entries_.end()) {
      PKey parsed(nullptr, &EVP_PKEY_free);
      if (int rc = form == KeyForm::kPublic ? ParsePublicKey(der, parsed) : ParsePrivateKey(der, parsed)) return rc;
      if (entries_.size() == kKeyCacheEntries) entries_.pop_back();
      SecureBuffer copy(der.size());
      std::copy(der.begin(), der.end(), copy.data());
      entries_.insert(entries_.begin(), Entry{form, std::move(copy), std::move(parsed)});
    } else {
      std::rotate(entries_.begin(), found, found + 1);
    }
    EVP_PKEY* kept = entries_.front().key.get();
    if (EVP_PKEY_up_ref(kept) != 1) return StatusOf(Fault::kLibraryFailure);
    key.reset(kept);
    return 0;
  }

  void Release() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  // Compared in constant time: the bytes of a private key are secret.
  static bool Holds(const Entry& e, KeyForm form, std::span<const uint8_t> der) {
    return e.form == form && e.der.size() == der.size() && CRYPTO_memcmp(e.der.data(), der.data(), der.size()) == 0;
  }

  std::vector<Entry> entries_;
};

KeyCache& ThreadCache() {
  thread_local KeyCache cache;
  return cache;
}

}  // namespace

int CachedKey(KeyForm form, std::span<const uint8_t> der, PKey& key) { return ThreadCache().Use(form, der, key); }

void ReleaseKeyCache() {
  if (!t_cacheGone) ThreadCache().Release();
}

size_t CachedKeyCount() { return t_cacheGone ? 0 : ThreadCache().size(); }

}  // namespace guard::crypto
