/*
 * Performs RSA operations on DER-encoded keys and generates key pairs behind a C interface.
 * Encryption and decryption share one path that checks the arguments, gets the parsed key from the
 * key cache and picks one of four primitives by direction and key kind. Key generation mixes a
 * fresh seed into the generator and falls back to the configured modulus size when the caller's is
 * zero or out of range. Output lengths and key buffers are written only on success.
 */
#include "protect/rsa.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/key_cache.h"
#include "platform/crypto/random.h"
#include "platform/crypto/rsa.h"
#include "protect/c_boundary.h"

namespace guard::protect {
namespace {

namespace crypto = guard::crypto;

constexpr unsigned short kMinModulus = 768;
constexpr unsigned short kMaxModulus = 2048;
constexpr unsigned short kDefaultModulus = 1024;
// MakeKeys is not told how large the caller's buffers are, so these two capacities are the
// contract: the public key buffer must hold 512 bytes and the private one 2048.
constexpr size_t kPublicKeyCapacity = 512;
constexpr size_t kPrivateKeyCapacity = 2048;
constexpr size_t kSeedLength = 256;

enum class KeyKind { kPublic, kPrivate };
enum class Direction { kEncrypt, kDecrypt };

// An empty input may come with a null pointer; the key and both output pointers are required.
bool Missing(const unsigned char* inData, long inDLen, const unsigned char* key, int keyLen,
             const unsigned char* outData, const long* pOutDLen) {
  return inDLen < 0 || (inData == nullptr && inDLen > 0) || key == nullptr || keyLen <= 0 || outData == nullptr ||
         pOutDLen == nullptr;
}

int Operate(Direction direction, KeyKind kind, const unsigned char* inData, long inDLen, const unsigned char* key,
            int keyLen, unsigned char* outData, long* pOutDLen) {
  if (Missing(inData, inDLen, key, keyLen, outData, pOutDLen)) return kInvalidParameters;
  return WithoutExceptions([&] {
    crypto::PKey pkey(nullptr, &EVP_PKEY_free);
    const std::span<const uint8_t> der(key, static_cast<size_t>(keyLen));
    // Any nonzero status from the cache ends the call before the output is touched.
    if (int rc = crypto::CachedKey(kind == KeyKind::kPublic ? crypto::KeyForm::kPublic : crypto::KeyForm::kPrivate,
                                   der, pkey)) {
      return rc;
    }
    const std::span<const uint8_t> in(inData, static_cast<size_t>(inDLen));
    // *pOutDLen holds the capacity on entry, and a negative one is taken as zero.
    const std::span<uint8_t> out(outData, static_cast<size_t>(std::max(0L, *pOutDLen)));
    size_t written = 0;
    int rc = 0;
    // The primitives form two pairs: what the public key encrypts the private key decrypts, and
    // the reverse.
    if (direction == Direction::kEncrypt) {
      rc = kind == KeyKind::kPublic ? crypto::PublicEncrypt(pkey.get(), in, out, written)
                                    : crypto::PrivateEncrypt(pkey.get(), in, out, written);
    } else {
      rc = kind == KeyKind::kPublic ? crypto::PublicDecrypt(pkey.get(), in, out, written)
                                    : crypto::PrivateDecrypt(pkey.get(), in, out, written);
    }
    // Set only on success, so after a failure the caller still finds its capacity here.
    if (rc == 0) *pOutDLen = static_cast<long>(written);
    return rc;
  });
}

// Accepts "yes" in any mix of case; everything else, including an unset value, means two primes.
bool MultiPrimeRequested() {
  const char* value = guard::Setting("PELORINE_MULTIPRIME_KEYS");
  return value != nullptr && std::strlen(value) == 3 && strcasecmp(value, "YES") == 0;
}

// 256 bytes from the operating system followed by the user id, mixed into
// the generator before the key pair is made.
int MakeSeed(const char* user_id, crypto::SecureBuffer& seed) {
  // A null user id adds nothing and leaves a 256-byte seed; an id of 8 characters makes it 264.
  const size_t id_length = user_id ? std::strlen(user_id) : 0;
  seed = crypto::SecureBuffer(kSeedLength + id_length);
  // Without bytes from the operating system no key is made, since the user id alone would be a
  // predictable seed.
  if (int rc = crypto::OsRandom(seed.span().first(kSeedLength))) return rc;
  std::copy_n(user_id, id_length, seed.data() + kSeedLength);
  return 0;
}

}  // namespace
}  // namespace guard::protect

using namespace guard::protect;

