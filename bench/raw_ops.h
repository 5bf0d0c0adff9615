// The raw OpenSSL operations that message protection rests on, for the raw
// side of the message benchmarks: an RSA-SHA1 signature and its check, a
// PKCS #1 v1.5 wrap and unwrap of a message key, AES-128-CBC both ways, a
// message authenticated with HMAC-SHA1 by hand, and what range encryption does by hand (the wrap and unwrap,
// AES over the ranges' bytes, the copy of the bytes outside them).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "plr_range.h"
#include "platform/crypto/context.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/rsa.h"

namespace guard::bench {

using ByteVec = std::vector<uint8_t>;

// One user's key pair, parsed once.
struct RawKeyPair {
  crypto::PKey public_key{nullptr, &EVP_PKEY_free};
  crypto::PKey private_key{nullptr, &EVP_PKEY_free};
};

inline ByteVec Payload(size_t size) {
  ByteVec payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>('a' + i % 26);
  return payload;
}

// Raw RSA-SHA1 signature and its check.
inline int RawSignVerify(const RawKeyPair& keys, const ByteVec& data) {
  unsigned char sig[512];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, keys.private_key.get(),
                                 nullptr) == 1 &&
           EVP_DigestSign(ctx, sig, &sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_reset(ctx);
  ok = ok &&
       EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", crypto::LibContext(), nullptr, keys.public_key.get(), nullptr) ==
           1 &&
       EVP_DigestVerify(ctx, sig, sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : 1;
}

// Raw PKCS #1 v1.5 wrap and unwrap of a 32-byte key.
inline int RawWrapUnwrap(const RawKeyPair& keys) {
  const unsigned char key[32] = {1};
  unsigned char wrapped[512], unwrapped[512];
  size_t wrappedLen = sizeof wrapped, unwrappedLen = sizeof unwrapped;
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), keys.public_key.get(), nullptr);
  EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(crypto::LibContext(), keys.private_key.get(), nullptr);
  const bool ok = EVP_PKEY_encrypt_init(enc) == 1 && EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(enc, wrapped, &wrappedLen, key, sizeof key) == 1 &&
                  EVP_PKEY_decrypt_init(dec) == 1 && EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(dec, unwrapped, &unwrappedLen, wrapped, wrappedLen) == 1;
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_CTX_free(dec);
  return ok ? 0 : 1;
}

// Raw AES-128-CBC of `data` there and back, in buffers made once. With
// `keyKept` the key schedules are made once and each message sets only its
// IV, as a sender and receiver that reuse one key would; without, every
// message is keyed anew.
class RawAes {
 public:
  explicit RawAes(size_t size, bool keyKept = false) : keyKept_(keyKept), sealed_(size + 32), back_(size + 32) {
    if (keyKept_) {
      EVP_EncryptInit_ex2(encrypt_, aes_, kKey, kIv, nullptr);
      EVP_DecryptInit_ex2(decrypt_, aes_, kKey, kIv, nullptr);
    }
  }
  ~RawAes() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    EVP_CIPHER_free(aes_);
  }
  RawAes(const RawAes&) = delete;
  RawAes& operator=(const RawAes&) = delete;
  int operator()(const ByteVec& data) {
    const EVP_CIPHER* cipher = keyKept_ ? nullptr : aes_;
    const unsigned char* key = keyKept_ ? nullptr : kKey;
    int n = 0, m = 0, k = 0, l = 0;
    const bool ok = EVP_EncryptInit_ex2(encrypt_, cipher, key, kIv, nullptr) == 1 &&
                    EVP_EncryptUpdate(encrypt_, sealed_.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(encrypt_, sealed_.data() + n, &m) == 1 &&
                    EVP_DecryptInit_ex2(decrypt_, cipher, key, kIv, nullptr) == 1 &&
                    EVP_DecryptUpdate(decrypt_, back_.data(), &k, sealed_.data(), n + m) == 1 &&
                    EVP_DecryptFinal_ex(decrypt_, back_.data() + k, &l) == 1;
    opened_ = ok ? static_cast<size_t>(k + l) : 0;
    return ok ? 0 : 1;
  }
  // What the last call decrypted.
  ByteVec::const_iterator OpenedBegin() const { return back_.begin(); }
  size_t OpenedSize() const { return opened_; }

 private:
  static constexpr unsigned char kKey[16] = {7}, kIv[16] = {9};
  bool keyKept_;
  EVP_CIPHER* aes_ = EVP_CIPHER_fetch(crypto::LibContext(), "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* encrypt_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt_ = EVP_CIPHER_CTX_new();
  ByteVec sealed_, back_;
  size_t opened_ = 0;
};

// Raw HMAC-SHA1 of `data` under a key set once, the MAC fetched once as
// RawAes fetches its cipher.
class RawHmacSha1 {
 public:
  RawHmacSha1() {
    char digest[] = "SHA1";
    const unsigned char key[20] = {5};
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, key, sizeof key, params);
  }
  ~RawHmacSha1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  RawHmacSha1(const RawHmacSha1&) = delete;
  RawHmacSha1& operator=(const RawHmacSha1&) = delete;
  int operator()(const uint8_t* data, size_t size, unsigned char (&mac)[EVP_MAX_MD_SIZE]) {
    size_t macLen = 0;
    const bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, data, size) == 1 &&
                    EVP_MAC_final(ctx_, mac, &macLen, sizeof mac) == 1;
    return ok ? 0 : 1;
  }

 private:
  EVP_MAC* mac_ = EVP_MAC_fetch(crypto::LibContext(), "HMAC", nullptr);
  EVP_MAC_CTX* ctx_ = EVP_MAC_CTX_new(mac_);
};

