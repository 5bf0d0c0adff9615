// The reuse decision, the limits from exit data and the record's buffers;
// the limits as envelopes and HMAC signing keep them.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/status.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/sign.h"
#include "tests/protect/protect_fixture.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

time_t g_now = 1'000'000;
time_t TestClock() { return g_now; }

class KeyReuseTest : public ::testing::Test {
 protected:
  // The clock starts again at 1,000,000 because tests advance it. Zeroing the record leaves its
  // pointers null for TearDown's frees in tests that allocate nothing, and leaves no key cached
  // and no limits set.
  void SetUp() override {
    g_now = 1'000'000;
    SetKeyReuseClock(TestClock);
    std::memset(&record_, 0, sizeof record_);
  }
  void TearDown() override {
    FreeSenderKeyReuseAreas(&record_);
    FreeReceiverKeyReuseAreas(&record_);
    SetKeyReuseClock(nullptr);
  }
  // What the sender side does after making a key: it has something cached.
  void CacheSomething() { record_.EncryptedKeyLengthS = 64; }

  // The answers to n messages in a row, 1 for a new key and 0 for reuse. Caching after a 1
  // matters: with no cached key the next answer would be 1 again.
  std::vector<int> Decisions(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(CheckKeyReuse(&record_));
      if (out.back() == 1) CacheSomething();
    }
    return out;
  }

  KEYREUSE record_;
};

