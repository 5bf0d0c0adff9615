#include "protect/symcipher.h"

#include <algorithm>
#include <cstring>

#include "core/status.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/crypto/symmetric.h"
#include "protect/c_boundary.h"
#include "protect/cipherchoice.h"
#include "protect/keymaterial.h"

extern "C" const char* const DEMO_ALGORITHM_CHOOSER[] = {"AM_DESX_CBC_DECRYPT",
                                                         "AM_AES_CBC_ENCRYPT",
                                                         "AM_AES_CBC_DECRYPT",
                                                         "AM_AES128_CBC_ENCRYPT",
                                                         "AM_AES128_CBC_DECRYPT",
                                                         "AM_AES192_CBC_ENCRYPT",
                                                         "AM_AES192_CBC_DECRYPT",
                                                         "AM_AES256_CBC_ENCRYPT",
                                                         "AM_AES256_CBC_DECRYPT",
                                                         "AM_DESX_CBC_ENCRYPT",
                                                         "AM_DES_CBC_DECRYPT",
                                                         "AM_DES_CBC_ENCRYPT",
                                                         "AM_DES_EDE3_CBC_DECRYPT",
                                                         "AM_DES_EDE3_CBC_ENCRYPT",
                                                         "AM_DH_KEY_AGREE",
                                                         "AM_DH_PARAM_GEN",
                                                         "AM_MAC",
                                                         "AM_MD2",
                                                         "AM_MD2_RANDOM",
                                                         "AM_MD5",
                                                         "AM_MD5_RANDOM",
                                                         "AM_MD",
                                                         "AM_SHA",
                                                         "AM_SHA_RANDOM",
                                                         "AM_RC2_CBC_DECRYPT",
                                                         "AM_RC2_CBC_ENCRYPT",
                                                         "AM_RC4_DECRYPT",
                                                         "AM_RC4_ENCRYPT",
                                                         "AM_RC5_CBC_DECRYPT",
                                                         "AM_RC5_CBC_ENCRYPT",
                                                         "AM_RC6_CBC_DECRYPT",
                                                         "AM_RC6_CBC_ENCRYPT",
                                                         "AM_RSA_CRT_DECRYPT",
                                                         "AM_RSA_CRT_ENCRYPT",
                                                         "AM_RSA_DECRYPT",
                                                         "AM_RSA_ENCRYPT",
                                                         "AM_RSA_KEY_GEN",
                                                         nullptr};

