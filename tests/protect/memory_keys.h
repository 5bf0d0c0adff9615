// A key source held in memory for tests and fuzzing: users with real RSA key
// pairs of a chosen size, found by id or by prefix like the user-key
// database finds them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keystore/protocol.h"
#include "keystore/records.h"
#include "protect/keysource.h"

namespace guard::testing {

struct KeyPair {
  std::vector<uint8_t> public_key, private_key;
};
// A key pair of `bits`, made once per size and seed and shared (key
// generation is slow).
const KeyPair& KeyPairFor(int bits, int seed);

struct MemoryUser {
  std::string id;
  std::string password;
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> private_key;
  int bits = 0;
};

class MemoryKeys : public KeySource {
 public:
  // Adds a user with a new key pair (pairs are made once per size and seed
  // and shared, as key generation is slow).
  MemoryUser& AddUser(const std::string& id, const std::string& password, int bits, int seed = 0);
  MemoryUser& User(const std::string& id);

  int PublicKeys(const char* user_id, std::vector<UserPublicKey>& keys) override;
  int PrivateKey(const char* user_id, const char* password, uint8_t* key, int& keyLen, int& modulus_bits) override;
  int KeyMaterial(uint8_t* material) override;
  // How many private keys were asked for, whatever the answer.
  int PrivateKeyFetches() const { return privateKeyFetches_; }

 private:
  std::vector<MemoryUser> users_;
  int privateKeyFetches_ = 0;
};

// A local user's record with a key pair of the tests (an empty pair makes a
// revoked user) and the password "pw".
UREC LocalUserRecord(const std::string& id, const KeyPair& pair, int bits);
// Seals a user record with the database key and inserts it through a handle
// of the user-key database.
int StoreUserRecord(const UREC& user, const uint8_t* databaseKey, CLN_HND handle);

// Installs a key source for the life of a scope.
class UseKeys {
 public:
  explicit UseKeys(KeySource& source) { SetKeySource(&source); }
  ~UseKeys() { SetKeySource(nullptr); }
  UseKeys(const UseKeys&) = delete;
  UseKeys& operator=(const UseKeys&) = delete;
};

}  // namespace guard::testing
