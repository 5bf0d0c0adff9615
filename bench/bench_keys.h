// The key source of the message benchmarks: users held in memory, so that no
// database round trip is timed. "BENCH" has a 1024-bit key pair, "BENCH2048"
// a 2048-bit one; every password is "pw".
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "bench/raw_ops.h"
#include "platform/crypto/rsa.h"
#include "protect/keysource.h"
#include "protect/rsa.h"

namespace {

// One user's key pair, as the database holds it and parsed once for the raw
// calls.
struct BenchUser : guard::bench::RawKeyPair {
  explicit BenchUser(int bits) : bits(bits) {
    int publLen = 0, privLen = 0;
    unsigned short size = static_cast<unsigned short>(bits);
    MakeKeys("BENCH", publ.data(), &publLen, priv.data(), &privLen, &size);
    publ.resize(static_cast<size_t>(publLen));
    priv.resize(static_cast<size_t>(privLen));
    guard::crypto::ParsePublicKey(publ, public_key);
    guard::crypto::ParsePrivateKey(priv, private_key);
  }
  int bits;
  std::vector<uint8_t> publ = std::vector<uint8_t>(512), priv = std::vector<uint8_t>(2048);
};

inline const char* BenchUserId(int bits) { return bits == 2048 ? "BENCH2048" : "BENCH"; }

class BenchKeys final : public guard::KeySource {
 public:
  BenchKeys() {
    for (int bits : {1024, 2048}) users_.try_emplace(BenchUserId(bits), bits);
  }
  int PublicKeys(const char* id, std::vector<guard::UserPublicKey>& keys) override {
    const BenchUser& user = users_.at(id);
    keys.assign(1, {id, user.publ, user.bits});
    return 0;
  }
  int PrivateKey(const char* id, const char*, uint8_t* key, int& keyLen, int& bits) override {
    const BenchUser& user = users_.at(id);
    std::memcpy(key, user.priv.data(), user.priv.size());
    keyLen = static_cast<int>(user.priv.size());
    bits = user.bits;
    return 0;
  }
  int KeyMaterial(uint8_t* material) override {
    std::memset(material, 0x3C, 16);
    return 0;
  }
  const BenchUser& user(int bits) const { return users_.at(BenchUserId(bits)); }

 private:
  std::map<std::string, BenchUser> users_;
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
