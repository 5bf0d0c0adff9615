#include "platform/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "platform/crypto/crypto_status.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The SipHash state: its four words, the bytes of a word not yet complete
// and the length so far.
class SipState {
 public:
  explicit SipState(const std::array<uint64_t, 2>& key)
      : v_{key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du ^ 0xee, key[0] ^ 0x6c7967656e657261u,
           key[1] ^ 0x7465646279746573u} {}
  ~SipState() {
    Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(v_.data()), sizeof v_));
    Wipe(tail_);
  }
  SipState(const SipState&) = delete;
  SipState& operator=(const SipState&) = delete;

  void Update(std::span<const uint8_t> data) {
    length_ += data.size();
    if (used_ != 0) {
      const size_t take = std::min(data.size(), tail_.size() - used_);
      std::copy_n(data.data(), take, tail_.data() + used_);
      used_ += take;
      data = data.subspan(take);
      if (used_ < tail_.size()) return;
      Compress(LoadLe64(tail_.data()));
      used_ = 0;
    }
    for (; data.size() >= 8; data = data.subspan(8)) Compress(LoadLe64(data.data()));
    std::copy(data.begin(), data.end(), tail_.begin());
    used_ = data.size();
  }

  void Final(uint8_t* out) {
    std::fill(tail_.begin() + static_cast<long>(used_), tail_.end(), 0);
    Compress(LoadLe64(tail_.data()) | uint64_t{length_ & 0xff} << 56);
    v_[2] ^= 0xee;
    Rounds(4);
    StoreLe64(out, v_[0] ^ v_[1] ^ v_[2] ^ v_[3]);
    v_[1] ^= 0xdd;
    Rounds(4);
    StoreLe64(out + 8, v_[0] ^ v_[1] ^ v_[2] ^ v_[3]);
  }

 private:
  void Compress(uint64_t m) {
    v_[3] ^= m;
    Rounds(2);
    v_[0] ^= m;
  }

  void Rounds(int n) {
    uint64_t& v0 = v_[0];
    uint64_t& v1 = v_[1];
    uint64_t& v2 = v_[2];
    uint64_t& v3 = v_[3];
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  }

  std::array<uint64_t, 4> v_;
  std::array<uint8_t, 8> tail_{};
  size_t used_ = 0;
  size_t length_ = 0;
};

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

SipHash128::~SipHash128() { Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key_.data()), sizeof key_)); }

int SipHash128::SetKey(std::span<const uint8_t, kSipHashKeySize> key) {
  key_ = {LoadLe64(key.data()), LoadLe64(key.data() + 8)};
  hasKey_ = true;
  return 0;
}

int SipHash128::Mac(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) const {
  if (!hasKey_) return StatusOf(Fault::kLibraryFailure);
  if (out.size() < kSipHash128Size) return StatusOf(Fault::kOutputCapacity);
  SipState state(key_);
  for (std::span<const uint8_t> part : parts) state.Update(part);
  state.Final(out.data());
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
