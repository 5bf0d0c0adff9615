#include "protect/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "platform/crypto/rsa.h"
#include "tests/support/child_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using guard::testing::RunInChild;

struct UserKeys {
  Bytes publ = Bytes(512);
  Bytes priv = Bytes(2048);
  unsigned short bits = 0;
};

UserKeys Generate(unsigned short bits) {
  UserKeys keys;
  int publ_len = 0, priv_len = 0;
  keys.bits = bits;
  EXPECT_EQ(MakeKeys("alice", keys.publ.data(), &publ_len, keys.priv.data(), &priv_len, &keys.bits), 0);
  keys.publ.resize(static_cast<size_t>(publ_len));
  keys.priv.resize(static_cast<size_t>(priv_len));
  return keys;
}

const UserKeys& KeysOf(unsigned short bits, int copy = 0) {
  static std::map<std::pair<int, int>, UserKeys> made;
  auto [it, fresh] = made.try_emplace({bits, copy});
  if (fresh) it->second = Generate(bits);
  return it->second;
}

// One RSA operation with `keyType` into a fresh 256-byte buffer.
int Apply(decltype(&RSAEncrypt) operation, const UserKeys& keys, const Bytes& key, const Bytes& in, Bytes& out,
          int keyType) {
  out.assign(256, 0);
  long length = static_cast<long>(out.size());
  int rc = operation(in.data(), static_cast<long>(in.size()), key.data(), static_cast<int>(key.size()), out.data(),
                     &length, keys.bits, keyType);
  if (rc == 0) out.resize(static_cast<size_t>(length));
  return rc;
}

int Wrap(const UserKeys& keys, const Bytes& in, Bytes& out, int keyType) {
  return Apply(&RSAEncrypt, keys, keyType == 0 ? keys.publ : keys.priv, in, out, keyType);
}

int Unwrap(const UserKeys& keys, const Bytes& in, Bytes& out, int keyType) {
  return Apply(&RSADecrypt, keys, keyType == 1 ? keys.publ : keys.priv, in, out, keyType);
}

TEST(RsaOperations, EachSizeWrapsMessageAndHmacKeysInOneModulusLength) {
  const Bytes message_key(48, 0x3c);
  for (unsigned short bits : {768, 800, 1024, 2048}) {
    SCOPED_TRACE(bits);
    const UserKeys& keys = KeysOf(bits);
    ASSERT_EQ(keys.bits, bits);
    int modulus = 0;
    ASSERT_EQ(GetPublicKeyModulusLen(keys.publ.data(), static_cast<int>(keys.publ.size()), &modulus), 0);
    EXPECT_EQ(modulus, bits / 8);
    for (int wrap_type : {0, 1}) {  // 0: public key wraps a message key; 1: private key wraps an HMAC key
      Bytes wrapped, unwrapped;
      ASSERT_EQ(Wrap(keys, message_key, wrapped, wrap_type), 0);
      EXPECT_EQ(wrapped.size(), static_cast<size_t>(bits / 8));
      ASSERT_EQ(Unwrap(keys, wrapped, unwrapped, wrap_type), 0);
      EXPECT_EQ(unwrapped, message_key);
    }
  }
}

TEST(RsaOperations, KeyOfAnotherPairGives1053) {
  const UserKeys& alice = KeysOf(1024);
  const UserKeys& bob = KeysOf(1024, 1);
  Bytes wrapped, out;
  ASSERT_EQ(Wrap(bob, Bytes(48, 1), wrapped, 0), 0);
  EXPECT_EQ(Unwrap(alice, wrapped, out, 0), 1053);
  ASSERT_EQ(Wrap(bob, Bytes(48, 1), wrapped, 1), 0);
  EXPECT_EQ(Unwrap(alice, wrapped, out, 1), 1053);
}

