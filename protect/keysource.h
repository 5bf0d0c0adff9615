// Where message protection gets its keys: the public keys of recipients and
// signers, a user's private key after the password check, and the database
// key material that protects cached keys. The keys come from the user-key
// database, which the key store above installs as the default source when
// the library loads; a test or a fuzz target may install a source of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/crypto/secure_buffer.h"

namespace guard {

inline constexpr size_t kPrivateKeyCapacity = 2048;
inline constexpr size_t kKeyMaterialSize = 16;

struct UserPublicKey {
  std::string user_id;
  std::vector<uint8_t> key;  // BER SubjectPublicKeyInfo
  int modulus_bits = 0;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // One entry for a user id, one per matching user for an id ending in '*';
  // 1537 when none is found.
  virtual int PublicKeys(const char* user_id, std::vector<UserPublicKey>& keys) = 0;
  // The private key (PKCS #8 BER) into `key` (kPrivateKeyCapacity bytes),
  // its length and modulus size; 1029 for a wrong password, 1537, 1049.
  virtual int PrivateKey(const char* user_id, const char* password, uint8_t* key, int& keyLen, int& modulus_bits) = 0;
  // The 16 bytes of database key material.
  virtual int KeyMaterial(uint8_t* material) = 0;
};

// A user's private key, wiped when it goes.
struct UserPrivateKey {
  crypto::SecureBuffer der{kPrivateKeyCapacity};
  int length = 0;
  int modulus_bits = 0;
  Bytes bytes() const { return {der.data(), static_cast<size_t>(length)}; }
};

// The private key of `user_id` from the source in use, unless a CRL
// registered on this system revokes a certificate of it (1049; see
// protect/revocation.h).
int FetchPrivateKey(const char* user_id, const char* password, UserPrivateKey& key);

// The source in use; never NULL.
KeySource& Keys();
// Installs a source; NULL restores the default.
void SetKeySource(KeySource* source);
// Makes `source` the default: the key store's user-key database.
void SetDefaultKeySource(KeySource* source);

}  // namespace guard
