#include "protect/symcipher.h"

#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/bytes.h"
#include "platform/crypto/symmetric.h"
#include "protect/digest.h"
#include "protect/keymaterial.h"
#include "tests/platform/crypto/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using guard::testing::FromHex;
using guard::testing::ToHex;

struct TypeRule {
  int type;
  int key_length;  // SLen
  size_t block;    // 1: output as long as the input
};

const TypeRule kTypes[] = {
    {0, 16, 8}, {1, 16, 8}, {2, 16, 8},   {3, 16, 8},   {4, 16, 1},   {5, 24, 1},   {6, 32, 1},   {7, 24, 8},
    {8, 32, 8}, {9, 40, 8}, {10, 32, 16}, {11, 40, 16}, {12, 48, 16}, {13, 32, 16}, {14, 40, 16}, {15, 48, 16},
};

Bytes Plain(size_t length) {
  Bytes plain(length);
  for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
  return plain;
}

int EncryptBody(const Bytes& plain, std::array<uint8_t, 48>& key, int type, Bytes& out, int* key_length = nullptr) {
  out.assign(plain.size() + 16, 0);
  long length = static_cast<long>(out.size());
  int slen = -1;
  char t = static_cast<char>(type);
  int rc =
      EncryptDES(plain.data(), static_cast<long>(plain.size()), key.data(), &slen, out.data(), &length, &t, nullptr);
  if (key_length) *key_length = slen;
  if (rc == 0) out.resize(static_cast<size_t>(length));
  return rc;
}

int DecryptBody(const Bytes& cipher_text, std::array<uint8_t, 48>& key, int type, Bytes& out) {
  out.assign(cipher_text.size(), 0xee);
  long length = static_cast<long>(out.size());
  char t = static_cast<char>(type);
  int rc = DecryptDES(cipher_text.data(), static_cast<long>(cipher_text.size()), key.data(), out.data(), &length, &t,
                      nullptr);
  if (rc == 0) out.resize(static_cast<size_t>(length));
  return rc;
}

TEST(SymmetricTypes, EveryTypeRoundTripsWithItsLengthAndKeyRules) {
  for (const TypeRule& rule : kTypes) {
    for (size_t length : {0u, 1u, 15u, 16u, 100u}) {
      SCOPED_TRACE(::testing::Message() << "type " << rule.type << " length " << length);
      std::array<uint8_t, 48> key{};
      Bytes cipher_text, plain = Plain(length), back;
      int slen = 0;
      ASSERT_EQ(EncryptBody(plain, key, rule.type, cipher_text, &slen), 0);
      EXPECT_EQ(slen, rule.key_length);
      // The key was generated over SLen bytes and nowhere else (triple DES
      // keeps its copy of K1 in bytes 16 to 23).
      EXPECT_FALSE(std::all_of(key.begin(), key.begin() + slen, [](uint8_t b) { return b == 0; }));
      const size_t untouched_from = rule.type == 3 ? 24 : static_cast<size_t>(slen);
      EXPECT_TRUE(
          std::all_of(key.begin() + static_cast<long>(untouched_from), key.end(), [](uint8_t b) { return b == 0; }));
      const size_t expected = rule.block == 1 ? length : length + rule.block - length % rule.block;
      EXPECT_EQ(cipher_text.size(), expected);
      ASSERT_EQ(DecryptBody(cipher_text, key, rule.type, back), 0);
      EXPECT_EQ(back, plain);
      // Now that the buffer holds a key it is reused, not replaced.
      const std::array<uint8_t, 48> used = key;
      Bytes again;
      ASSERT_EQ(EncryptBody(plain, key, rule.type, again), 0);
      EXPECT_EQ(key, used);
      EXPECT_EQ(again, cipher_text);
    }
  }
}

TEST(SymmetricTypes, AGivenKeyIsReusedAndTypesDifferInAlgorithm) {
  std::array<uint8_t, 48> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  const std::array<uint8_t, 48> original = key;
  const Bytes plain = Plain(40);
  Bytes rc2, pbe, as_zero, back;
  int slen = 0;
  ASSERT_EQ(EncryptBody(plain, key, 2, rc2, &slen), 0);
  EXPECT_EQ(slen, 16);
  EXPECT_EQ(key, original);
  ASSERT_EQ(EncryptBody(plain, key, 1, pbe), 0);
  EXPECT_NE(pbe, rc2);
  ASSERT_EQ(DecryptBody(pbe, key, 1, back), 0);
  EXPECT_EQ(back, plain);
  // Type 0 in a trailer means RC2, whichever way round.
  ASSERT_EQ(DecryptBody(rc2, key, 0, back), 0);
  EXPECT_EQ(back, plain);
  ASSERT_EQ(EncryptBody(plain, key, 0, as_zero), 0);
  EXPECT_EQ(as_zero, rc2);
  // A type outside 1..15 encrypts as RC2 but is refused on decryption.
  ASSERT_EQ(EncryptBody(plain, key, 16, as_zero, &slen), 0);
  EXPECT_EQ(as_zero, rc2);
  EXPECT_EQ(slen, 16);
  EXPECT_EQ(DecryptBody(rc2, key, 16, back), 1098);
  EXPECT_EQ(DecryptBody(rc2, key, -3, back), 1098);
}

