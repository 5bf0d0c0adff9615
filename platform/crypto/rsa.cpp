#include "platform/crypto/rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "platform/crypto/crypto_status.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/private_key_der.h"

namespace guard::crypto {
namespace {

using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// PKCS #1 v1.5 needs 11 bytes of every block for its own header and padding.
constexpr size_t kPkcs1Overhead = 11;

// DER of the DigestInfo in front of the digest (RFC 8017, section 9.2).
constexpr std::array<uint8_t, 18> kMd5DigestInfo{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<uint8_t, 15> kSha1DigestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

enum class Operation { kEncrypt, kDecrypt, kSign, kRecover };

int Prepare(EVP_PKEY_CTX* ctx, Operation op) {
  int ok = 0;
  switch (op) {
    case Operation::kEncrypt: ok = EVP_PKEY_encrypt_init(ctx); break;
    case Operation::kDecrypt: ok = EVP_PKEY_decrypt_init(ctx); break;
    case Operation::kSign: ok = EVP_PKEY_sign_init(ctx); break;
    case Operation::kRecover: ok = EVP_PKEY_verify_recover_init(ctx); break;
  }
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
    return StatusOf(Fault::kKeyEncoding);
  }
  if (op == Operation::kDecrypt) {
    // A wrong key must fail its padding check, not yield random bytes; newer
    // libraries reject implicitly unless told otherwise.
    unsigned int implicit = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, params);
  }
  return 0;
}

int Apply(EVP_PKEY_CTX* ctx, Operation op, std::span<const uint8_t> in, uint8_t* out, size_t* out_len) {
  switch (op) {
    case Operation::kEncrypt: return EVP_PKEY_encrypt(ctx, out, out_len, in.data(), in.size());
    case Operation::kDecrypt: return EVP_PKEY_decrypt(ctx, out, out_len, in.data(), in.size());
    case Operation::kSign: return EVP_PKEY_sign(ctx, out, out_len, in.data(), in.size());
    case Operation::kRecover: return EVP_PKEY_verify_recover(ctx, out, out_len, in.data(), in.size());
  }
  return 0;
}

// One raw operation. Its result, at most one modulus length, is made in a
// scratch buffer and copied out only when it fits.
int RawOperation(EVP_PKEY* key, Operation op, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  ErrorQueueMark mark;
  if (key == nullptr) return StatusOf(Fault::kNullArgument);
  const size_t modulus = ModulusBytes(key);
  const bool makes_block = op == Operation::kEncrypt || op == Operation::kSign;
  if (makes_block ? in.size() + kPkcs1Overhead > modulus : in.size() != modulus) {
    return StatusOf(makes_block ? Fault::kInputLength : Fault::kBadPadding);
  }
  if (makes_block && out.size() < modulus) return StatusOf(Fault::kOutputCapacity);
  PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(LibContext(), key, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  if (int rc = Prepare(ctx.get(), op)) return rc;
  SecureBuffer result(modulus);
  size_t produced = result.size();
  if (Apply(ctx.get(), op, in, result.data(), &produced) != 1) {
    return StatusOf(makes_block ? Fault::kLibraryFailure : Fault::kBadPadding);
  }
  if (produced > out.size()) return StatusOf(Fault::kOutputCapacity);
  std::copy_n(result.data(), produced, out.data());
  out_len = produced;
  return 0;
}

// Setting up a decoder costs far more than decoding one key, so each thread
// keeps one for public keys (private keys never go through a decoder: see
// private_key_der.h). A decoder writes its result into `slot`.
class KeyDecoder {
 public:
  KeyDecoder(const char* structure, int selection)
      : context_(OSSL_DECODER_CTX_new_for_pkey(&slot_, "DER", structure, "RSA", selection, LibContext(), nullptr)) {}
  ~KeyDecoder() { OSSL_DECODER_CTX_free(context_); }
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  // Exactly one RSA key of this decoder's form, or kKeyEncoding.
  int Decode(std::span<const uint8_t> der, PKey& key) {
    if (context_ == nullptr) return StatusOf(Fault::kNoMemory);
    ErrorQueueMark mark;
    const unsigned char* p = der.data();
    size_t left = der.size();
    const int ok = !der.empty() && OSSL_DECODER_from_data(context_, &p, &left) == 1;
    PKey decoded(slot_, &EVP_PKEY_free);
    slot_ = nullptr;
    if (!ok || left != 0 || !decoded || !EVP_PKEY_is_a(decoded.get(), "RSA")) return StatusOf(Fault::kKeyEncoding);
    key = std::move(decoded);
    return 0;
  }

 private:
  EVP_PKEY* slot_ = nullptr;
  OSSL_DECODER_CTX* context_;
};

int EncodePublic(EVP_PKEY* key, SecureBuffer& der) {
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return StatusOf(Fault::kLibraryFailure);
  der = SecureBuffer(static_cast<size_t>(size));
  unsigned char* p = der.data();
  return i2d_PUBKEY(key, &p) == size ? 0 : StatusOf(Fault::kLibraryFailure);
}

int EncodePrivate(EVP_PKEY* key, SecureBuffer& der) {
  Pkcs8 info(EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return StatusOf(Fault::kLibraryFailure);
  int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) return StatusOf(Fault::kLibraryFailure);
  der = SecureBuffer(static_cast<size_t>(size));
  unsigned char* p = der.data();
  return i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) == size ? 0 : StatusOf(Fault::kLibraryFailure);
}

}  // namespace

