#include "protect/sign.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/key_cache.h"
#include "platform/crypto/rsa.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/area_view.h"
#include "protect/keycache.h"
#include "protect/keymaterial.h"
#include "protect/keysource.h"
#include "protect/keywrap.h"
#include "protect/trailer.h"
#include "protect/trailer_build.h"

namespace guard {
namespace {

constexpr int kHmacForbiddenModulus = 800;

// Held for the process once a setting was recognised (or refused).
std::atomic<uint8_t> g_signingAlgorithm{0};

uint8_t AlgorithmOfSetting(const char* value, bool& known) {
  std::string upper(value);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  known = true;
  if (upper == "RSAMD5") return kSignRsaMd5;
  if (upper == "RSASHA1") return kSignRsaSha1;
  if (upper == "HMACSHA1") return kSignHmacSha1;
  known = false;
  return kSignRsaMd5;
}

}  // namespace
}  // namespace guard

using namespace guard;

int SetSigningAlgorithm(unsigned char* pSigningAlgorithm) {
  uint8_t algorithm = g_signingAlgorithm.load(std::memory_order_relaxed);
  int rc = kOk;
  if (algorithm == 0) {
    if (const char* value = Setting("PELORINE_SIGNING_ALGORITHM")) {
      bool known = false;
      algorithm = AlgorithmOfSetting(value, known);
      // A value that names no algorithm fails the call that read it, so that
      // the mistake is seen; the process then signs with RSA-MD5.
      if (g_signingAlgorithm.exchange(algorithm) == 0 && !known) {
        LogFormat("PELORINE_SIGNING_ALGORITHM value <%s> is not recognised: this signing fails (1112), "
                  "later ones use RSAMD5\n",
                  value);
        rc = kSigningAlgorithmUnknown;
      }
    }
  }
  if (pSigningAlgorithm) *pSigningAlgorithm = algorithm;
  return rc;
}

int SignIt(const unsigned char* msg, long msg_len, const unsigned char* priv_k, long priv_klen, unsigned char* sign_b,
           long* sign_blen, int, unsigned char signingAlgorithm) {
  if ((!msg && msg_len > 0) || msg_len < 0 || !priv_k || priv_klen <= 0 || !sign_b || !sign_blen)
    return kInvalidParameters;
  crypto::PKey key(nullptr, EVP_PKEY_free);
  int rc = crypto::CachedKey(crypto::KeyForm::kPrivate, {priv_k, static_cast<size_t>(priv_klen)}, key);
  if (rc != kOk) return rc;
  size_t written = 0;
  rc = crypto::SignDigest(signingAlgorithm == kSignRsaSha1 ? crypto::EvpDigest::kSha1 : crypto::EvpDigest::kMd5,
                          key.get(), {msg, static_cast<size_t>(msg_len)}, {sign_b, kMaxBlockSize}, written);
  if (rc == kOk) *sign_blen = static_cast<long>(written);
  return rc;
}

