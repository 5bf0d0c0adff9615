// The reuse decision, the limits from exit data and the record's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "protect/keyreuse_ops.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

time_t g_now = 1'000'000;
time_t TestClock() { return g_now; }

class KeyReuseTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(Decisions(9), (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(record_.nKeyReusesLeft, 3);
}

TEST_F(KeyReuseTest, TimeLimitRenewsTheKeyWhenDue) {
  const std::string data = "T60";
  SetKeyReuse(data.data(), 3, &record_, 'K', 'T');
  EXPECT_EQ(record_.NextKeyGenerationTime, 1'000'060);
  CacheSomething();
  g_now += 59;
  EXPECT_EQ(CheckKeyReuse(&record_), 0);
  g_now += 1;
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
  EXPECT_EQ(record_.NextKeyGenerationTime, g_now + 60);
  EXPECT_EQ(CheckKeyReuse(&record_), 0);
}

TEST_F(KeyReuseTest, EitherLimitRenewsBoth) {
  const std::string data = "K2T100";
  SetKeyReuse(data.data(), 6, &record_, 'K', 'T');
  CacheSomething();
  EXPECT_EQ(Decisions(3), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(record_.NextKeyGenerationTime, g_now + 100);
  EXPECT_EQ(record_.nKeyReusesLeft, 2);
  g_now += 100;
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
  EXPECT_EQ(record_.nKeyReusesLeft, 2);
}

TEST_F(KeyReuseTest, WithoutLimitsOrWithoutCachedKeyEveryMessageGetsANewKey) {
  CacheSomething();
  EXPECT_EQ(Decisions(3), (std::vector<int>{1, 1, 1}));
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
  ASSERT_EQ(AllocateKeyReuseAreas(&record_), kOk);
  EXPECT_EQ(record_.pEncryptedSymmetricKeyS, senderEncrypted);
  EXPECT_EQ(record_.pWrappedSymmetricKeyS, senderWrapped);
  EXPECT_NE(record_.pEncryptedSymmetricKeyR, nullptr);
  EXPECT_NE(record_.pWrappedSymmetricKeyR, nullptr);

  record_.EncryptedKeyLengthS = 56;
  record_.WrappedKeyLengthS = 128;
  std::strcpy(record_.RecipientUserIDS, "BOB");
  EXPECT_EQ(FreeSenderKeyReuseAreas(&record_), kOk);
  EXPECT_EQ(record_.pEncryptedSymmetricKeyS, nullptr);
  EXPECT_EQ(record_.EncryptedKeyLengthS, 0);
  EXPECT_EQ(record_.RecipientUserIDS[0], '\0');
  EXPECT_EQ(CheckKeyReuse(&record_), 1);
}

TEST(KeyReuseLog, DebugSwitchWritesTheLimits) {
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
