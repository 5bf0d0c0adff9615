#include "platform/crypto/symmetric.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "platform/crypto/context.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/cryptopp_cbc.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool FromCryptopp(SymCipher cipher) { return cipher == SymCipher::kRc5Cbc || cipher == SymCipher::kRc6Cbc; }

EvpCipher EvpOf(SymCipher cipher) {
  switch (cipher) {
    case SymCipher::kRc2Cbc: return EvpCipher::kRc2Cbc;
    case SymCipher::kRc4: return EvpCipher::kRc4;
    case SymCipher::kDesEde3Cbc: return EvpCipher::kDesEde3Cbc;
    case SymCipher::kAes128Cbc: return EvpCipher::kAes128Cbc;
    case SymCipher::kAes192Cbc: return EvpCipher::kAes192Cbc;
    default: return EvpCipher::kAes256Cbc;
  }
}

bool PartiallyOverlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.data() == b.data() || a.empty() || b.empty()) return false;
  return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// Sets up an OpenSSL cipher context: key length for the ciphers that take
// several, RC2's effective key bits, then key, IV and padding.
int InitEvp(EVP_CIPHER_CTX* ctx, const CipherSpec& spec, int encrypt) {
  const EVP_CIPHER* cipher = FetchedCipher(EvpOf(spec.cipher));
  if (cipher == nullptr) return StatusOf(Fault::kNotSupported);
  if (static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) != spec.iv.size()) {
    return StatusOf(Fault::kAlgorithmParameters);
  }
  if (spec.key.empty()) return StatusOf(Fault::kKeyLength);
  if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  if (EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(spec.key.size())) != 1) {
    return StatusOf(Fault::kKeyLength);
  }
  if (spec.cipher == SymCipher::kRc2Cbc) {
    size_t bits = spec.rc2_effective_bits > 0 ? static_cast<size_t>(spec.rc2_effective_bits) : spec.key.size() * 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                           OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return StatusOf(Fault::kAlgorithmParameters);
  }
  if (EVP_CipherInit_ex2(ctx, nullptr, spec.key.data(), spec.iv.empty() ? nullptr : spec.iv.data(), encrypt, nullptr) !=
      1) {
    return StatusOf(Fault::kKeyLength);
  }
  EVP_CIPHER_CTX_set_padding(ctx, spec.pad ? 1 : 0);
  return 0;
}

int EvpRun(const CipherSpec& spec, int encrypt, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  ErrorQueueMark mark;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  if (int rc = InitEvp(ctx.get(), spec, encrypt)) return rc;
  int first = 0;
  int second = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &first, in.data(), static_cast<int>(in.size())) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + first, &second) != 1) {
    Wipe(out.first(encrypt ? static_cast<size_t>(first) : in.size()));
    return StatusOf(encrypt ? Fault::kLibraryFailure : Fault::kBadPadding);
  }
  out_len = static_cast<size_t>(first + second);
  return 0;
}

int Run(const CipherSpec& spec, bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  if (FromCryptopp(spec.cipher)) {
    return encrypt ? CryptoppCbcEncrypt(spec, in, out, out_len) : CryptoppCbcDecrypt(spec, in, out, out_len);
  }
  return EvpRun(spec, encrypt ? 1 : 0, in, out, out_len);
}

// Runs into a scratch buffer and copies the result out when it fits: for
// results of unknown length and for buffers that overlap without coinciding.
int RunThroughScratch(const CipherSpec& spec, bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out,
                      size_t scratch_size, size_t& out_len) {
  SecureBuffer scratch(scratch_size);
  size_t produced = 0;
  if (int rc = Run(spec, encrypt, in, scratch.span(), produced)) return rc;
  if (produced > out.size()) return StatusOf(Fault::kOutputCapacity);
  std::copy_n(scratch.data(), produced, out.data());
  out_len = produced;
  return 0;
}

// Decrypts the blocks [first, end) of `in` into the same places of `plain`,
// starting from the ciphertext block before them.
int DecryptBlocks(EVP_CIPHER_CTX* ctx, const CipherSpec& spec, std::span<const uint8_t> in, size_t first, size_t end,
                  std::span<uint8_t> plain) {
  const size_t block = CipherBlockSize(spec.cipher);
  const uint8_t* iv = first == 0 ? spec.iv.data() : in.data() + first - block;
  // A new IV keeps the key schedule.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 0, nullptr) != 1) return StatusOf(Fault::kLibraryFailure);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int written = 0;
  if (EVP_CipherUpdate(ctx, plain.data() + first, &written, in.data() + first, static_cast<int>(end - first)) != 1 ||
      static_cast<size_t>(written) != end - first) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

}  // namespace

size_t CipherBlockSize(SymCipher cipher) {
  switch (cipher) {
    case SymCipher::kRc4: return 1;
    case SymCipher::kRc2Cbc:
    case SymCipher::kDesEde3Cbc:
    case SymCipher::kRc5Cbc: return 8;
    default: return 16;
  }
}

size_t CipherTextLength(const CipherSpec& spec, size_t plain_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (block == 1 || !spec.pad) return plain_len;
  return plain_len + block - plain_len % block;
}

int SymEncrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if ((!spec.pad || block == 1) && in.size() % block != 0) return StatusOf(Fault::kInputLength);
  const size_t needed = CipherTextLength(spec, in.size());
  if (out.size() < needed) return StatusOf(Fault::kOutputCapacity);
  if (PartiallyOverlap(in, out)) return RunThroughScratch(spec, true, in, out, needed, out_len);
  return Run(spec, true, in, out, out_len);
}

int SymDecrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (in.size() % block != 0) return StatusOf(Fault::kInputLength);
  if (spec.pad && block > 1 && in.empty()) return StatusOf(Fault::kInputLength);
  if (out.size() < in.size() || PartiallyOverlap(in, out)) {
    return RunThroughScratch(spec, false, in, out, in.size(), out_len);
  }
  return Run(spec, false, in, out, out_len);
}

int SymDecryptParts(const CipherSpec& spec, std::span<const uint8_t> in, std::span<const ByteRange> parts,
                    std::span<uint8_t> plain) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (FromCryptopp(spec.cipher) || block == 1) return StatusOf(Fault::kNotSupported);
  if (in.size() % block != 0 || plain.size() < in.size()) return StatusOf(Fault::kInputLength);
  ErrorQueueMark mark;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  CipherSpec unpadded = spec;
  unpadded.pad = false;
  if (int rc = InitEvp(ctx.get(), unpadded, 0)) return rc;
  for (const ByteRange& part : parts) {
    if (part.length == 0) continue;
    if (part.offset > in.size() || part.length > in.size() - part.offset) return StatusOf(Fault::kInputLength);
    const size_t first = part.offset / block * block;
    const size_t end = (part.offset + part.length + block - 1) / block * block;
    if (int rc = DecryptBlocks(ctx.get(), spec, in, first, end, plain)) return rc;
  }
  return 0;
}

}  // namespace guard::crypto
