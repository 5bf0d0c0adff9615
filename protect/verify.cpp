#include "protect/verify.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/status.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/key_cache.h"
#include "platform/crypto/rsa.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/area_view.h"
#include "protect/certembed.h"
#include "protect/keycache.h"
#include "protect/keysource.h"
#include "protect/keywrap.h"
#include "protect/revocation.h"
#include "protect/sign.h"

namespace guard {
namespace {

constexpr size_t kCertTableEntry = 16;
constexpr int kEmbeddedTrustLevel = 1;
constexpr int kEmbeddedVerifyLevel = 3;

// The status an RSA decryption gives for a block that another key pair made.
constexpr int kKeyOfAnotherPair = 1053;

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// A signer unknown to the database is accepted only through the chain its
// message carries; the certificate service checks that chain's revocation
// once the signature verified, before it registers the signer.
// The certificate area lies between `msg_len` and the trailer.
int VerifyWithEmbeddedCerts(const TRAILER& tr, const unsigned char* msg, long msg_len, Bytes payload,
                            Bytes block, CERTC_CTX ctx) {
  const int64_t areaEnd = int64_t{msg_len} + tr.length - static_cast<int64_t>(kTrailerSize);
  const int64_t tableEnd = int64_t{tr.cert_tbl_offset} + tr.cert_tbl_length;
  if (tr.cert_tbl_length % kCertTableEntry != 0 || tr.cert_tbl_offset < msg_len || tableEnd > areaEnd)
    return kInvalidCertTable;
  const auto length = static_cast<size_t>(tr.cert_tbl_length);
  const unsigned char* table = msg + tr.cert_tbl_offset;
  const auto chainLen = static_cast<size_t>(areaEnd - tableEnd);
  return Embedding().VerifySignatureUsingEmbeddedCerts(
      ctx, tr.u.sign_tr.user_id, payload, block, tr.msgSigningAlgorithm, kEmbeddedTrustLevel, kEmbeddedVerifyLevel,
      {table, length + chainLen}, length, {tr.u.sign_tr.signBuf, crypto::kSha1Size});
}

}  // namespace
}  // namespace guard

using namespace guard;

int DoVerify(const unsigned char* msg, long msg_len, const unsigned char* publ_k, long publ_klen,
             const unsigned char* sign_b, long sign_blen, int, unsigned char signingAlgorithm) {
  if ((!msg && msg_len > 0) || msg_len < 0 || !publ_k || publ_klen <= 0 || !sign_b || sign_blen <= 0)
    return kInvalidParameters;
  crypto::PKey key(nullptr, EVP_PKEY_free);
  int rc = crypto::CachedKey(crypto::KeyForm::kPublic, {publ_k, static_cast<size_t>(publ_klen)}, key);
  if (rc != kOk) return rc;
  CountRsaOperation();
  rc = crypto::VerifyDigest(signingAlgorithm == kSignRsaSha1 ? crypto::EvpDigest::kSha1 : crypto::EvpDigest::kMd5,
                            key.get(), {msg, static_cast<size_t>(msg_len)}, {sign_b, static_cast<size_t>(sign_blen)});
  if (rc == crypto::StatusOf(crypto::Fault::kBadPadding)) return kNotSignedByUser;
  if (rc == crypto::StatusOf(crypto::Fault::kSignatureMismatch)) return kMessageModified;
  return rc;
}

