#include "protect/recordcipher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/rc2.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/crypto/hex.h"
#include "tests/protect/environment.h"
#include "tests/support/child_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using guard::testing::FromHex;
using guard::testing::RunInChild;
using guard::testing::ToHex;

const Bytes kMaterial = FromHex("00112233445566778899aabbccddeeff");

Bytes Record(size_t length) {
  Bytes record(length);
  for (size_t i = 0; i < length; ++i) record[i] = static_cast<uint8_t>(i ^ (i >> 8));
  return record;
}

// RC2-CBC with PKCS padding from Crypto++, as an independent reference.
Bytes ReferenceRc2(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  CryptoPP::CBC_Mode<CryptoPP::RC2>::Encryption cipher;
  cipher.SetKey(key.data(), key.size(),
                CryptoPP::MakeParameters(CryptoPP::Name::EffectiveKeyLength(), 128)(
                    CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(iv.data(), 8)));
  std::string out;
  CryptoPP::StringSource(plain.data(), plain.size(), true,
                         new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out)));
  return Bytes(out.begin(), out.end());
}

TEST(RecordCipher, RecordSizesMatchReferenceAndRoundTrip) {
  for (size_t length : {2708u, 48u, 0u, 7u}) {
    SCOPED_TRACE(length);
    const Bytes record = Record(length);
    Bytes cipher_text(length + 16);
    long out_len = static_cast<long>(cipher_text.size());
    ASSERT_EQ(Encrypt(record.data(), static_cast<long>(length), kMaterial.data(), cipher_text.data(), &out_len, 128),
              0);
    EXPECT_EQ(out_len, static_cast<long>(length + 8 - length % 8));
    cipher_text.resize(static_cast<size_t>(out_len));
    EXPECT_EQ(ToHex(cipher_text), ToHex(ReferenceRc2(kMaterial, kMaterial, record)));

    Bytes back(length + 16, 0xee);
    out_len = static_cast<long>(back.size());
    ASSERT_EQ(
        Decrypt(cipher_text.data(), static_cast<long>(cipher_text.size()), kMaterial.data(), back.data(), &out_len, 0),
        0);
    ASSERT_EQ(out_len, static_cast<long>(length));
    EXPECT_EQ(Bytes(back.begin(), back.begin() + out_len), record);
    // The whole capacity was cleared before use.
    EXPECT_TRUE(std::all_of(back.begin() + out_len, back.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(RecordCipher, TooSmallCapacityFailsAndKeepsTheLength) {
  const Bytes record = Record(2708);
  Bytes out(2711);
  long out_len = 2711;
  EXPECT_EQ(Encrypt(record.data(), 2708, kMaterial.data(), out.data(), &out_len, 128), 536);
  EXPECT_EQ(out_len, 2711);
}

TEST(RecordCipher, InPlace) {
  const Bytes key = Record(48);
  Bytes buffer(64, 0);
  std::copy(key.begin(), key.end(), buffer.begin());
  long length = 64;
  ASSERT_EQ(Encrypt(buffer.data(), 48, kMaterial.data(), buffer.data(), &length, 128), 0);
  ASSERT_EQ(length, 56);
  EXPECT_EQ(ToHex(std::span(buffer).first(56)), ToHex(ReferenceRc2(kMaterial, kMaterial, key)));
  length = 64;
  ASSERT_EQ(Decrypt(buffer.data(), 56, kMaterial.data(), buffer.data(), &length, 128), 0);
  ASSERT_EQ(length, 48);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 48), key);
}

// Data encrypted with pbeWithMD5AndRC2-CBC (password bytes 8 to 15, salt bytes
// 0 to 7, 10 iterations, 128 effective bits), made with Crypto++.
Bytes PasswordBasedFixture(const Bytes& material, const Bytes& plain) {
  CryptoPP::PKCS5_PBKDF1<CryptoPP::Weak::MD5> kdf;
  Bytes derived(16);
  kdf.DeriveKey(derived.data(), derived.size(), 0, material.data() + 8, 8, material.data(), 8, 10);
  return ReferenceRc2(Bytes(derived.begin(), derived.begin() + 8), Bytes(derived.begin() + 8, derived.end()), plain);
}

TEST(RecordCipher, PasswordBasedDataOpensThroughTheFallback) {
  const Bytes plain = Record(100);
  const Bytes fixture = PasswordBasedFixture(kMaterial, plain);
  for (bool in_place : {false, true}) {
    Bytes out(fixture.size(), 0);
    if (in_place) std::copy(fixture.begin(), fixture.end(), out.begin());
    long length = static_cast<long>(out.size());
    ASSERT_EQ(Decrypt(in_place ? out.data() : fixture.data(), static_cast<long>(fixture.size()), kMaterial.data(),
                      out.data(), &length, 128),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  }
  Bytes out(fixture.size());
  long length = static_cast<long>(out.size());
  ASSERT_EQ(Decrypt128(fixture.data(), static_cast<long>(fixture.size()), kMaterial.data(), out.data(), &length), 0);
  EXPECT_EQ(length, 100);
}

TEST(RecordCipher, WrongKeyMaterialFailsWithTheFallbacksStatus) {
  const Bytes record = Record(2708);
  Bytes cipher_text(2724), out(2724);
  long length = 2724;
  ASSERT_EQ(Encrypt(record.data(), 2708, kMaterial.data(), cipher_text.data(), &length, 128), 0);
  Bytes wrong = kMaterial;
  wrong[15] ^= 0x80;
  long out_len = 2724;
  const int rc = Decrypt(cipher_text.data(), length, wrong.data(), out.data(), &out_len, 128);
  EXPECT_EQ(rc, 524);
  EXPECT_EQ(out_len, 2724);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  long fallback_len = 2724;
  EXPECT_EQ(rc, Decrypt128(cipher_text.data(), length, wrong.data(), out.data(), &fallback_len));
}

// MakeKeyIV in a child with PELORINE_KEYIV_SEED set to `seed` (or unset);
// writes two results and whatever was logged.
std::string KeyIvWith(const char* seed) {
  auto result = RunInChild([seed] {
    guard::testing::SetOrUnset("PELORINE_KEYIV_SEED", seed);
    uint8_t first[16], second[16];
    MakeKeyIV(first);
    MakeKeyIV(second);
    std::printf("<%s %s>", ToHex(first).c_str(), ToHex(second).c_str());
    return 0;
  });
  return result.output;
}

std::string Results(const std::string& output) { return output.substr(output.find('<')); }

TEST(KeyIvSeed, StepZeroRepeatsTableByteOne) {
  const std::string out = KeyIvWith("00112233445566778899aabbccddeeff00");
  EXPECT_EQ(Results(out), "<" + std::string(32, '1') + " " + std::string(32, '1') + ">");
  EXPECT_EQ(out.find("MakeKeyIV"), std::string::npos);
}

TEST(KeyIvSeed, OddStepUsesEveryTablePositionOnce) {
  const std::string out = Results(KeyIvWith("000102030405060708090A0B0C0D0E0F03"));
  const Bytes first = FromHex(out.substr(1, 32));
  EXPECT_EQ(out.substr(1, 32), out.substr(34, 32));  // the same bytes every call
  EXPECT_EQ(std::set<uint8_t>(first.begin(), first.end()).size(), 16u);
  EXPECT_EQ(first[0], 4);   // 1 + 3
  EXPECT_EQ(first[15], 1);  // the walk ends where it began
}

TEST(KeyIvSeed, BuiltInTableIsUsedWithOneWarning) {
  const std::string unset = KeyIvWith(nullptr);
  const std::string malformed = KeyIvWith("0011");
  for (const std::string& out : {unset, malformed}) {
    const size_t warning = out.find("MakeKeyIV(): PELORINE_KEYIV_SEED");
    EXPECT_NE(warning, std::string::npos) << out;
    EXPECT_EQ(out.find("MakeKeyIV(", warning + 1), std::string::npos) << out;  // once only
  }
  EXPECT_EQ(Results(unset), Results(malformed));
  EXPECT_NE(Results(unset), Results(KeyIvWith("000102030405060708090A0B0C0D0E0F03")));
}

}  // namespace
