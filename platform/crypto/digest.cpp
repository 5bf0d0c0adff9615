#include "platform/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "platform/crypto/crypto_status.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

}  // namespace

size_t DigestSize(EvpDigest digest) { return digest == EvpDigest::kMd5 ? kMd5Size : kSha1Size; }

int Digest(EvpDigest digest, std::span<const uint8_t> data, std::span<uint8_t> out) {
  ErrorQueueMark mark;
  const EVP_MD* md = FetchedDigest(digest);
  if (md == nullptr) return StatusOf(Fault::kNotSupported);
  if (out.size() < DigestSize(digest)) return StatusOf(Fault::kOutputCapacity);
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

int Sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out) {
  ErrorQueueMark mark;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(LibContext(), "SHA256", nullptr), &EVP_MD_free);
  if (!md) return StatusOf(Fault::kNotSupported);
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, md.get(), nullptr) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

int HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  ErrorQueueMark mark;
  EVP_MAC* mac = FetchedHmac();
  if (mac == nullptr) return StatusOf(Fault::kNotSupported);
  if (out.size() < kSha1Size) return StatusOf(Fault::kOutputCapacity);
  MacContext ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  char digest_name[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  size_t written = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

SipHash128::~SipHash128() {
  EVP_MAC_CTX_free(ctx_);
  Wipe(key_);
}

int SipHash128::SetKey(std::span<const uint8_t, kSipHashKeySize> key) {
  EVP_MAC_CTX_free(ctx_);
  ctx_ = nullptr;
  EVP_MAC* mac = FetchedSipHash();
  if (mac == nullptr) return StatusOf(Fault::kNotSupported);
  ctx_ = EVP_MAC_CTX_new(mac);
  if (ctx_ == nullptr) return StatusOf(Fault::kNoMemory);
  // The size is set once: each start under the key keeps it.
  size_t size = kSipHash128Size;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx_, params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    return StatusOf(Fault::kLibraryFailure);
  }
  std::copy(key.begin(), key.end(), key_.begin());
  return 0;
}

int SipHash128::Mac(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  ErrorQueueMark mark;
  if (ctx_ == nullptr) return StatusOf(Fault::kLibraryFailure);
  if (out.size() < kSipHash128Size) return StatusOf(Fault::kOutputCapacity);
  bool ok = EVP_MAC_init(ctx_, key_.data(), key_.size(), nullptr) == 1;
  for (std::span<const uint8_t> part : parts) ok = ok && EVP_MAC_update(ctx_, part.data(), part.size()) == 1;
  size_t written = 0;
  if (!ok || EVP_MAC_final(ctx_, out.data(), &written, out.size()) != 1 || written != kSipHash128Size) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

int Pbkdf1Md5(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations,
              std::span<uint8_t> out) {
  ErrorQueueMark mark;
  const EVP_MD* md = FetchedDigest(EvpDigest::kMd5);
  if (md == nullptr) return StatusOf(Fault::kNotSupported);
  if (out.size() > kMd5Size || iterations < 1) return StatusOf(Fault::kAlgorithmParameters);
  MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return StatusOf(Fault::kNoMemory);
  SecureBuffer t(kMd5Size);
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), t.data(), nullptr) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  for (int i = 1; i < iterations; ++i) {
    if (EVP_Digest(t.data(), t.size(), t.data(), nullptr, md, nullptr) != 1) {
      return StatusOf(Fault::kLibraryFailure);
    }
  }
  std::copy_n(t.data(), out.size(), out.data());
  return 0;
}

}  // namespace guard::crypto
