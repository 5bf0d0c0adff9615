#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/siphash.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/platform/crypto/hex.h"

namespace guard::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

TEST(Digests, PublishedValues) {
  std::vector<uint8_t> out(20);
  ASSERT_EQ(Digest(EvpDigest::kMd5, AsBytes("abc"), out), 0);  // RFC 1321
  EXPECT_EQ(ToHex(std::span(out).first(16)), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(Digest(EvpDigest::kSha1, AsBytes("abc"), out), 0);  // FIPS 180
  EXPECT_EQ(ToHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::vector<uint8_t> small(19);
  EXPECT_EQ(Digest(EvpDigest::kSha1, AsBytes("abc"), small), 536);
}

TEST(Digests, HmacSha1Rfc2202Cases) {
  std::vector<uint8_t> out(20);
  ASSERT_EQ(HmacSha1(FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), AsBytes("Hi There"), out), 0);
  EXPECT_EQ(ToHex(out), "b617318655057264e28bc0b6fb378c8ef146be00");
  ASSERT_EQ(HmacSha1(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"), out), 0);
  EXPECT_EQ(ToHex(out), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// The reference vectors of SipHash-2-4 with 128-bit output (key 00..0f);
// each MAC starts afresh under the kept key, parts run on as one message.
TEST(Digests, SipHash128ReferenceVectorsUnderAKeptKey) {
  const std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f");
  SipHash128 mac;
  EXPECT_FALSE(mac.HasKey());
  std::vector<uint8_t> out(16);
  EXPECT_NE(mac.Mac({AsBytes("")}, out), 0);
  ASSERT_EQ(mac.SetKey(std::span<const uint8_t, kSipHashKeySize>(key.data(), kSipHashKeySize)), 0);
  const std::vector<uint8_t> zero = FromHex("00");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mac.Mac({}, out), 0);
    EXPECT_EQ(ToHex(out), "a3817f04ba25a8e66df67214c7550293");
    ASSERT_EQ(mac.Mac({zero}, out), 0);
    EXPECT_EQ(ToHex(out), "da87c1d86b99af44347659119b22fc45");
  }
  const std::vector<uint8_t> two = FromHex("0001");
  std::vector<uint8_t> whole(16);
  ASSERT_EQ(mac.Mac({two}, whole), 0);
  ASSERT_EQ(mac.Mac({std::span(two).first(1), std::span(two).last(1)}, out), 0);
  EXPECT_EQ(ToHex(out), ToHex(whole));
  std::vector<uint8_t> small(15);
  EXPECT_NE(mac.Mac({zero}, small), 0);
}

// Messages of every length across several words, given in three parts that
// split words anywhere, against an independent implementation.
TEST(Digests, SipHash128MatchesIndependentImplementationAcrossParts) {
  const std::vector<uint8_t> key = FromHex("0f0e0d0c0b0a09080706050403020100");
  SipHash128 mac;
  ASSERT_EQ(mac.SetKey(std::span<const uint8_t, kSipHashKeySize>(key.data(), kSipHashKeySize)), 0);
  std::vector<uint8_t> message;
  for (size_t length = 0; length <= 40; ++length) {
    std::vector<uint8_t> ours(16), reference(16);
    const std::span<const uint8_t> whole(message);
    const size_t first = length / 3, second = length * 2 / 3;
    ASSERT_EQ(mac.Mac({whole.first(first), whole.subspan(first, second - first), whole.subspan(second)}, ours), 0);
    CryptoPP::SipHash<2, 4, true> independent(key.data(), static_cast<unsigned int>(key.size()));
    independent.CalculateDigest(reference.data(), message.data(), message.size());
    EXPECT_EQ(ToHex(ours), ToHex(reference)) << "length " << length;
    message.push_back(static_cast<uint8_t>(length * 37 + 1));
  }
}

TEST(Digests, Pbkdf1Md5MatchesIndependentImplementation) {
  const std::vector<uint8_t> password = FromHex("8899aabbccddeeff"), salt = FromHex("0011223344556677");
  std::vector<uint8_t> ours(16), reference(16);
  ASSERT_EQ(Pbkdf1Md5(password, salt, 10, ours), 0);
  CryptoPP::PKCS5_PBKDF1<CryptoPP::Weak::MD5> kdf;
  kdf.DeriveKey(reference.data(), reference.size(), 0, password.data(), password.size(), salt.data(), salt.size(), 10);
  EXPECT_EQ(ToHex(ours), ToHex(reference));
  std::vector<uint8_t> too_long(17);
  EXPECT_EQ(Pbkdf1Md5(password, salt, 10, too_long), 513);
}

}  // namespace
}  // namespace guard::crypto
