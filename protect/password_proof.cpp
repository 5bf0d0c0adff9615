#include "protect/password_proof.h"

#include <openssl/crypto.h>

#include "core/bytes.h"
#include "core/status.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_buffer.h"

namespace guard {
namespace {

class ProofKey {
 public:
  int Prove(uint8_t mark, std::string_view text, PasswordProof& proof) {
    if (!mac_.HasKey()) {
      std::array<uint8_t, crypto::kSipHashKeySize> key{};
      int rc = crypto::OsRandom(key);
      if (rc == kOk) rc = mac_.SetKey(key);
      crypto::Wipe(key);
      if (rc != kOk) return rc;
    }
    const Bytes textBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return mac_.Mac({Bytes(&mark, 1), textBytes}, proof);
  }

 private:
  crypto::SipHash128 mac_;
};

int Prove(uint8_t mark, std::string_view text, PasswordProof& proof) {
  thread_local ProofKey proofKey;
  return proofKey.Prove(mark, text, proof);
}

}  // namespace

int ProvePassword(const char* password, PasswordProof& proof) {
  return password ? ProvePassword(std::string_view(password), proof) : Prove(0, {}, proof);
}

int ProvePassword(std::string_view password, PasswordProof& proof) { return Prove(1, password, proof); }

bool PasswordMatches(const char* password, const PasswordProof& proof) {
  PasswordProof given{};
  const bool matches =
      ProvePassword(password, given) == kOk && CRYPTO_memcmp(given.data(), proof.data(), proof.size()) == 0;
  crypto::Wipe(given);
  return matches;
}

}  // namespace guard
