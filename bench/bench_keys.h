// The key source of the message benchmarks: one user held in memory, so
// that no database round trip is timed.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "core/data_area.h"
#include "platform/crypto/rsa.h"
#include "protect/keysource.h"
#include "protect/rsa.h"

namespace {

// One user, "BENCH", with a 1024-bit key pair; every password is "pw".
class BenchKeys final : public guard::KeySource {
 public:
  BenchKeys() {
    publ_.resize(512);
    priv_.resize(2048);
    int publLen = 0, privLen = 0;
    unsigned short bits = 1024;
    MakeKeys("BENCH", publ_.data(), &publLen, priv_.data(), &privLen, &bits);
    publ_.resize(static_cast<size_t>(publLen));
    priv_.resize(static_cast<size_t>(privLen));
    guard::crypto::ParsePublicKey(publ_, pub_key_);
    guard::crypto::ParsePrivateKey(priv_, priv_key_);
  }
  int PublicKeys(const char*, std::vector<guard::UserPublicKey>& keys) override {
    keys.assign(1, {"BENCH", publ_, 1024});
    return 0;
  }
  int PrivateKey(const char*, const char*, uint8_t* key, int& keyLen, int& bits) override {
    std::memcpy(key, priv_.data(), priv_.size());
    keyLen = static_cast<int>(priv_.size());
    bits = 1024;
    return 0;
  }
  int KeyMaterial(uint8_t* material) override {
    std::memset(material, 0x3C, 16);
    return 0;
  }
  EVP_PKEY* public_key() const { return pub_key_.get(); }
  EVP_PKEY* private_key() const { return priv_key_.get(); }

 private:
  std::vector<uint8_t> publ_, priv_;
  guard::crypto::PKey pub_key_{nullptr, &EVP_PKEY_free};
  guard::crypto::PKey priv_key_{nullptr, &EVP_PKEY_free};
};

// The calling thread's data area and the key source, made once.
BenchKeys& Setup() {
  static BenchKeys* keys = [] {
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    auto* made = new BenchKeys;
    guard::SetKeySource(made);
    return made;
  }();
  return *keys;
}

}  // namespace
