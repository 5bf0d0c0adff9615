#include "keystore/opened_keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/status.h"
#include "core/wipe.h"
#include "keystore/database_key.h"
#include "protect/password_proof.h"

namespace guard {
namespace {

struct Entry {
  std::array<char, kUserIdSize> userId{};
  std::array<uint8_t, kStoredRecSize> sealed{};
  size_t sealedLen = 0;  // 0: the entry is free
  std::array<uint8_t, kDatabaseKeySize> databaseKey{};
  PasswordProof passwordProof{};
  std::array<uint8_t, kPrivateKeySize> key{};
  int keyLen = 0;
  int16_t modulusSize = 0;

  bool Holds(std::string_view user, Bytes record, const uint8_t* dbKey) const {
    return sealedLen != 0 && sealedLen == record.size() && strnlen(userId.data(), userId.size()) == user.size() &&
           std::memcmp(userId.data(), user.data(), user.size()) == 0 &&
           std::memcmp(sealed.data(), record.data(), record.size()) == 0 &&
           CRYPTO_memcmp(databaseKey.data(), dbKey, databaseKey.size()) == 0;
  }
  void Clear() {
    SecureWipe(this, sizeof *this);
    sealedLen = 0;
  }
};

class OpenedKeys {
 public:
  ~OpenedKeys() { Clear(); }

  Entry* Find(std::string_view user, Bytes record, const uint8_t* dbKey) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].Holds(user, record, dbKey)) continue;
      std::rotate(entries_.begin(), entries_.begin() + static_cast<long>(i), entries_.begin() + static_cast<long>(i) + 1);
      return &entries_.front();
    }
    return nullptr;
  }

  void Clear() {
    for (Entry& e : entries_) e.Clear();
  }

  // The least recently used entry, cleared and moved to the front.
  Entry& Fresh() {
    std::rotate(entries_.rbegin(), entries_.rbegin() + 1, entries_.rend());
    entries_.front().Clear();
    return entries_.front();
  }

 private:
  // A thread signing as two users, or signing as one and opening messages
  // for another, keeps both.
  std::array<Entry, 2> entries_;
};

OpenedKeys& ThreadOpenedKeys() {
  thread_local OpenedKeys opened;
  return opened;
}

}  // namespace

int TakeOpenedKey(std::string_view userId, Bytes sealed, const uint8_t* databaseKey, const char* password,
                  bool checkPassword, const PrivateKeyOut& out) {
  const Entry* e = ThreadOpenedKeys().Find(userId, sealed, databaseKey);
  if (e == nullptr) return kUserNotFound;
  if (checkPassword && !PasswordMatches(password, e->passwordProof)) return kInvalidPassword;
  std::memcpy(out.key, e->key.data(), static_cast<size_t>(e->keyLen));
  *out.keyLen = e->keyLen;
  if (out.modulusSize != nullptr) *out.modulusSize = e->modulusSize;
  return kOk;
}

void KeepOpenedKey(std::string_view userId, Bytes sealed, const uint8_t* databaseKey, const UREC& user) {
  if (sealed.empty() || sealed.size() > kStoredRecSize || userId.size() >= kUserIdSize || user.priv_klen < 0 ||
      static_cast<size_t>(user.priv_klen) > kPrivateKeySize)
    return;
  Entry& e = ThreadOpenedKeys().Fresh();
  const std::string_view stored(user.password, strnlen(user.password, sizeof user.password));
  if (ProvePassword(stored, e.passwordProof) != kOk) {
    e.Clear();
    return;
  }
  std::copy(userId.begin(), userId.end(), e.userId.begin());
  std::memcpy(e.sealed.data(), sealed.data(), sealed.size());
  std::memcpy(e.databaseKey.data(), databaseKey, e.databaseKey.size());
  std::memcpy(e.key.data(), user.priv_key, static_cast<size_t>(user.priv_klen));
  e.keyLen = user.priv_klen;
  e.modulusSize = user.rsaModulusSize;
  e.sealedLen = sealed.size();
}

void ForgetOpenedKeys() { ThreadOpenedKeys().Clear(); }

}  // namespace guard
