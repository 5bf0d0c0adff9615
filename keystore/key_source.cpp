// The user-key database as the source of message protection's keys,
// installed as its default when the library loads.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/key_lookup.h"
#include "protect/keysource.h"

namespace guard {
namespace {

// The user-key database through its key lookups.
class UserKeyDatabase final : public KeySource {
 public:
  int PublicKeys(const char* user_id, std::vector<UserPublicKey>& keys) override {
    keys.clear();
    PPUBLICKEYS found = nullptr;
    const int rc = GetPublicKey(user_id, &found);
    const std::unique_ptr<PUBLICKEYS, decltype(&std::free)> owned(found, &std::free);
    if (rc != kOk) return rc;
    for (int32_t i = 0; found && i < found->numkeys; ++i) {
      const PUBLICKEY& k = found->keys[i];
      if (k.publ_klen <= 0 || k.publ_klen > static_cast<int32_t>(sizeof k.publ_k)) continue;
      keys.push_back({std::string(k.user_id, strnlen(k.user_id, sizeof k.user_id)),
                      {k.publ_k, k.publ_k + k.publ_klen},
                      k.modulusSize});
    }
    return keys.empty() ? kUserNotFound : kOk;
  }

  int PrivateKey(const char* user_id, const char* password, uint8_t* key, int& keyLen, int& modulus_bits) override {
    int16_t modulus = 0;
    const int rc = GetPrivateKey(user_id, password, key, &keyLen, &modulus);
    modulus_bits = modulus;
    return rc;
  }

  int KeyMaterial(uint8_t* material) override { return GetRandomKeyIV(material); }
};

UserKeyDatabase g_database;
[[maybe_unused]] const bool g_installed = (SetDefaultKeySource(&g_database), true);

}  // namespace
}  // namespace guard