int ParsePublicKey(std::span<const uint8_t> der, PKey& key) {
  thread_local KeyDecoder decoder("SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
  return decoder.Decode(der, key);
}

int ParsePrivateKey(std::span<const uint8_t> der, PKey& key) { return DecodePrivateRsaKey(der, key); }

size_t ModulusBytes(const EVP_PKEY* key) {
  int size = EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

int PublicEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  return RawOperation(key, Operation::kEncrypt, in, out, out_len);
}

int PrivateDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  return RawOperation(key, Operation::kDecrypt, in, out, out_len);
}

int PrivateEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  return RawOperation(key, Operation::kSign, in, out, out_len);
}

int PublicDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  return RawOperation(key, Operation::kRecover, in, out, out_len);
}

int SignDigest(EvpDigest digest, EVP_PKEY* key, std::span<const uint8_t> data, std::span<uint8_t> out,
               size_t& out_len) {
  ErrorQueueMark mark;
  if (key == nullptr) return StatusOf(Fault::kNullArgument);
  const EVP_MD* md = FetchedDigest(digest);
  if (md == nullptr) return StatusOf(Fault::kNotSupported);
  size_t size = ModulusBytes(key);
  if (out.size() < size) return StatusOf(Fault::kOutputCapacity);
  MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit_ex(ctx.get(), &pctx, EVP_MD_get0_name(md), LibContext(), nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return StatusOf(Fault::kKeyEncoding);
  }
  if (EVP_DigestSign(ctx.get(), out.data(), &size, data.data(), data.size()) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  out_len = size;
  return 0;
}

int VerifyDigest(EvpDigest digest, EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  if (key == nullptr) return StatusOf(Fault::kNullArgument);
  const std::span<const uint8_t> prefix =
      digest == EvpDigest::kMd5 ? std::span<const uint8_t>(kMd5DigestInfo) : std::span<const uint8_t>(kSha1DigestInfo);
  std::array<uint8_t, kMd5DigestInfo.size() + kSha1Size> expected{};
  const size_t expected_len = prefix.size() + DigestSize(digest);
  std::copy(prefix.begin(), prefix.end(), expected.begin());
  if (int rc = Digest(digest, data, std::span(expected).subspan(prefix.size()))) return rc;

  SecureBuffer recovered(ModulusBytes(key));
  size_t recovered_len = 0;
  if (int rc = PublicDecrypt(key, signature, recovered.span(), recovered_len)) return rc;
  if (recovered_len != expected_len || CRYPTO_memcmp(recovered.data(), expected.data(), expected_len) != 0) {
    return StatusOf(Fault::kSignatureMismatch);
  }
  return 0;
}

int GenerateKeyPair(int bits, int primes, std::span<const uint8_t> personal, KeyPairDer& pair) {
  ErrorQueueMark mark;
  if (bits < 512 || bits > 16384 || primes < 2) return StatusOf(Fault::kModulusLength);
  // Key generation draws from this thread's private generator: reseed it
  // from the operating system, with prediction resistance, before use.
  EVP_RAND_CTX* generator = RAND_get0_private(LibContext());
  if (generator == nullptr || EVP_RAND_reseed(generator, 1, nullptr, 0, personal.data(), personal.size()) != 1) {
    return StatusOf(Fault::kRandomSource);
  }
  PKeyContext ctx(EVP_PKEY_CTX_new_from_name(LibContext(), "RSA", nullptr), &EVP_PKEY_CTX_free);
  BigNum exponent(BN_new(), &BN_free);
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1) return StatusOf(Fault::kNoMemory);
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return StatusOf(Fault::kModulusLength);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return StatusOf(Fault::kLibraryFailure);
  PKey key(raw, &EVP_PKEY_free);
  KeyPairDer made;
  if (int rc = EncodePublic(key.get(), made.public_der)) return rc;
  if (int rc = EncodePrivate(key.get(), made.private_der)) return rc;
  pair = std::move(made);
  return 0;
}

}  // namespace guard::crypto