TEST(RsaOperations, CapacityKeyAndArgumentFailures) {
  const UserKeys& keys = KeysOf(800);
  Bytes in(48, 2), out(99);
  long length = 99;
  EXPECT_EQ(
      RSAEncrypt(in.data(), 48, keys.publ.data(), static_cast<int>(keys.publ.size()), out.data(), &length, 800, 0),
      536);
  EXPECT_EQ(length, 99);
  Bytes garbage(keys.publ.begin(), keys.publ.begin() + 20);
  EXPECT_EQ(RSAEncrypt(in.data(), 48, garbage.data(), 20, out.data(), &length, 800, 0), 527);
  EXPECT_EQ(RSAEncrypt(in.data(), 48, nullptr, 0, out.data(), &length, 800, 0), 1082);
  int modulus = 0;
  EXPECT_EQ(GetPublicKeyModulusLen(keys.publ.data(), static_cast<int>(keys.publ.size()), nullptr), -1);
  EXPECT_EQ(GetPublicKeyModulusLen(keys.priv.data(), static_cast<int>(keys.priv.size()), &modulus), 527);
  EXPECT_EQ(CCA_PuPrKeyToken(keys.priv.data(), 10, out.data(), nullptr), -1);
  EXPECT_EQ(CCA_PublicKeyToken(keys.publ.data(), 10, out.data(), nullptr), -1);
}

// Runs key generation in a child with the given settings; reports
// "<bits> <primes>" and what was logged.
std::string GenerateIn(std::map<std::string, std::string> settings, unsigned short requested) {
  auto result = RunInChild([&] {
    unsetenv("PELORINE_RSA_MODULUS_SIZE");
    unsetenv("PELORINE_MULTIPRIME_KEYS");
    for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
    UserKeys keys;
    int publ_len = 0, priv_len = 0;
    keys.bits = requested;
    if (MakeKeys("bob", keys.publ.data(), &publ_len, keys.priv.data(), &priv_len, &keys.bits) != 0) return 1;
    guard::crypto::PKey key(nullptr, &EVP_PKEY_free);
    if (guard::crypto::ParsePrivateKey({keys.priv.data(), static_cast<size_t>(priv_len)}, key) != 0) return 2;
    BIGNUM* third = nullptr;
    const bool three = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1;
    BN_clear_free(third);
    std::printf("<%d %d>", keys.bits, three ? 3 : 2);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

TEST(KeyGeneration, ModulusSizeSettingAndRequests) {
  std::string out = GenerateIn({}, 600);
  EXPECT_NE(out.find("MakeKeys(): Invalid input modulus size (600).  The valid range is from 768 to 2048.\n"),
            std::string::npos);
  EXPECT_NE(out.find("<1024 2>"), std::string::npos) << out;

  out = GenerateIn({{"PELORINE_RSA_MODULUS_SIZE", "4096"}}, 0);
  EXPECT_NE(out.find("\nDefRSAModulusSize(): Invalid modulus size (4096), use the Lumivar Secure default (1024).\n"),
            std::string::npos);
  EXPECT_NE(out.find("<1024 2>"), std::string::npos) << out;

  out = GenerateIn({{"PELORINE_RSA_MODULUS_SIZE", "768"}}, 0);
  EXPECT_EQ(out, "<768 2>");
}

TEST(KeyGeneration, MultiPrimeSetting) {
  EXPECT_EQ(GenerateIn({{"PELORINE_MULTIPRIME_KEYS", "yes"}}, 1024), "<1024 3>");
  EXPECT_EQ(GenerateIn({{"PELORINE_MULTIPRIME_KEYS", "YeS"}}, 800), "<800 2>");
  EXPECT_EQ(GenerateIn({{"PELORINE_MULTIPRIME_KEYS", "YESS"}}, 1024), "<1024 2>");
  EXPECT_EQ(GenerateIn({{"PELORINE_MULTIPRIME_KEYS", "yes"}}, 2048), "<2048 3>");
}

}  // namespace