int VerifyHMAC(const char* user_id, const unsigned char* inMessage, long inMessageLen, const unsigned char* publicKey,
               long publicKeyLen, const unsigned char* encryptedHMACKey, long encryptedHMACKeyLen, int ModulusSize,
               unsigned char, const unsigned char* HMAC, long HMACLen) {
  if (!inMessage || inMessageLen <= 0 || !publicKey || publicKeyLen <= 0 || !encryptedHMACKey ||
      encryptedHMACKeyLen <= 0 || !HMAC || HMACLen != static_cast<long>(crypto::kSha1Size)) {
    LogMsg("VerifyHMAC(): Invalid input parameter(s)\n");
    return kInvalidParameters;
  }
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) {
    LogFormat("VerifyHMAC(): SetStaticArea() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  KEYREUSE& record = area->HMACKeyReuseData;
  const Bytes wrapped(encryptedHMACKey, static_cast<size_t>(encryptedHMACKeyLen));

  crypto::SecureBuffer key(kMaxMessageKeySize);
  size_t keyLen = 0;
  rc = LoadCachedKey(record, CacheSide::kReceiver, user_id, kSignHmacSha1, wrapped, key.data(), keyLen, nullptr);
  if (rc != kOk && rc != kUserNotFound) {
    LogFormat("VerifyHMAC(): Decrypt() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  const bool unwrappedNow = rc == kUserNotFound;
  if (unwrappedNow) {
    long unwrapped = static_cast<long>(key.size());
    rc = UnwrapKey(wrapped, {publicKey, static_cast<size_t>(publicKeyLen)}, kWithPrivateKey, key.data(), &unwrapped,
                   ModulusSize);
    if (rc == kKeyOfAnotherPair) {
      LogMsg("VerifyHMAC(): HMAC not created by sender user ID\n");
      return kNotSignedByUser;
    }
    if (rc != kOk) {
      LogFormat("VerifyHMAC(): RSADecrypt() failed rc<%ld>\n", static_cast<long>(rc));
      return rc;
    }
    keyLen = static_cast<size_t>(unwrapped);
  }
  // Only the key that HMAC signing wraps may key the HMAC. Any other block
  // the signer's public key recovers, such as the DigestInfo of one of the
  // signer's RSA signatures, would let that signature vouch for a payload of
  // anyone's choosing; and such a block is never cached.
  if (keyLen != kHmacKeySize) return kMessageModified;
  if (unwrappedNow) {
    rc = StoreCachedKey(record, CacheSide::kReceiver, user_id, kSignHmacSha1, {key.data(), keyLen}, wrapped);
    if (rc != kOk) {
      LogFormat("VerifyHMAC(): Encrypt() failed rc<%ld>\n", static_cast<long>(rc));
      return rc;
    }
  }

  uint8_t computed[crypto::kSha1Size];
  long computedLen = 0;
  long hmacKeyLen = static_cast<long>(keyLen);
  rc = GenerateHMAC(inMessage, inMessageLen, computed, &computedLen, key.data(), &hmacKeyLen);
  if (rc != kOk) {
    LogFormat("VerifyHMAC(): GenerateHMAC() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  return SameBytes(computed, HMAC, sizeof computed) ? kOk : kMessageModified;
}

int VerifyMessage(const TRAILER* pTr, const unsigned char* msg, long msg_len, unsigned char* out_b, long* out_blen,
                  CERTC_CTX ctx) {
  if (!pTr || !msg || msg_len < 0 || !out_blen || (!out_b && *out_blen > 0)) return kInvalidParameters;
  const TRAILER& tr = *pTr;
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) return rc;

  Bytes block;
  size_t payloadLen = 0;
  rc = LocateBlock(tr, {msg, static_cast<size_t>(msg_len)}, block, payloadLen);
  if (rc != kOk) return rc;
  const Bytes payload(msg, payloadLen);
  const char* signer = tr.u.sign_tr.user_id;
  // A pattern chooses recipients; a signer is one user, never whichever user
  // a pattern happens to match first.
  if (std::string_view(signer).find('*') != std::string_view::npos) return kNotSignedByUser;
  const unsigned char algorithm = tr.msgSigningAlgorithm;

  std::vector<UserPublicKey> keys;
  rc = Keys().PublicKeys(signer, keys);
  if (rc == kOk && !keys.empty()) {
    const UserPublicKey& k = keys.front();
    rc = algorithm == kSignHmacSha1
             ? VerifyHMAC(signer, payload.data(), static_cast<long>(payload.size()), k.key.data(),
                          static_cast<long>(k.key.size()), block.data(), static_cast<long>(block.size()),
                          k.modulus_bits, algorithm, tr.u.sign_tr.signBuf, static_cast<long>(crypto::kSha1Size))
             : DoVerify(payload.data(), static_cast<long>(payload.size()), k.key.data(),
                        static_cast<long>(k.key.size()), block.data(), static_cast<long>(block.size()),
                        k.modulus_bits, algorithm);
    // Only a signature that verifies under the signer's key makes the signer
    // worth asking about: a message anyone can make costs no responder
    // exchange and takes no room among the answers the process keeps.
    if (rc == kOk) rc = RevocationOutcome(Revocation().CheckUser(signer), "Decryption", signer);
  } else if (rc == kUserNotFound && tr.version > 4 && tr.cert_tbl_length != 0) {
    rc = VerifyWithEmbeddedCerts(tr, msg, msg_len, payload, block, ctx);
  }
  if (rc != kOk) return rc;

  const long capacity = *out_blen;
  *out_blen = static_cast<long>(payloadLen);
  if (static_cast<long>(payloadLen) > capacity) return kOutputTooShort;
  if (payloadLen > 0) std::memcpy(out_b, payload.data(), payloadLen);
  return kOk;
}
