// A received message is untrusted: whatever its trailer claims, checking it
// ends with a status, reads nothing outside the message and leaves the data
// length as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "area/data_area.h"
#include "core/bytes.h"
#include "core/status.h"
#include "exits/protection_steps.h"
#include "protect/trailer.h"

namespace guard::exits {
namespace {

constexpr size_t kHeader = 428;

class HostileTrailer : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 0), 0);
  }
  void TearDown() override { DeleteThreadStorage(); }
};

// A header, a short body and the last 16 bytes of a signed "NODE" trailer
// whose length field says `length`.
std::vector<uint8_t> MessageClaiming(int32_t length) {
  std::vector<uint8_t> message(kHeader + 40, 'h');
  std::vector<uint8_t> tail(kTrailerTailSize);
  ByteWriter w(tail);
  w.WriteI32(length);
  w.WriteI32(kAnchorNode);
  w.WriteI32(kTrailerVersion);
  w.WriteI32(kTypeSigned);
  message.insert(message.end(), tail.begin(), tail.end());
  return message;
}

TEST_P(HostileTrailer, LengthOutsideTheMessageGivesAStatus) {
  std::vector<uint8_t> message = MessageClaiming(GetParam());
  MQCXP cxp{};
  cxp.ExitId = MQXT_CHANNEL_MSG_EXIT;
  std::memset(cxp.ExitData, ' ', sizeof cxp.ExitData);
  MQCD cd{};
  MQLONG length = static_cast<MQLONG>(message.size());
  MQLONG agentLength = length;
  MQLONG exitLength = 0;
  MQPTR exitBuffer = nullptr;
  const int rc = CheckSecure(cxp, &length, &agentLength, message.data(), message.data() + kHeader, &exitLength,
                             &exitBuffer, nullptr, cd, nullptr);
  std::free(exitBuffer);
  EXPECT_NE(rc, kOk);
  EXPECT_EQ(length, static_cast<MQLONG>(message.size()));
  EXPECT_EQ(cxp.ExitResponse2, MQXR2_USE_AGENT_BUFFER);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostileTrailer,
                         ::testing::Values(-1, 0, 15, 56, 57, 1000, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)));

TEST(ProtectionSteps, LengthsThatDoNotDescribeTheAgentBufferAreRefused) {
  PPLRDAT area = nullptr;
  ASSERT_EQ(SetStaticArea(&area, 0), 0);
  std::vector<uint8_t> buffer(64, 'x');
  MQCXP cxp{};
  MQCD cd{};
  MQLONG exitLength = 0;
  MQPTR exitBuffer = nullptr;
  MQLONG agentLength = 64;
  for (MQLONG length : {MQLONG{65}, MQLONG{-1}}) {
    MQLONG given = length;
    EXPECT_EQ(MakeSecure(cxp, &given, &agentLength, buffer.data(), buffer.data(), &exitLength, &exitBuffer, nullptr,
                         cd),
              kInvalidParameters);
    EXPECT_EQ(given, length);
  }
  EXPECT_EQ(exitBuffer, nullptr);
  DeleteThreadStorage();
}

}  // namespace
}  // namespace guard::exits