// Triple DES: K1, K2, K1 with K1 as IV and the system's own padding.
TEST(SymmetricTypes, TripleDesMatchesIndependentImplementationAndPadsItsOwnWay) {
  std::array<uint8_t, 48> key{};
  const Bytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("fedcba9876543210");
  std::copy(k1.begin(), k1.end(), key.begin());
  std::copy(k2.begin(), k2.end(), key.begin() + 8);
  const Bytes plain = Plain(16);
  Bytes cipher_text, back;
  ASSERT_EQ(EncryptBody(plain, key, 3, cipher_text), 0);
  ASSERT_EQ(cipher_text.size(), 24u);

  Bytes k1k2k1 = k1;
  k1k2k1.insert(k1k2k1.end(), k2.begin(), k2.end());
  k1k2k1.insert(k1k2k1.end(), k1.begin(), k1.end());
  CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Decryption reference(k1k2k1.data(), k1k2k1.size(), k1.data());
  Bytes raw(24);
  reference.ProcessData(raw.data(), cipher_text.data(), raw.size());
  EXPECT_EQ(ToHex(raw), ToHex(plain) + "0000000000000008");

  ASSERT_EQ(DecryptBody(cipher_text, key, 3, back), 0);
  EXPECT_EQ(back, plain);
}

TEST(SymmetricTypes, TripleDesBadPadCountIsRefusedWithoutReadingOutside) {
  std::array<uint8_t, 48> key{};
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  std::copy_n(key.begin(), 8, key.begin() + 16);
  const guard::crypto::CipherSpec raw{guard::crypto::SymCipher::kDesEde3Cbc, std::span(key).first(24),
                                      std::span(key).first(8), false};
  for (const char* last_block : {"0102030405060700", "0102030405060709", "01020304050607ff"}) {
    Bytes plain = FromHex(last_block), cipher_text(8), back;
    size_t length = 0;
    ASSERT_EQ(guard::crypto::SymEncrypt(raw, plain, cipher_text, length), 0);
    EXPECT_EQ(DecryptBody(cipher_text, key, 3, back), 1111) << last_block;
  }
  Bytes empty, back;
  EXPECT_EQ(DecryptBody(empty, key, 3, back), 1111);
}

TEST(SymmetricTypes, FailuresLeaveTheLengthAlone) {
  std::array<uint8_t, 48> key{};
  key.fill(0x5a);
  const Bytes plain = Plain(32);
  Bytes out(40);
  long length = 39;  // AES needs 48
  int slen = 0;
  char type = 13;
  EXPECT_EQ(EncryptDES(plain.data(), 32, key.data(), &slen, out.data(), &length, &type, nullptr), 536);
  EXPECT_EQ(length, 39);

  Bytes cipher_text, back;
  ASSERT_EQ(EncryptBody(plain, key, 13, cipher_text), 0);
  std::array<uint8_t, 48> wrong = key;
  wrong[0] ^= 1;
  back.assign(cipher_text.size(), 0);
  length = static_cast<long>(back.size());
  EXPECT_EQ(DecryptDES(cipher_text.data(), static_cast<long>(cipher_text.size()), wrong.data(), back.data(), &length,
                       &type, nullptr),
            524);
  EXPECT_EQ(length, static_cast<long>(back.size()));
  EXPECT_EQ(DecryptDES(cipher_text.data(), static_cast<long>(cipher_text.size()), key.data(), nullptr, &length, &type,
                       nullptr),
            1082);
}

TEST(SymmetricTypes, TripleDesEntryPoints) {
  long reason = 99;
  Bytes out(32);
  long length = 32;
  const Bytes plain = Plain(8);
  EXPECT_EQ(EncryptWithTDESKey(&reason, nullptr, plain.data(), 8, nullptr, out.data(), &length), 1092);
  EXPECT_EQ(reason, 0);
  reason = 99;
  EXPECT_EQ(DecryptWithTDESKey(&reason, nullptr, plain.data(), 8, out.data(), out.data(), &length), 1109);
  EXPECT_EQ(reason, 0);
}

TEST(KeyMaterial, HashMessageDigests) {
  uint8_t hash[20];
  int length = 0;
  ASSERT_EQ(hashMessage(guard::AsBytes("abc").data(), 3, hash, &length, 1), 0);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(ToHex({hash, 16}), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(hashMessage(guard::AsBytes("abc").data(), 3, hash, &length, 2), 0);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(ToHex(hash), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(KeyMaterial, NewDatabaseKeyAndScatterTable) {
  std::array<uint8_t, 17> key{}, matrix{};
  EXPECT_EQ(GenerateDESKeyWithRandom(key.data(), 17, nullptr, 17), -1);
  EXPECT_EQ(key, (std::array<uint8_t, 17>{}));
  EXPECT_EQ(GenerateDESKeyWithRandom(key.data(), 17, matrix.data(), 16), 1082);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(GenerateDESKeyWithRandom(key.data(), 17, matrix.data(), 17), 0);
    EXPECT_EQ(matrix[16] & 1, 1);
  }
  EXPECT_NE(std::vector<uint8_t>(key.begin(), key.begin() + 16),
            std::vector<uint8_t>(matrix.begin(), matrix.begin() + 16));
}

TEST(KeyMaterial, GeneratedKeysDiffer) {
  std::array<uint8_t, 48> a{}, b{};
  ASSERT_EQ(GenerateDESKey(a.data(), 48), 0);
  ASSERT_EQ(GenerateDESKey(b.data(), 48), 0);
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

TEST(AlgorithmChooser, ListsTheThirtySevenMethodsInOrder) {
  size_t count = 0;
  while (DEMO_ALGORITHM_CHOOSER[count] != nullptr) ++count;
  EXPECT_EQ(count, 37u);
  EXPECT_STREQ(DEMO_ALGORITHM_CHOOSER[0], "AM_DESX_CBC_DECRYPT");
  EXPECT_STREQ(DEMO_ALGORITHM_CHOOSER[21], "AM_MD");
  EXPECT_STREQ(DEMO_ALGORITHM_CHOOSER[36], "AM_RSA_KEY_GEN");
}

}  // namespace
