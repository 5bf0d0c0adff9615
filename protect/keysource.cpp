#include "protect/keysource.h"

#include "core/status.h"
#include "protect/revocation.h"

namespace guard {
namespace {

// The user-key database, which the key store installs when the library loads.
KeySource* g_default = nullptr;
// A source installed in its place; NULL while the default serves.
KeySource* g_installed = nullptr;

}  // namespace

KeySource& Keys() { return *(g_installed != nullptr ? g_installed : g_default); }

int FetchPrivateKey(const char* user_id, const char* password, UserPrivateKey& key) {
  int rc = Keys().PrivateKey(user_id, password, key.der.data(), key.length, key.modulus_bits);
  // Nothing is signed or opened with a key that a registered CRL revokes.
  if (rc == kOk) rc = Revocation().CheckRegistered(user_id);
  if (rc != kOk) {
    crypto::Wipe({key.der.data(), key.der.size()});
    key.length = 0;
  }
  return rc;
}

void SetKeySource(KeySource* source) { g_installed = source; }

void SetDefaultKeySource(KeySource* source) { g_default = source; }

}  // namespace guard
