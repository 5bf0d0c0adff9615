#include "protect/keysource.h"

namespace guard {
namespace {

// The user-key database, which the key store installs when the library loads.
KeySource* g_default = nullptr;
// A source installed in its place; NULL while the default serves.
KeySource* g_installed = nullptr;

}  // namespace

KeySource& Keys() { return *(g_installed != nullptr ? g_installed : g_default); }

int FetchPrivateKey(const char* user_id, const char* password, UserPrivateKey& key) {
  return Keys().PrivateKey(user_id, password, key.der.data(), key.length, key.modulus_bits);
}

void SetKeySource(KeySource* source) { g_installed = source; }

void SetDefaultKeySource(KeySource* source) { g_default = source; }

}  // namespace guard
