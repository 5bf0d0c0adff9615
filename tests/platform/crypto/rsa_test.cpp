#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <map>
#include <vector>

#include "core/bytes.h"
#include "platform/crypto/random.h"

namespace guard::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
  PKey pub{nullptr, &EVP_PKEY_free};
  PKey priv{nullptr, &EVP_PKEY_free};
  Bytes public_der;
  Bytes private_der;
};

// Generating keys is slow: one pair per size and prime count for the suite.
const Pair& KeyPair(int bits, int primes = 2) {
  static std::map<std::pair<int, int>, Pair> pairs;
  Pair& pair = pairs[{bits, primes}];
  if (!pair.pub) {
    KeyPairDer der;
    EXPECT_EQ(GenerateKeyPair(bits, primes, AsBytes("tester"), der), 0);
    EXPECT_EQ(ParsePublicKey(der.public_der.span(), pair.pub), 0);
    EXPECT_EQ(ParsePrivateKey(der.private_der.span(), pair.priv), 0);
    pair.public_der.assign(der.public_der.data(), der.public_der.data() + der.public_der.size());
    pair.private_der.assign(der.private_der.data(), der.private_der.data() + der.private_der.size());
  }
  return pair;
}

int PrimeCount(EVP_PKEY* key) {
  int count = 0;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
                           OSSL_PKEY_PARAM_RSA_FACTOR4}) {
    BIGNUM* factor = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &factor) == 1) ++count;
    BN_clear_free(factor);
  }
  return count;
}

TEST(Rsa, WrapAndUnwrapInBothDirectionsAtEachSize) {
  for (int bits : {768, 800, 1024, 2048}) {
    SCOPED_TRACE(bits);
    const Pair& pair = KeyPair(bits);
    const size_t modulus = static_cast<size_t>(bits) / 8;
    ASSERT_EQ(ModulusBytes(pair.pub.get()), modulus);
    Bytes secret(48);
    ASSERT_EQ(OsRandom(secret), 0);
    Bytes wrapped(256), unwrapped(256);
    size_t len = 0;
    ASSERT_EQ(PublicEncrypt(pair.pub.get(), secret, wrapped, len), 0);
    EXPECT_EQ(len, modulus);
    ASSERT_EQ(PrivateDecrypt(pair.priv.get(), std::span(wrapped).first(len), unwrapped, len), 0);
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.begin() + static_cast<long>(len)), secret);

    ASSERT_EQ(PrivateEncrypt(pair.priv.get(), secret, wrapped, len), 0);
    EXPECT_EQ(len, modulus);
    ASSERT_EQ(PublicDecrypt(pair.pub.get(), std::span(wrapped).first(len), unwrapped, len), 0);
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.begin() + static_cast<long>(len)), secret);
  }
}

TEST(Rsa, AnotherPairsBlockFailsItsPaddingCheck) {
  const Pair& mine = KeyPair(1024);
  const Pair& other = KeyPair(1024, 3);
  Bytes secret(48, 0x11), wrapped(128), out(128);
  size_t len = 0;
  ASSERT_EQ(PublicEncrypt(other.pub.get(), secret, wrapped, len), 0);
  EXPECT_EQ(PrivateDecrypt(mine.priv.get(), wrapped, out, len), 524);
  ASSERT_EQ(PrivateEncrypt(other.priv.get(), secret, wrapped, len), 0);
  EXPECT_EQ(PublicDecrypt(mine.pub.get(), wrapped, out, len), 524);
}

TEST(Rsa, LengthsAndCapacities) {
  const Pair& pair = KeyPair(1024);
  Bytes too_long(128 - 10), out(128), small(127);
  size_t len = 99;
  EXPECT_EQ(PublicEncrypt(pair.pub.get(), too_long, out, len), 525);
  EXPECT_EQ(PublicEncrypt(pair.pub.get(), std::span(too_long).first(117), small, len), 536);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(PrivateDecrypt(pair.priv.get(), std::span(out).first(100), out, len), 524);
  Bytes wrapped(128), tiny(10);
  ASSERT_EQ(PublicEncrypt(pair.pub.get(), std::span(too_long).first(48), wrapped, len), 0);
  EXPECT_EQ(PrivateDecrypt(pair.priv.get(), wrapped, tiny, len), 536);
}