TEST_F(KeyReuseTest, CountLimitServesTheFirstMessageAndThenMaxMore) {
  const std::string data = "K3";
  SetKeyReuse(data.data(), 2, &record_, 'K', 'T');
  // The first 1 comes from the empty cache. K3 then allows three reuses, so a key serves four
  // messages and the fifth and ninth renew it.
  EXPECT_EQ(Decisions(9), (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(record_.nKeyReusesLeft, 3);
}

TEST_F(KeyReuseTest, TimeLimitRenewsTheKeyWhenDue) {
  const std::string data = "T60";
  SetKeyReuse(data.data(), 3, &record_, 'K', 'T');
  EXPECT_EQ(record_.NextKeyGenerationTime, 1'000'060);
  CacheSomething();
  // At 59 seconds the key is still reused; at exactly 60 it is due, so the limit itself counts as
  // expired.
  g_now += 59;
  EXPECT_EQ(CheckKeyReuse(&record_), 0);
  g_now += 1;
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
  // The next interval runs from the moment of renewal, and CheckKeyReuse sets it itself.
  EXPECT_EQ(record_.NextKeyGenerationTime, g_now + 60);
  EXPECT_EQ(CheckKeyReuse(&record_), 0);
}

// Exit data is the channel definition's, whatever it holds: an interval as
// long as the digits allow never falls due, before or after a renewal.
TEST_F(KeyReuseTest, IntervalBeyondTheClockNeverFallsDue) {
  // The digits exceed what a long holds, so the interval is held at the largest long, and adding
  // it to the clock stops at the largest time_t instead of overflowing.
  const std::string data = "K2T99999999999999999999999";
  SetKeyReuse(data.data(), static_cast<long>(data.size()), &record_, 'K', 'T');
  EXPECT_EQ(record_.KeyGenerationInterval, std::numeric_limits<long>::max());
  EXPECT_EQ(record_.NextKeyGenerationTime, std::numeric_limits<time_t>::max());
  CacheSomething();
  EXPECT_EQ(Decisions(6), (std::vector<int>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(record_.NextKeyGenerationTime, std::numeric_limits<time_t>::max());
}

TEST_F(KeyReuseTest, EitherLimitRenewsBoth) {
  const std::string data = "K2T100";
  SetKeyReuse(data.data(), 6, &record_, 'K', 'T');
  CacheSomething();
  EXPECT_EQ(Decisions(3), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(record_.NextKeyGenerationTime, g_now + 100);
  EXPECT_EQ(record_.nKeyReusesLeft, 2);
  // Two reuses are left here, so the time alone makes the key due. A reuse would have taken the
  // count to 1.
  g_now += 100;
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
  EXPECT_EQ(record_.nKeyReusesLeft, 2);
}

TEST_F(KeyReuseTest, WithoutLimitsOrWithoutCachedKeyEveryMessageGetsANewKey) {
  CacheSomething();
  EXPECT_EQ(Decisions(3), (std::vector<int>{1, 1, 1}));
  // Limits without a cached key also give a new key, and the message takes nothing off the count
  // of 5.
  record_.EncryptedKeyLengthS = 0;
  record_.nKeyReusesMax = record_.nKeyReusesLeft = 5;
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
  EXPECT_EQ(record_.nKeyReusesLeft, 5);
  EXPECT_EQ(CheckKeyReuse(nullptr), 1);
}

TEST_F(KeyReuseTest, ExitDataLettersAnywhereWithinTheGivenLength) {
  struct Case {
    std::string data;
    long length;
    long max, interval;
  } cases[] = {
      {"K5T300", 6, 5, 300},
      {"DVK5 T300", 9, 5, 300},
      // Only the given length counts: the digits behind it are not read.
      {"K12999", 3, 12, 0},
      {"ABC", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A fresh record per case keeps a limit found in one case from showing in the next: ABC must
    // leave both at zero.
    KEYREUSE r{};
    EXPECT_EQ(SetKeyReuse(c.data.data(), c.length, &r, 'K', 'T'), kOk);
    EXPECT_EQ(r.nKeyReusesMax, c.max);
    EXPECT_EQ(r.nKeyReusesLeft, c.max);
    EXPECT_EQ(r.KeyGenerationInterval, c.interval);
  }
}

TEST_F(KeyReuseTest, AllocationKeepsExistingBuffersAndFreeingForgetsTheSide) {
  ASSERT_EQ(AllocateKeyReuseAreas(&record_), kOk);
  unsigned char* senderEncrypted = record_.pEncryptedSymmetricKeyS;
  unsigned char* senderWrapped = record_.pWrappedSymmetricKeyS;
  FreeReceiverKeyReuseAreas(&record_);
  EXPECT_EQ(record_.pEncryptedSymmetricKeyR, nullptr);
  EXPECT_EQ(record_.pWrappedSymmetricKeyR, nullptr);
  // Only the receiver's buffers are gone, so this second call makes those and must leave the
  // sender's pointers as they were.
  ASSERT_EQ(AllocateKeyReuseAreas(&record_), kOk);
  EXPECT_EQ(record_.pEncryptedSymmetricKeyS, senderEncrypted);
  EXPECT_EQ(record_.pWrappedSymmetricKeyS, senderWrapped);
  EXPECT_NE(record_.pEncryptedSymmetricKeyR, nullptr);
  EXPECT_NE(record_.pWrappedSymmetricKeyR, nullptr);

  // Set by hand to look like a cached key. Freeing must clear the length and recipient along with
  // the pointers, since a length left at 56 would mark a key whose buffer is gone.
  record_.EncryptedKeyLengthS = 56;
  record_.WrappedKeyLengthS = 128;
  std::strcpy(record_.RecipientUserIDS, "BOB");
  EXPECT_EQ(FreeSenderKeyReuseAreas(&record_), kOk);
  EXPECT_EQ(record_.pEncryptedSymmetricKeyS, nullptr);
  EXPECT_EQ(record_.EncryptedKeyLengthS, 0);
  EXPECT_EQ(record_.RecipientUserIDS[0], '\0');
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
}

// A key due for renewal whose successor could not be made (a too-short
// output, which callers retry) must not come back with fresh limits.
enum class KeyUser { kEnvelope, kHmacSigning };

class LimitsAcrossAFailedAttempt : public testing::ProtectTest, public ::testing::WithParamInterface<KeyUser> {
 protected:
  void SetUp() override {
    ProtectTest::SetUp();
    g_now = 1'000'000;
    SetKeyReuseClock(TestClock);
    keys_.AddUser("BOB", "pw", 1024);
  }
  void TearDown() override {
    SetKeyReuseClock(nullptr);
    ProtectTest::TearDown();
  }

  // Envelopes and HMAC signing keep separate records in the data area, each with its own limits.
  KEYREUSE& Record() { return GetParam() == KeyUser::kEnvelope ? area_->KeyReuseData : area_->HMACKeyReuseData; }

  // Protects a message for (or as) BOB; the wrapped key it carries.
  std::vector<uint8_t> WrappedKeyOfNextMessage() {
    const auto payload = testing::Text("payload");
    std::vector<uint8_t> out(4096);
    long len = static_cast<long>(out.size());
    const int rc = GetParam() == KeyUser::kEnvelope
                       ? EnvelopeMsg(kAnchorAppl, "BOB", payload.data(), 7, out.data(), &len, 4, nullptr, nullptr)
                       : SignMessage(kAnchorAppl, "BOB", "pw", payload.data(), 7, out.data(), &len, 4, nullptr,
                                     nullptr, kSignHmacSha1);
    EXPECT_EQ(rc, kOk);
    if (rc != kOk) return {};
    // The trailer ends the message, so the output is cut to its length before TrailerOf reads it.
    // The tests tell a reused key from a new one by whether the blob's bytes change.
    out.resize(static_cast<size_t>(len));
    const TRAILER tr = TrailerOf(out);
    return {out.begin() + tr.blob_offset, out.begin() + tr.blob_offset + tr.blob_length};
  }

  // An attempt at a new key that fails for want of room.
  int FailedAttempt() {
    const auto payload = testing::Text("payload");
    std::vector<uint8_t> out(16);
    long len = static_cast<long>(out.size());
    if (GetParam() == KeyUser::kEnvelope)
      return EnvelopeMsg(kAnchorAppl, "BOB", payload.data(), 7, out.data(), &len, 4, nullptr, nullptr);
    auto privateKey = keys_.User("BOB").private_key;
    uint8_t hmac[20];
    long hmacLen = 0;
    return HMACIt("BOB", payload.data(), 7, privateKey.data(), static_cast<long>(privateKey.size()), out.data(), &len,
                  hmac, &hmacLen, 1024);
  }
};

TEST_P(LimitsAcrossAFailedAttempt, TheExpiredKeyIsNeverUsedAgain) {
  // K2 is spent by count: the first message and two reuses, then the failed attempt falls on the
  // renewal. T60 is spent by time: one reuse, then the clock moves 60 seconds.
  const struct {
    std::string exitData;
    int reuses;       // messages the first key serves after its own
    time_t dueAfter;  // seconds until it is due
  } cases[] = {{"K2", 2, 0}, {"T60", 1, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitData);
    // Buffers are freed before the record is overwritten, because KEYREUSE{} nulls the pointers
    // and would lose them.
    FreeSenderKeyReuseAreas(&Record());
    FreeReceiverKeyReuseAreas(&Record());
    Record() = KEYREUSE{};
    ASSERT_EQ(AllocateKeyReuseAreas(&Record()), kOk);
    SetKeyReuse(c.exitData.data(), static_cast<long>(c.exitData.size()), &Record(), 'K', 'T');

    const auto first = WrappedKeyOfNextMessage();
    for (int i = 0; i < c.reuses; ++i) EXPECT_EQ(WrappedKeyOfNextMessage(), first);
    g_now += c.dueAfter;
    EXPECT_NE(FailedAttempt(), kOk);
    // The failed attempt may already have renewed the limits, so the old wrapped key appearing
    // here would mean it had been given a second term.
    EXPECT_NE(WrappedKeyOfNextMessage(), first);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, LimitsAcrossAFailedAttempt,
                         ::testing::Values(KeyUser::kEnvelope, KeyUser::kHmacSigning),
                         [](const auto& info) {
                           // These become test name suffixes, which GoogleTest requires to be
                           // unique and free of spaces and punctuation.
                           return std::string(info.param == KeyUser::kEnvelope ? "Envelope" : "HmacSigning");
                         });

TEST(KeyReuseLog, DebugSwitchWritesTheLimits) {
  // SetKeyReuse runs twice on the same data, the second time with the switch off, so output
  // holding the two lines once shows that the switch decides.
  const auto result = testing::RunInChild([] {
    KEYREUSE r{};
    r.KeyPLRExitDebug = 1;
    const std::string data = "K7T30";
    SetKeyReuse(data.data(), 5, &r, 'K', 'T');
    r.KeyPLRExitDebug = 0;
    SetKeyReuse(data.data(), 5, &r, 'K', 'T');
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "Symmetric key will be reused maximum of 7 times\n"
            "Symmetric key will be regenerated at least every 30 seconds\n");
}

}  // namespace
}  // namespace guard