extern "C" {

int RSAEncrypt(const unsigned char* inData, long inDLen, const unsigned char* key, int keyLen, unsigned char* outData,
               long* pOutDLen, unsigned short, int keyType) {
  // Here 0 selects the public key and any other value the private one.
  return Operate(Direction::kEncrypt, keyType == 0 ? KeyKind::kPublic : KeyKind::kPrivate, inData, inDLen, key, keyLen,
                 outData, pOutDLen);
}

int RSADecrypt(const unsigned char* inData, long inDLen, const unsigned char* key, int keyLen, unsigned char* outData,
               long* pOutDLen, unsigned short, int keyType) {
  // The test differs from RSAEncrypt on purpose of pairing: passing the same keyType to both calls
  // selects opposite halves of the key pair. With 0 the public key encrypts and the private key
  // decrypts; with 1 it is the other way round.
  int rc = Operate(Direction::kDecrypt, keyType == 1 ? KeyKind::kPublic : KeyKind::kPrivate, inData, inDLen, key,
                   keyLen, outData, pOutDLen);
  // Decrypting with a key that does not match usually shows up as bad padding, so that fault is
  // reported as a recipient key that is not current. Other failures pass through unchanged.
  return rc == guard::crypto::StatusOf(guard::crypto::Fault::kBadPadding) ? guard::kRecipientKeyNotCurrent : rc;
}

int DefRSAModulusSize(unsigned short* pModulusSize) {
  if (pModulusSize == nullptr) return guard::kInvalidParameters;
  unsigned short size = kDefaultModulus;
  if (const char* value = guard::Setting("PELORINE_RSA_MODULUS_SIZE")) {
    // Text that does not start with a number parses as 0, which the range check below turns into
    // the default.
    const auto configured = static_cast<unsigned short>(std::strtol(value, nullptr, 10));
    if (configured >= kMinModulus && configured <= kMaxModulus) {
      size = configured;
    } else {
      guard::LogFormat("\nDefRSAModulusSize(): Invalid modulus size (%d), use the Lumivar Secure default (%d).\n",
                       configured, kDefaultModulus);
    }
  }
  *pModulusSize = size;
  // An invalid setting is logged but is not a failure; only a null pointer is.
  return 0;
}

int MakeKeys(const char* user_id, unsigned char* publ_k, int* publ_klen, unsigned char* priv_k, int* priv_klen,
             unsigned short* pModulusSize) {
  if (publ_k == nullptr || publ_klen == nullptr || priv_k == nullptr || priv_klen == nullptr ||
      pModulusSize == nullptr) {
    return guard::kInvalidParameters;
  }
  return WithoutExceptions([&] {
    guard::crypto::SecureBuffer seed;
    if (int rc = MakeSeed(user_id, seed)) return rc;
    unsigned short bits = *pModulusSize;
    // Zero is a request for the default and is not logged. Any other size outside 768 to 2048,
    // such as 512, is logged and then treated as zero.
    if (bits != 0 && (bits < kMinModulus || bits > kMaxModulus)) {
      guard::LogFormat("MakeKeys(): Invalid input modulus size (%d).  The valid range is from %d to %d.\n", bits,
                       kMinModulus, kMaxModulus);
      bits = 0;
    }
    // The status can be ignored because the only failure is a null pointer.
    if (bits == 0) DefRSAModulusSize(&bits);
    // Three primes need both the setting and at least 1024 bits; a 768-bit key gets two even when
    // more are requested.
    const int primes = MultiPrimeRequested() && bits >= 1024 ? 3 : 2;
    guard::crypto::KeyPairDer pair;
    if (int rc = guard::crypto::GenerateKeyPair(bits, primes, seed.span(), pair)) return rc;
    // Both sizes are checked before either key is copied, so a pair that does not fit leaves all
    // the caller's buffers and lengths as they were.
    if (pair.public_der.size() > kPublicKeyCapacity || pair.private_der.size() > kPrivateKeyCapacity) {
      return guard::crypto::StatusOf(guard::crypto::Fault::kOutputCapacity);
    }
    // Nothing can fail from here on. The modulus size is written back too, so a caller that passed
    // 0 learns which size was used.
    std::copy_n(pair.public_der.data(), pair.public_der.size(), publ_k);
    std::copy_n(pair.private_der.data(), pair.private_der.size(), priv_k);
    *publ_klen = static_cast<int>(pair.public_der.size());
    *priv_klen = static_cast<int>(pair.private_der.size());
    *pModulusSize = bits;
    return 0;
  });
}

int GetPublicKeyModulusLen(const unsigned char* publ_k, int publ_klen, int* pModulusLen) {
  if (pModulusLen == nullptr) {
    guard::LogFormat("GetPublicKeyModulusLen(): pointer to output buffer is null.\n");
    return -1;
  }
  guard::crypto::PKey key(nullptr, &EVP_PKEY_free);
  // Missing key bytes become a status instead of an early return, so they are logged in the same
  // place as a key that cannot be parsed.
  int rc = publ_k == nullptr || publ_klen <= 0
               ? guard::crypto::StatusOf(guard::crypto::Fault::kNullArgument)
               : guard::crypto::CachedKey(guard::crypto::KeyForm::kPublic, {publ_k, static_cast<size_t>(publ_klen)}, key);
  if (rc != 0) {
    guard::LogFormat("GetPublicKeyModulusLen() B_SetKeyInfo failed with (%d)\n", rc);
    return rc;
  }
  *pModulusLen = static_cast<int>(guard::crypto::ModulusBytes(key.get()));
  return 0;
}

// Both token functions report failure without touching their arguments, so a caller must not read
// the output after them.
int CCA_PuPrKeyToken(const unsigned char*, int, unsigned char*, int*) { return -1; }

int CCA_PublicKeyToken(const unsigned char*, int, unsigned char*, int*) { return -1; }
}
