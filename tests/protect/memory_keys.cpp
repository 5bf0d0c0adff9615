/*
 * Makes RSA key pairs and keeps test users in memory, answering the key-source calls from them.
 * KeyPairFor holds the generated pairs for the life of the process, and AddUser copies one into
 * the new user, so changing a user leaves the shared pair alone. Public keys are found by id or
 * prefix, private keys by exact id and password. LocalUserRecord and StoreUserRecord go another
 * way: they build a user record and put it, sealed, into the user-key database.
 */
#include "tests/protect/memory_keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "protect/rsa.h"

namespace guard::testing {

const KeyPair& KeyPairFor(int bits, int seed) {
  // References into a std::map stay valid as it grows, so pairs handed out earlier can still be
  // used.
  static std::map<std::pair<int, int>, KeyPair> made;
  auto [it, fresh] = made.try_emplace({bits, seed});
  if (fresh) {
    KeyPair& pair = it->second;
    pair.public_key.resize(512);
    pair.private_key.resize(2048);
    int publicLen = 0, privateLen = 0;
    auto size = static_cast<unsigned short>(bits);
    if (MakeKeys("test", pair.public_key.data(), &publicLen, pair.private_key.data(), &privateLen, &size) != 0 ||
        size != bits)
      throw std::runtime_error("key generation failed");
    pair.public_key.resize(static_cast<size_t>(publicLen));
    pair.private_key.resize(static_cast<size_t>(privateLen));
  }
  return it->second;
}

// The reference is good until the next AddUser, which may move the vector's contents. Users of the
// same size and seed share one key pair, so give another seed where keys must differ.
MemoryUser& MemoryKeys::AddUser(const std::string& id, const std::string& password, int bits, int seed) {
  const KeyPair& pair = KeyPairFor(bits, seed);
  users_.push_back({id, password, pair.public_key, pair.private_key, bits});
  return users_.back();
}

MemoryUser& MemoryKeys::User(const std::string& id) {
  for (MemoryUser& u : users_)
    if (u.id == id) return u;
  throw std::out_of_range(id);
}

int MemoryKeys::PublicKeys(const char* user_id, std::vector<UserPublicKey>& keys) {
  keys.clear();
  std::string id(user_id);
  const bool prefix = !id.empty() && id.back() == '*';
  if (prefix) id.pop_back();
  // A lone asterisk would match every user; it finds nobody instead.
  if (prefix && id.empty()) return kUserNotFound;
  for (const MemoryUser& u : users_) {
    if (prefix ? u.id.compare(0, id.size(), id) == 0 : u.id == id)
      keys.push_back({u.id, u.public_key, u.bits});
  }
  return keys.empty() ? kUserNotFound : kOk;
}

int MemoryKeys::PrivateKey(const char* user_id, const char* password, uint8_t* key, int& keyLen, int& modulus_bits) {
  ++privateKeyFetches_;
  for (const MemoryUser& u : users_) {
    if (u.id != user_id) continue;
    if (!password || u.password != password) return kInvalidPassword;
    std::memcpy(key, u.private_key.data(), u.private_key.size());
    keyLen = static_cast<int>(u.private_key.size());
    modulus_bits = u.bits;
    return kOk;
  }
  return kUserNotFound;
}

UREC LocalUserRecord(const std::string& id, const KeyPair& pair, int bits) {
  UREC user{};
  // One byte short of the field, so the zero from UREC{} still ends an id that had to be cut.
  std::strncpy(user.user_id, id.c_str(), sizeof user.user_id - 1);
  std::strncpy(user.password, "pw", sizeof user.password - 1);
  user.publ_klen = static_cast<int16_t>(pair.public_key.size());
  user.priv_klen = static_cast<int16_t>(pair.private_key.size());
  std::copy(pair.public_key.begin(), pair.public_key.end(), user.publ_key);
  std::copy(pair.private_key.begin(), pair.private_key.end(), user.priv_key);
  user.uType = kLocalUser;
  user.chrSetID = 4;
  user.rsaModulusSize = static_cast<int16_t>(bits);
  return user;
}

int StoreUserRecord(const UREC& user, const uint8_t* databaseKey, CLN_HND handle) {
  CLN_REC rec{};
  KEY key{};
  if (int rc = SealUserRecord(user, databaseKey, rec); rc != kOk) return rc;
  if (!MakeUserKey(user.user_id, key)) return kInvalidKeySize;
  return InsertRec(rec, key, handle);
}

int MemoryKeys::KeyMaterial(uint8_t* material) {
  // Fixed bytes 0xA0 to 0xAF, so separate MemoryKeys objects give the same material.
  for (int i = 0; i < 16; ++i) material[i] = static_cast<uint8_t>(0xA0 + i);
  return kOk;
}

}  // namespace guard::testing