int GenerateHMAC(const unsigned char* inMessage, long inMessageLen, unsigned char* HMAC, long* HMACLen,
                 unsigned char* keyData, long* keyDataLen) {
  if ((!inMessage && inMessageLen > 0) || inMessageLen < 0 || !HMAC || !HMACLen || !keyData || !keyDataLen ||
      *keyDataLen < 0)
    return kInvalidParameters;
  if (*keyDataLen == 0) {
    const int rc = GenerateDESKey(keyData, static_cast<int>(kHmacKeySize));
    if (rc != kOk) {
      LogFormat("GenerateHMAC(): GenerateDESKey() failed rc<%ld>\n", static_cast<long>(rc));
      return rc;
    }
    *keyDataLen = static_cast<long>(kHmacKeySize);
  }
  const int rc = crypto::HmacSha1({keyData, static_cast<size_t>(*keyDataLen)},
                                  {inMessage, static_cast<size_t>(inMessageLen)}, {HMAC, crypto::kSha1Size});
  if (rc != kOk) {
    LogFormat("GenerateHMAC(): B_DigestFinal() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  *HMACLen = static_cast<long>(crypto::kSha1Size);
  return kOk;
}

int HMACIt(const char* user_id, const unsigned char* inMessage, long inMessageLen, unsigned char* privateKey,
           long privateKeyLen, unsigned char* encryptedHMACKey, long* encryptedHMACKeyLen, unsigned char* HMAC,
           long* HMACLen, int ModulusSize) {
  if (!inMessage || inMessageLen <= 0 || !privateKey || privateKeyLen <= 0 || !encryptedHMACKey ||
      !encryptedHMACKeyLen || !HMAC || !HMACLen) {
    LogMsg("HMACIt(): Invalid input parameter(s)\n");
    return kInvalidParameters;
  }
  if (ModulusSize == kHmacForbiddenModulus) {
    LogMsg("HMACIt(): Private Key modulus 800 bits not allowed for HMAC\n");
    return kHmacNotWith800Bits;
  }
  crypto::SecureBuffer key(kMaxMessageKeySize);
  // The caller's private key is wiped on every way out.
  struct WipeOnExit {
    unsigned char* bytes;
    size_t size;
    ~WipeOnExit() { crypto::Wipe({bytes, size}); }
  } wipe{privateKey, static_cast<size_t>(privateKeyLen)};
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) {
    LogFormat("HMACIt(): SetStaticArea() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  KEYREUSE& record = area->HMACKeyReuseData;

  size_t keyLen = 0;
  Bytes cachedWrapped;
  bool reused = false;
  if (ReuseSenderKey(record)) {
    rc = LoadCachedKey(record, CacheSide::kSender, user_id, kSignHmacSha1, {}, key.data(), keyLen, &cachedWrapped);
    if (rc == kOk && cachedWrapped.size() <= static_cast<size_t>(*encryptedHMACKeyLen)) {
      std::memcpy(encryptedHMACKey, cachedWrapped.data(), cachedWrapped.size());
      *encryptedHMACKeyLen = static_cast<long>(cachedWrapped.size());
      reused = true;
    } else if (rc != kOk && rc != kUserNotFound) {
      LogFormat("HMACIt(): Decrypt() failed rc<%ld>\n", static_cast<long>(rc));
      return rc;
    }
  }

  long hmacKeyLen = reused ? static_cast<long>(keyLen) : 0;
  rc = GenerateHMAC(inMessage, inMessageLen, HMAC, HMACLen, key.data(), &hmacKeyLen);
  if (rc != kOk) {
    LogFormat("HMACIt(): GenerateHMAC() failed rc<%ld>\n", static_cast<long>(rc));
    return rc;
  }
  if (!reused) {
    rc = WrapKey({key.data(), static_cast<size_t>(hmacKeyLen)}, {privateKey, static_cast<size_t>(privateKeyLen)},
                 kWithPrivateKey, encryptedHMACKey, encryptedHMACKeyLen, ModulusSize);
    if (rc != kOk) {
      LogFormat("HMACIt(): RSAEncrypt() failed rc<%ld>\n", static_cast<long>(rc));
      return rc;
    }
    rc = StoreCachedKey(record, CacheSide::kSender, user_id, kSignHmacSha1,
                        {key.data(), static_cast<size_t>(hmacKeyLen)},
                        {encryptedHMACKey, static_cast<size_t>(*encryptedHMACKeyLen)});
    if (rc != kOk) LogFormat("HMACIt(): Encrypt() failed rc<%ld>\n", static_cast<long>(rc));
  }
  return rc;
}

int SignMessage(int32_t appID, const char* user_id, const char* passw, const unsigned char* msg, long msg_len,
                unsigned char* out_msg, long* out_len, unsigned char encoding, const CERT_OPTIONS* certOptions,
                CERTC_CTX ctx, unsigned char signatureAlgorithm) {
  if (!user_id || (!msg && msg_len > 0) || msg_len < 0 || !out_msg || !out_len) return kInvalidParameters;
  unsigned char algorithm = signatureAlgorithm;
  int rc = kOk;
  if (algorithm == 0) {
    rc = SetSigningAlgorithm(&algorithm);
    if (rc != kOk) return rc;
  }

  UserPrivateKey privateKey;
  rc = FetchPrivateKey(user_id, passw, privateKey);
  if (rc != kOk) return rc;
  const long privateKeyLen = privateKey.length;
  const int modulus = privateKey.modulus_bits;

  uint8_t block[kMaxBlockSize];
  long blockLen = sizeof block;
  uint8_t hmac[kInlineBlockSize] = {};
  long hmacLen = 0;
  if (algorithm == kSignHmacSha1) {
    rc = HMACIt(user_id, msg, msg_len, privateKey.der.data(), privateKeyLen, block, &blockLen, hmac, &hmacLen, modulus);
  } else {
    rc = SignIt(msg, msg_len, privateKey.der.data(), privateKeyLen, block, &blockLen, modulus, algorithm);
  }
  if (rc != kOk) return rc;
  CERT_OPTIONS options{};
  if (certOptions) options = *certOptions;
  return BuildSignTr(appID, user_id, msg, msg_len, block, blockLen, out_msg, out_len, encoding, algorithm, &options,
                     ctx, hmac, hmacLen);
}

int NoSignature(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len, unsigned char* out_msg,
                long* out_len, long encoding) {
  return BuildVoidTr(appID, user_id, msg, msg_len, out_msg, out_len, static_cast<unsigned char>(encoding & 0xFF));
}
