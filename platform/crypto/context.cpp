#include "platform/crypto/context.h"

#include <openssl/provider.h>

#include <array>

namespace guard::crypto {
namespace {

constexpr std::array<const char*, 6> kCipherNames{"RC2-CBC",     "RC4",         "DES-EDE3-CBC",
                                                  "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
constexpr std::array<const char*, 2> kDigestNames{"MD5", "SHA1"};

struct Toolkit {
  OSSL_LIB_CTX* context = nullptr;
  std::array<EVP_CIPHER*, kCipherNames.size()> ciphers{};
  std::array<EVP_MD*, kDigestNames.size()> digests{};
  EVP_MAC* hmac = nullptr;
};

Toolkit* MakeToolkit() {
  ErrorQueueMark mark;
  auto* toolkit = new Toolkit;
  toolkit->context = OSSL_LIB_CTX_new();
  if (toolkit->context == nullptr) return toolkit;
  // A provider that fails to load leaves its algorithms unavailable; the
  // others still work.
  OSSL_PROVIDER_load(toolkit->context, "default");
  OSSL_PROVIDER_load(toolkit->context, "legacy");
  for (size_t i = 0; i < kCipherNames.size(); ++i) {
    toolkit->ciphers[i] = EVP_CIPHER_fetch(toolkit->context, kCipherNames[i], nullptr);
  }
  for (size_t i = 0; i < kDigestNames.size(); ++i) {
    toolkit->digests[i] = EVP_MD_fetch(toolkit->context, kDigestNames[i], nullptr);
  }
  toolkit->hmac = EVP_MAC_fetch(toolkit->context, "HMAC", nullptr);
  return toolkit;
}

// Made once and never released: the library's own exit handlers may run
// before any destructor of ours would.
const Toolkit& TheToolkit() {
  static const Toolkit* toolkit = MakeToolkit();
  return *toolkit;
}

}  // namespace

OSSL_LIB_CTX* LibContext() { return TheToolkit().context; }

const EVP_CIPHER* FetchedCipher(EvpCipher cipher) { return TheToolkit().ciphers[static_cast<size_t>(cipher)]; }

const EVP_MD* FetchedDigest(EvpDigest digest) { return TheToolkit().digests[static_cast<size_t>(digest)]; }

EVP_MAC* FetchedHmac() { return TheToolkit().hmac; }

}  // namespace guard::crypto
