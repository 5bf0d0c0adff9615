/*
 * Hashes the DER bytes as given, without parsing them, and appends the digest to a fixed label.
 */
#include "keystore/key_fingerprint.h"

#include <array>

#include "platform/crypto/digest.h"

namespace guard {

std::string KeyFingerprint(Bytes publicKeyDer) {
  std::array<uint8_t, crypto::kSha256Size> digest{};
  std::string text = "SHA256 Fingerprint=";
  // Empty input would hash too, so it is caught first.
  if (publicKeyDer.empty() || crypto::Sha256(publicKeyDer, digest) != 0) return text + "(none)";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) text += ':';
    // High nibble first: 0x3A gives '3', then 'A'.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace guard