namespace guard::protect {
namespace {

using crypto::CipherSpec;
using crypto::Fault;
using crypto::StatusOf;
using crypto::SymCipher;

constexpr int kTripleDes = 3;
constexpr size_t kTripleDesBlock = 8;
constexpr int kPbeIterations = 10;
constexpr int kRc2EffectiveBits = 128;
constexpr int kRc5Rc6Rounds = 20;

// Where each type keeps its key and IV in the key material (for type 1 the
// "key" is the password and the IV offset the salt's), and its message-key
// length. Index = type; type 0 is laid out as type 2.
struct Layout {
  int algorithm;
  size_t key_offset;
  size_t key_length;
  size_t iv_offset;
  int message_key_length;
};

constexpr Layout kLayouts[16] = {
    {AI_RC2_CBCPad, 0, 16, 0, 16},
    {AI_MD5WithRC2_CBCPad, 8, 8, 0, 16},
    {AI_RC2_CBCPad, 0, 16, 0, 16},
    {AI_DES_EDE3_CBC_IV8, 0, 24, 0, 16},
    {AI_RC4, 0, 16, 0, 16},
    {AI_RC4, 0, 24, 0, 24},
    {AI_RC4, 0, 32, 0, 32},
    {AI_RC5_CBCPad, 0, 16, 16, 24},
    {AI_RC5_CBCPad, 0, 24, 24, 32},
    {AI_RC5_CBCPad, 0, 32, 32, 40},
    {AI_RC6_CBCPad, 0, 16, 16, 32},
    {AI_RC6_CBCPad, 0, 24, 24, 40},
    {AI_RC6_CBCPad, 0, 32, 32, 48},
    {AI_AES128_CBCPad, 0, 16, 16, 32},
    {AI_AES192_CBCPad, 0, 24, 24, 40},
    {AI_AES256_CBCPad, 0, 32, 32, 48},
};

bool KnownType(int type) { return type >= 1 && type <= 15; }

SYM_PARAMS ParamsOf(const Layout& layout, const unsigned char* key_material) {
  return SYM_PARAMS{key_material + layout.iv_offset, kRc2EffectiveBits, key_material, kPbeIterations, kRc5Rc6Rounds};
}

std::span<const uint8_t> KeyOf(const Layout& layout, const unsigned char* key_material) {
  return {key_material + layout.key_offset, layout.key_length};
}

bool Missing(const unsigned char* inData, long inDLen, const unsigned char* outData, const long* pOutDLen) {
  return inDLen < 0 || (inData == nullptr && inDLen > 0) || pOutDLen == nullptr ||
         (outData == nullptr && *pOutDLen > 0);
}

// The cipher, key and IV that an algorithm with its parameters stands for.
// The password-based scheme derives its RC2 key and IV into `derived`.
int SpecOf(int algorithm, const SYM_PARAMS& params, std::span<const uint8_t> key, crypto::SecureBuffer& derived,
           CipherSpec& spec) {
  auto block_iv = [&](size_t size) { return std::span<const uint8_t>(params.iv, params.iv ? size : 0); };
  spec = CipherSpec{};
  spec.key = key;
  switch (algorithm) {
    case AI_RC2_CBCPad:
      spec.cipher = SymCipher::kRc2Cbc;
      spec.iv = block_iv(8);
      spec.rc2_effective_bits = params.effectiveKeyBits;
      return 0;
    case AI_MD5WithRC2_CBCPad: {
      if (params.salt == nullptr) return StatusOf(Fault::kAlgorithmParameters);
      derived = crypto::SecureBuffer(crypto::kMd5Size);
      if (int rc = crypto::Pbkdf1Md5(key, {params.salt, 8}, params.iterationCount, derived.span())) return rc;
      spec.cipher = SymCipher::kRc2Cbc;
      spec.key = derived.span().first(8);
      spec.iv = derived.span().subspan(8);
      spec.rc2_effective_bits = params.effectiveKeyBits;
      return 0;
    }
    case AI_DES_EDE3_CBC_IV8:
      spec.cipher = SymCipher::kDesEde3Cbc;
      spec.iv = block_iv(8);
      spec.pad = false;
      return 0;
    case AI_RC4:
      spec.cipher = SymCipher::kRc4;
      spec.pad = false;
      return 0;
    case AI_RC5_CBCPad:
      spec.cipher = SymCipher::kRc5Cbc;
      spec.iv = block_iv(8);
      spec.rounds = params.rounds;
      return 0;
    case AI_RC6_CBCPad:
      spec.cipher = SymCipher::kRc6Cbc;
      spec.iv = block_iv(16);
      spec.rounds = params.rounds;
      return 0;
    case AI_AES128_CBCPad:
    case AI_AES192_CBCPad:
    case AI_AES256_CBCPad:
      spec.cipher = algorithm == AI_AES128_CBCPad   ? SymCipher::kAes128Cbc
                    : algorithm == AI_AES192_CBCPad ? SymCipher::kAes192Cbc
                                                    : SymCipher::kAes256Cbc;
      spec.iv = block_iv(16);
      return 0;
    default: return StatusOf(Fault::kAlgorithmParameters);
  }
}

int CryptWithKey(bool encrypt, int algorithm, const SYM_PARAMS& params, std::span<const uint8_t> key,
                 const unsigned char* inData, long inDLen, unsigned char* outData, long* pOutDLen) {
  if (Missing(inData, inDLen, outData, pOutDLen)) return kInvalidParameters;
  return WithoutExceptions([&] {
    crypto::SecureBuffer derived;
    CipherSpec spec;
    if (int rc = SpecOf(algorithm, params, key, derived, spec)) return rc;
    std::span<const uint8_t> in(inData, static_cast<size_t>(inDLen));
    std::span<uint8_t> out(outData, static_cast<size_t>(std::max(0L, *pOutDLen)));
    size_t written = 0;
    int rc = encrypt ? crypto::SymEncrypt(spec, in, out, written) : crypto::SymDecrypt(spec, in, out, written);
    if (rc == 0) *pOutDLen = static_cast<long>(written);
    return rc;
  });
}

// Triple DES runs without the library's padding: p = 1 to 8 bytes are added,
// p - 1 zero bytes and one byte of value p.
int EncryptTripleDes(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData,
                     long* pOutDLen) {
  const Layout& layout = kLayouts[kTripleDes];
  std::memcpy(SBuf + 16, SBuf, 8);
  const size_t length = static_cast<size_t>(inDLen);
  const size_t pad = kTripleDesBlock - length % kTripleDesBlock;
  crypto::SecureBuffer padded(length + kTripleDesBlock);
  std::copy_n(inData, length, padded.data());
  padded.data()[length + pad - 1] = static_cast<uint8_t>(pad);
  return CryptWithKey(true, layout.algorithm, ParamsOf(layout, SBuf), KeyOf(layout, SBuf), padded.data(),
                      static_cast<long>(length + pad), outData, pOutDLen);
}

// The library leaves the padding; the last byte counts the bytes to remove.
// An output too short for its own count is refused, never read before.
int DecryptTripleDes(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData,
                     long* pOutDLen) {
  const Layout& layout = kLayouts[kTripleDes];
  std::memcpy(SBuf + 16, SBuf, 8);
  long length = *pOutDLen;
  if (int rc = CryptWithKey(false, layout.algorithm, ParamsOf(layout, SBuf), KeyOf(layout, SBuf), inData, inDLen,
                            outData, &length)) {
    return rc;
  }
  const long pad = length > 0 ? outData[length - 1] : 0;
  if (pad == 0 || pad > static_cast<long>(kTripleDesBlock) || pad > length) {
    crypto::Wipe({outData, static_cast<size_t>(length)});
    return kTdesPadError;
  }
  *pOutDLen = length - pad;
  return 0;
}

bool AllZero(const unsigned char* bytes, int length) {
  return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

}  // namespace

int KeyLengthOfType(int type) { return type >= 4 && type <= 15 ? kLayouts[type].message_key_length : 16; }

int EncryptWithKey(int algorithmType, const SYM_PARAMS& parameters, std::span<const uint8_t> key,
                   const unsigned char* inData, long inDLen, unsigned char* outData, long* pOutDLen) {
  return CryptWithKey(true, algorithmType, parameters, key, inData, inDLen, outData, pOutDLen);
}

}  // namespace guard::protect

using namespace guard::protect;

extern "C" {

int EncryptWithDESKey(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData,
                      long* pOutDLen, char SymEncryptOride) {
  if (SBuf == nullptr || Missing(inData, inDLen, outData, pOutDLen)) return guard::kInvalidParameters;
  const int type = KnownType(SymEncryptOride) ? SymEncryptOride : 2;
  if (type == kTripleDes) {
    return WithoutExceptions([&] { return EncryptTripleDes(inData, inDLen, SBuf, outData, pOutDLen); });
  }
  const Layout& layout = kLayouts[type];
  return CryptWithKey(true, layout.algorithm, ParamsOf(layout, SBuf), KeyOf(layout, SBuf), inData, inDLen, outData,
                      pOutDLen);
}

int EncryptWithTDESKey(long* reason, cryptoCP*, const unsigned char* inData, long inDLen, unsigned char* pKey,
                       unsigned char* outData, long* pOutDLen) {
  if (reason != nullptr) *reason = 0;
  if (pKey == nullptr) return guard::kInvalidTdesKey;
  return EncryptWithDESKey(inData, inDLen, pKey, outData, pOutDLen, kTripleDes);
}

int DecryptWithTDESKey(long* reason, cryptoCP*, const unsigned char*, long, unsigned char*, unsigned char*, long*) {
  if (reason != nullptr) *reason = 0;
  return guard::kHardwareNotSupported;
}

int EncryptDES(const unsigned char* inData, long inDLen, unsigned char* SBuf, int* SLen, unsigned char* outData,
               long* pOutDLen, char* pSetEncrypt, cryptoCP* pcrypto_data) {
  if (SBuf == nullptr || SLen == nullptr || pSetEncrypt == nullptr) return guard::kInvalidParameters;
  const int type = *pSetEncrypt;
  *SLen = KeyLengthOfType(type);
  // A key already in the buffer is a reused message key.
  if (AllZero(SBuf, *SLen)) {
    if (int rc = GenerateDESKey(SBuf, *SLen)) return rc;
  }
  if (type == kTripleDes) return EncryptWithTDESKey(nullptr, pcrypto_data, inData, inDLen, SBuf, outData, pOutDLen);
  return EncryptWithDESKey(inData, inDLen, SBuf, outData, pOutDLen, static_cast<char>(KnownType(type) ? type : 2));
}

int DecryptDES(const unsigned char* inData, long inDLen, unsigned char* SBuf, unsigned char* outData, long* pOutDLen,
               char* msgSymEncrypt, cryptoCP*) {
  if (SBuf == nullptr || msgSymEncrypt == nullptr || Missing(inData, inDLen, outData, pOutDLen)) {
    return guard::kInvalidParameters;
  }
  // Loaded here as well, so that a caller that forgot cannot bypass it.
  char restriction = 0;
  if (int rc = SetSymmetricDecryptType(&restriction)) return rc;
  int type = *msgSymEncrypt;
  if (type == 0) {
    if (restriction != 0 && restriction != 2) return guard::kDecryptionRestricted;
    type = 2;
  } else if ((restriction != 0 && restriction != type) || !KnownType(type)) {
    return guard::kDecryptionRestricted;
  }
  if (type == kTripleDes) {
    return WithoutExceptions([&] { return DecryptTripleDes(inData, inDLen, SBuf, outData, pOutDLen); });
  }
  const Layout& layout = kLayouts[type];
  return CryptWithKey(false, layout.algorithm, ParamsOf(layout, SBuf), KeyOf(layout, SBuf), inData, inDLen, outData,
                      pOutDLen);
}

int DecryptWithKey(int algorithmType, const SYM_PARAMS* parameters, const ITEM* algKItem, const unsigned char* inData,
                   long inDLen, unsigned char* outData, long* pOutDLen) {
  if (parameters == nullptr || algKItem == nullptr || algKItem->data == nullptr) return guard::kInvalidParameters;
  return CryptWithKey(false, algorithmType, *parameters, {algKItem->data, algKItem->len}, inData, inDLen, outData,
                      pOutDLen);
}
}