// A message authenticated by hand under kept keys: the sender's HMAC-SHA1
// of the body and AES-128-CBC both ways, then the receiver's HMAC of what it
// decrypted, compared with the sender's in constant time.
class RawAuthenticated {
 public:
  explicit RawAuthenticated(size_t size) : aes_(size, true) {}
  int operator()(const ByteVec& data) {
    unsigned char sent[EVP_MAX_MD_SIZE], got[EVP_MAX_MD_SIZE];
    int rc = hmac_(data.data(), data.size(), sent) | aes_(data);
    rc |= hmac_(&*aes_.OpenedBegin(), aes_.OpenedSize(), got);
    return rc | (CRYPTO_memcmp(sent, got, crypto::kSha1Size) != 0 ? 1 : 0);
  }

 private:
  RawAes aes_;
  RawHmacSha1 hmac_;
};

// Ranges over half the payload: a quarter at the start and one at the middle
// of a small message; from 128 KB on, 16 KB of every 32 KB, since a range's
// length has 16 bits.
inline std::vector<RANGE> HalfInRanges(size_t size) {
  const size_t piece = std::min<size_t>(size / 4, 16384);
  const size_t stride = size / 4 <= 16384 ? size / 2 : 2 * piece;
  std::vector<RANGE> ranges;
  for (size_t at = 0; at + piece <= size; at += stride) {
    ranges.push_back(RANGE{static_cast<int32_t>(at), static_cast<int16_t>(piece), 0});
  }
  return ranges;
}

// Range encryption by hand: the wrap and unwrap, AES over the ranges' bytes,
// and, as both sides write a whole message, the copy of what lies outside
// the ranges into the protected message and out of it again.
class RawRanges {
 public:
  RawRanges(const ByteVec& payload, const std::vector<RANGE>& ranges)
      : payload_(payload), ranges_(ranges), sealedClear_(payload.size()), openedClear_(payload.size()) {
    for (const RANGE& r : ranges) {
      rangeBytes_.insert(rangeBytes_.end(), payload.begin() + r.offset, payload.begin() + r.offset + r.length);
    }
    aes_ = std::make_unique<RawAes>(rangeBytes_.size());
  }
  int operator()(const RawKeyPair& keys) { return RawWrapUnwrap(keys) | (*aes_)(rangeBytes_) | CopyClear(); }

 private:
  int CopyClear() {
    size_t at = 0;
    for (size_t i = 0; i <= ranges_.size(); ++i) {
      const size_t end = i < ranges_.size() ? static_cast<size_t>(ranges_[i].offset) : payload_.size();
      std::memcpy(sealedClear_.data() + at, payload_.data() + at, end - at);
      std::memcpy(openedClear_.data() + at, sealedClear_.data() + at, end - at);
      if (i < ranges_.size()) at = end + static_cast<size_t>(ranges_[i].length);
    }
    return 0;
  }

  const ByteVec& payload_;
  const std::vector<RANGE>& ranges_;
  ByteVec rangeBytes_, sealedClear_, openedClear_;
  std::unique_ptr<RawAes> aes_;
};

}  // namespace guard::bench
