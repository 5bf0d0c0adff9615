// Signing and verification through the receiver's analysis.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "protect/analyze.h"
#include "protect/keywrap.h"
#include "protect/sign.h"
#include "protect/verify.h"
#include "tests/protect/protect_fixture.h"

namespace guard {
namespace {

using testing::ProtectTest;
using testing::Text;

class SignTest : public ProtectTest {
 protected:
  // Signs `payload` as `signer` with `algorithm`; the message or empty on failure.
  std::vector<uint8_t> Sign(const std::string& signer, const std::vector<uint8_t>& payload, unsigned char algorithm,
                            int* status = nullptr, int32_t appID = kAnchorNode) {
    std::vector<uint8_t> out(payload.size() + 1024);
    long outLen = static_cast<long>(out.size());
    const int rc = SignMessage(appID, signer.c_str(), "pw", payload.data(), static_cast<long>(payload.size()),
                               out.data(), &outLen, 4, nullptr, nullptr, algorithm);
    if (status) *status = rc;
    if (rc != kOk) return {};
    out.resize(static_cast<size_t>(outLen));
    return out;
  }

  int Analyze(const std::vector<uint8_t>& msg, std::vector<uint8_t>& payload, int32_t appID = kAnchorNode) {
    payload.assign(msg.size(), 0);
    long len = static_cast<long>(payload.size());
    const int rc = AnalyzeMsg(appID, "RECEIVER", nullptr, msg.data(), static_cast<long>(msg.size()), payload.data(),
                              &len, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    payload.resize(rc == kOk ? static_cast<size_t>(len) : 0);
    return rc;
  }

  // `body` closed with `tr` in its wire form.
  static std::vector<uint8_t> Sealed(std::vector<uint8_t> body, const TRAILER& tr) {
    std::array<uint8_t, kTrailerSize> wire{};
    TrailerToStrings(tr, wire);
    body.insert(body.end(), wire.begin(), wire.end());
    return body;
  }

  // The signature or wrapped key of a signed message.
  static std::vector<uint8_t> BlockOf(const std::vector<uint8_t>& msg) {
    const TRAILER tr = TrailerOf(msg, kAnchorNode);
    if (tr.blob_length == 0) return {tr.u.sign_tr.signBuf, tr.u.sign_tr.signBuf + tr.u.sign_tr.sigLen};
    return {msg.begin() + tr.blob_offset, msg.begin() + tr.blob_offset + tr.blob_length};
  }
};

class SignRoundTrip : public SignTest, public ::testing::WithParamInterface<std::tuple<int, unsigned char>> {};

TEST_P(SignRoundTrip, VerifiesAndDetectsChangesAndOtherKeys) {
  const auto [bits, algorithm] = GetParam();
  keys_.AddUser("SIGNER", "pw", bits);
  const auto payload = Text("the quick brown fox");
  const auto msg = Sign("SIGNER", payload, algorithm);
  ASSERT_FALSE(msg.empty());

  const TRAILER tr = TrailerOf(msg, kAnchorNode);
  EXPECT_EQ(tr.type, kTypeSigned);
  EXPECT_EQ(tr.msgSigningAlgorithm, algorithm);
  const size_t blockLen = static_cast<size_t>(bits / 8 + (bits % 8 != 0));
  if (blockLen == 100) {
    EXPECT_EQ(tr.u.sign_tr.sigLen, 100);
    EXPECT_EQ(msg.size(), payload.size() + kTrailerSize);
  } else {
    EXPECT_EQ(tr.blob_length, static_cast<int32_t>(blockLen));
    EXPECT_EQ(msg.size(), payload.size() + blockLen + kTrailerSize);
  }

  std::vector<uint8_t> out;
  ASSERT_EQ(Analyze(msg, out), kOk);
  EXPECT_EQ(out, payload);

  // One payload byte changed.
  auto changed = msg;
  changed[3] ^= 0x01;
  EXPECT_EQ(Analyze(changed, out), kMessageModified);

  // The signer's id now names another key pair.
  keys_.User("SIGNER").public_key = keys_.AddUser("OTHER", "pw", bits, 1).public_key;
  EXPECT_EQ(Analyze(msg, out), kNotSignedByUser);
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<int, unsigned char>>& info) {
  static const char* const names[] = {"Default", "RsaMd5", "RsaSha1", "HmacSha1"};
  return std::to_string(std::get<0>(info.param)) + names[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Sizes, SignRoundTrip,
                         ::testing::Values(std::make_tuple(768, kSignRsaMd5), std::make_tuple(800, kSignRsaMd5),
                                           std::make_tuple(1024, kSignRsaMd5), std::make_tuple(768, kSignRsaSha1),
                                           std::make_tuple(800, kSignRsaSha1), std::make_tuple(1024, kSignRsaSha1),
                                           std::make_tuple(768, kSignHmacSha1), std::make_tuple(1024, kSignHmacSha1)),
                         RoundTripName);

TEST_F(SignTest, HmacIsRefusedWithAn800BitKey) {
  keys_.AddUser("SIGNER", "pw", 800);
  int rc = kOk;
  EXPECT_TRUE(Sign("SIGNER", Text("x"), kSignHmacSha1, &rc).empty());
  EXPECT_EQ(rc, kHmacNotWith800Bits);
}

TEST_F(SignTest, UnknownSignerWithoutCertificatesIsNotFound) {
  keys_.AddUser("SIGNER", "pw", 768);
  const auto msg = Sign("SIGNER", Text("hello"), kSignRsaMd5);
  keys_.User("SIGNER").id = "GONE";
  std::vector<uint8_t> out;
  EXPECT_EQ(Analyze(msg, out), kUserNotFound);
}

TEST_F(SignTest, PayloadLongerThanTheOutputGives1030WithItsLength) {
  keys_.AddUser("SIGNER", "pw", 768);
  const auto payload = Text("0123456789");
  const auto msg = Sign("SIGNER", payload, kSignRsaSha1);
  std::vector<uint8_t> out(9);
  long len = 9;
  EXPECT_EQ(AnalyzeMsg(kAnchorNode, "R", nullptr, msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                       nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            kOutputTooShort);
  EXPECT_EQ(len, 10);
}

TEST_F(SignTest, SigningNeedsTheSignersPassword) {
  keys_.AddUser("SIGNER", "secret", 768);
  int rc = kOk;
  EXPECT_TRUE(Sign("SIGNER", Text("x"), kSignRsaMd5, &rc).empty());
  EXPECT_EQ(rc, kInvalidPassword);
}

// An RSA signature relabelled as HMAC-coded: the block the signer's public
// key recovers from it (the signature's DigestInfo) keys an HMAC of a payload
// the signer never saw.
class AlgorithmSwap : public SignTest, public ::testing::WithParamInterface<std::tuple<int, unsigned char>> {};

TEST_P(AlgorithmSwap, AnRsaSignatureNeverServesAsAWrappedHmacKey) {
  const auto [bits, algorithm] = GetParam();
  keys_.AddUser("SIGNER", "pw", bits);
  ASSERT_EQ(AllocateKeyReuseAreas(&area_->HMACKeyReuseData), kOk);
  const auto original = Sign("SIGNER", Text("pay 10 to bob"), algorithm);
  const auto signature = BlockOf(original);

  uint8_t recovered[kMaxBlockSize];
  long recoveredLen = sizeof recovered;
  ASSERT_EQ(UnwrapKey(signature, keys_.User("SIGNER").public_key, kWithPrivateKey, recovered, &recoveredLen, bits),
            kOk);
  ASSERT_EQ(recoveredLen, algorithm == kSignRsaSha1 ? 35 : 34);
  const auto forgedPayload = Text("pay 10000 to eve");
  uint8_t hmac[20];
  long hmacLen = 0;
  ASSERT_EQ(GenerateHMAC(forgedPayload.data(), static_cast<long>(forgedPayload.size()), hmac, &hmacLen, recovered,
                         &recoveredLen),
            kOk);

  TRAILER tr = TrailerOf(original, kAnchorNode);
  tr.msgSigningAlgorithm = kSignHmacSha1;
  tr.blob_offset = static_cast<int32_t>(forgedPayload.size());
  tr.blob_length = static_cast<int32_t>(signature.size());
  tr.u.sign_tr.sigLen = 0;
  std::memset(tr.u.sign_tr.signBuf, 0, sizeof tr.u.sign_tr.signBuf);
  std::memcpy(tr.u.sign_tr.signBuf, hmac, sizeof hmac);
  auto body = forgedPayload;
  body.insert(body.end(), signature.begin(), signature.end());
  const auto forged = Sealed(body, tr);

  std::vector<uint8_t> out;
  EXPECT_EQ(Analyze(forged, out), kMessageModified);
  // Nothing was cached for the receiver that a second try could hit.
  EXPECT_EQ(area_->HMACKeyReuseData.EncryptedKeyLengthR, 0);
  EXPECT_EQ(Analyze(forged, out), kMessageModified);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlgorithmSwap,
                         ::testing::Combine(::testing::Values(768, 800, 1024),
                                            ::testing::Values(kSignRsaMd5, kSignRsaSha1)),
                         RoundTripName);

// Patterns choose recipients; a signer is one user.
TEST_F(SignTest, ASignerIdHoldingAnAsteriskIsRefused) {
  keys_.AddUser("ADMIN", "pw", 1024);
  keys_.AddUser("ADAM", "pw", 1024, 1);
  const struct {
    const char* signer;
    unsigned char algorithm;
  } cases[] = {
      {"AD*", kSignRsaMd5}, {"AD*", kSignHmacSha1}, {"ADMI*", kSignRsaSha1}, {"*", kSignRsaMd5}, {"AD*IN", kSignRsaMd5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    const auto msg = Sign("ADMIN", Text("from the admin"), c.algorithm);
    TRAILER tr = TrailerOf(msg, kAnchorNode);
    SetUserId(tr.u.sign_tr.user_id, c.signer);
    const std::vector<uint8_t> body(msg.begin(), msg.end() - static_cast<ptrdiff_t>(kTrailerSize));
    std::vector<uint8_t> out;
    EXPECT_EQ(Analyze(Sealed(body, tr), out), kNotSignedByUser);
  }
}

class HmacReuse : public SignTest {
 protected:
  void SetUp() override {
    SignTest::SetUp();
    ASSERT_EQ(AllocateKeyReuseAreas(&area_->HMACKeyReuseData), kOk);
    area_->HMACKeyReuseData.nKeyReusesMax = area_->HMACKeyReuseData.nKeyReusesLeft = 3;
  }
  static std::vector<uint8_t> WrappedKey(const std::vector<uint8_t>& msg) {
    const TRAILER tr = TrailerOf(msg, kAnchorNode);
    return {msg.begin() + tr.blob_offset, msg.begin() + tr.blob_offset + tr.blob_length};
  }
};

TEST_F(HmacReuse, WithinTheLimitsTheWrappedKeyAndItsRsaOperationAreSaved) {
  keys_.AddUser("SIGNER", "pw", 1024);
  const auto first = Sign("SIGNER", Text("one"), kSignHmacSha1);
  std::vector<uint8_t> out;
  ASSERT_EQ(Analyze(first, out), kOk);

  // Sender and receiver share this thread's record here: the second message
  // needs no RSA operation on either side.
  const long before = RsaOperationsMade();
  const auto second = Sign("SIGNER", Text("two"), kSignHmacSha1);
  ASSERT_EQ(Analyze(second, out), kOk);
  EXPECT_EQ(out, Text("two"));
  EXPECT_EQ(RsaOperationsMade(), before);
  EXPECT_EQ(WrappedKey(second), WrappedKey(first));

  // Three reuses, then a new key.
  Sign("SIGNER", Text("three"), kSignHmacSha1);
  Sign("SIGNER", Text("four"), kSignHmacSha1);
  const auto fifth = Sign("SIGNER", Text("five"), kSignHmacSha1);
  EXPECT_NE(WrappedKey(fifth), WrappedKey(first));
  ASSERT_EQ(Analyze(fifth, out), kOk);
}

TEST_F(HmacReuse, ACachedKeyNeverServesAnotherSigner) {
  keys_.AddUser("ALICE", "pw", 1024);
  keys_.AddUser("BOB", "pw", 1024, 1);
  const auto alice = Sign("ALICE", Text("a"), kSignHmacSha1);
  const long before = RsaOperationsMade();
  const auto bob = Sign("BOB", Text("b"), kSignHmacSha1);
  EXPECT_EQ(RsaOperationsMade(), before + 1);
  EXPECT_NE(WrappedKey(bob), WrappedKey(alice));
  std::vector<uint8_t> out;
  EXPECT_EQ(Analyze(alice, out), kOk);
  EXPECT_EQ(Analyze(bob, out), kOk);

  // Bob's message relabelled as Alice's right after Bob's was verified: the
  // receiver's cache holds Bob's key, which must not serve a message from Alice.
  auto forged = bob;
  std::memcpy(forged.data() + forged.size() - kTrailerSize + 20, "ALICE", 6);
  EXPECT_EQ(Analyze(forged, out), kNotSignedByUser);
}

TEST_F(HmacReuse, AWrappedKeyTheSignerDidNotMakeGives1026) {
  keys_.AddUser("SIGNER", "pw", 1024);
  keys_.AddUser("OTHER", "pw", 1024, 1);
  auto msg = Sign("OTHER", Text("payload"), kSignHmacSha1);
  std::memcpy(msg.data() + msg.size() - kTrailerSize + 20, "SIGNER", 7);
  std::vector<uint8_t> out;
  EXPECT_EQ(Analyze(msg, out), kNotSignedByUser);
}

}  // namespace
}  // namespace guard