TEST(Rsa, SignatureTellsAnotherSignerFromModifiedData) {
  const Pair& signer = KeyPair(1024);
  const Pair& stranger = KeyPair(1024, 3);
  for (EvpDigest digest : {EvpDigest::kMd5, EvpDigest::kSha1}) {
    Bytes signature(128);
    size_t len = 0;
    ASSERT_EQ(SignDigest(digest, signer.priv.get(), AsBytes("payload"), signature, len), 0);
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(VerifyDigest(digest, signer.pub.get(), AsBytes("payload"), signature), 0);
    EXPECT_EQ(VerifyDigest(digest, signer.pub.get(), AsBytes("paylaod"), signature), 540);
    EXPECT_EQ(VerifyDigest(digest, stranger.pub.get(), AsBytes("payload"), signature), 524);
  }
  Bytes signature(128);
  size_t len = 0;
  ASSERT_EQ(SignDigest(EvpDigest::kMd5, signer.priv.get(), AsBytes("payload"), signature, len), 0);
  EXPECT_EQ(VerifyDigest(EvpDigest::kSha1, signer.pub.get(), AsBytes("payload"), signature), 540);
}

TEST(Rsa, MultiPrimeGenerationAndStrictKeyParsing) {
  EXPECT_EQ(PrimeCount(KeyPair(1024, 3).priv.get()), 3);
  EXPECT_EQ(PrimeCount(KeyPair(1024).priv.get()), 2);

  PKey key(nullptr, &EVP_PKEY_free);
  Bytes der = KeyPair(1024).public_der;
  EXPECT_EQ(ParsePrivateKey(der, key), 527);  // a public key is no PKCS #8 block
  der.push_back(0);
  EXPECT_EQ(ParsePublicKey(der, key), 527);  // trailing bytes
  der.resize(der.size() / 2);
  EXPECT_EQ(ParsePublicKey(der, key), 527);
  EXPECT_EQ(ParsePublicKey({}, key), 527);
  // A private key is read whole, every prime of it, or not at all.
  for (int primes : {2, 3}) {
    Bytes priv = KeyPair(1024, primes).private_der;
    ASSERT_EQ(ParsePrivateKey(priv, key), 0);
    EXPECT_EQ(PrimeCount(key.get()), primes);
    priv.push_back(0);
    EXPECT_EQ(ParsePrivateKey(priv, key), 527);  // trailing bytes
    for (size_t cut : {priv.size() - 2, priv.size() / 2, size_t{1}}) {
      EXPECT_EQ(ParsePrivateKey(Bytes(priv.begin(), priv.begin() + static_cast<long>(cut)), key), 527) << cut;
    }
  }
  KeyPairDer unused;
  EXPECT_EQ(GenerateKeyPair(256, 2, {}, unused), 533);
  // The decoder kept for this thread still works after those failures.
  EXPECT_EQ(ParsePublicKey(KeyPair(1024).public_der, key), 0);
}

TEST(Rsa, FailuresLeaveNothingOnTheLibraryErrorQueue) {
  ERR_clear_error();
  PKey key(nullptr, &EVP_PKEY_free);
  Bytes junk(40, 0x30);
  EXPECT_EQ(ParsePublicKey(junk, key), 527);
  EXPECT_EQ(ParsePrivateKey(junk, key), 527);
  const Pair& mine = KeyPair(1024);
  const Pair& other = KeyPair(1024, 3);
  Bytes wrapped(128), out(128);
  size_t len = 0;
  ASSERT_EQ(PublicEncrypt(other.pub.get(), Bytes(48, 1), wrapped, len), 0);
  EXPECT_EQ(PrivateDecrypt(mine.priv.get(), wrapped, out, len), 524);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace guard::crypto
