// Range encryption with delimiters and at offsets, opened through the
// receiver's analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protect/analyze.h"
#include "protect/range_crypt.h"
#include "protect/ranges.h"
#include "tests/protect/protect_fixture.h"

namespace guard {
namespace {

using testing::ProtectTest;
using testing::Text;

class RangeTest : public ProtectTest {
 protected:
  void SetUp() override {
    ProtectTest::SetUp();
    keys_.AddUser("BOB", "pw", 1024);
  }

  std::vector<uint8_t> Protect(const std::string& to, const std::vector<uint8_t>& payload,
                               const std::vector<RANGE>& ranges, std::vector<RANGE>* pieces = nullptr,
                               long capacity = -1, int* status = nullptr) {
    std::vector<uint8_t> out(capacity < 0 ? payload.size() + 4096 : static_cast<size_t>(capacity));
    long outLen = static_cast<long>(out.size());
    if (pieces) pieces->assign(ranges.size(), RANGE{});
    const int rc = EncryptWithRanges(kAnchorAppl, to.c_str(), payload.data(), static_cast<long>(payload.size()),
                                     out.data(), &outLen, static_cast<long>(ranges.size()), ranges.data(),
                                     pieces ? pieces->data() : nullptr, 4);
    if (status) *status = rc;
    if (rc != kOk) {
      out.assign(static_cast<size_t>(outLen), 0);
      return {};
    }
    out.resize(static_cast<size_t>(outLen));
    return out;
  }

  int Open(const std::string& as, const std::vector<uint8_t>& msg, std::vector<uint8_t>& payload,
           const std::vector<RANGE>* given = nullptr, std::vector<RANGE>* placed = nullptr) {
    payload.assign(msg.size(), 0);
    long len = static_cast<long>(payload.size());
    if (placed && given) placed->assign(given->size(), RANGE{});
    const int rc = AnalyzeMsg(kAnchorAppl, as.c_str(), "pw", msg.data(), static_cast<long>(msg.size()),
                              payload.data(), &len, nullptr, nullptr, given ? given->data() : nullptr,
                              given ? static_cast<short>(given->size()) : 0, placed ? placed->data() : nullptr,
                              nullptr);
    payload.resize(rc == kOk ? static_cast<size_t>(len) : 0);
    return rc;
  }
};

TEST_F(RangeTest, DelimitedRangesAreHiddenAndTheRestStaysReadable) {
  const auto payload = Text("ab<cd>ef<gh>ij");
  RANGE* found = nullptr;
  long n = 0;
  ASSERT_EQ(GetInRanges(&found, &n, payload.data(), 14, "<", ">"), kOk);
  const std::vector<RANGE> ranges(found, found + n);
  FreeInRanges(found);
  std::vector<RANGE> pieces;
  const auto msg = Protect("BOB", payload, ranges, &pieces);
  ASSERT_FALSE(msg.empty());

  // RC2 (the default) pads each 4-byte range to one 8-byte block.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, 2);
  EXPECT_EQ(pieces[0].length, 8);
  EXPECT_EQ(pieces[1].offset, 12);
  EXPECT_EQ(pieces[1].length, 8);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 2), "ab");
  EXPECT_EQ(std::string(msg.begin() + 10, msg.begin() + 12), "ef");
  EXPECT_EQ(std::string(msg.begin() + 20, msg.begin() + 22), "ij");

  const TRAILER tr = TrailerOf(msg);
  EXPECT_EQ(tr.type, kTypeRanges);
  EXPECT_EQ(tr.u.range_tr.nRanges, 2);
  EXPECT_EQ(tr.msgSymEncrypt, 2);
  // The range table lies behind the payload, in wire order.
  const uint8_t* table = msg.data() + 22;
  EXPECT_EQ(std::vector<uint8_t>(table, table + 16),
            (std::vector<uint8_t>{0, 0, 0, 2, 0, 8, 0, 0, 0, 0, 0, 12, 0, 8, 0, 0}));

  std::vector<uint8_t> out;
  ASSERT_EQ(Open("BOB", msg, out), kOk);
  EXPECT_EQ(out, payload);
}

TEST_F(RangeTest, GivenOffsetsAndCallerRangesOnOpening) {
  const auto payload = Text("0123456789abcdefghijklmnopqrstuvwxyz");
  const std::vector<RANGE> ranges{{0, 10, 0}, {20, 5, 0}};
  std::vector<RANGE> pieces;
  const auto msg = Protect("BOB", payload, ranges, &pieces);
  ASSERT_FALSE(msg.empty());

  std::vector<uint8_t> out;
  std::vector<RANGE> placed;
  ASSERT_EQ(Open("BOB", msg, out, &pieces, &placed), kOk);
  EXPECT_EQ(out, payload);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].offset, 0);
  EXPECT_EQ(placed[0].length, 10);
  EXPECT_EQ(placed[1].offset, 20);
  EXPECT_EQ(placed[1].length, 5);
}

// Ranges are decrypted straight into the output: when a later one fails, the
// clear text of those before it does not stay there, and neither the length
// nor the caller's placed ranges are written.
TEST_F(RangeTest, ARangeThatFailsLeavesNoClearTextBehind) {
  const auto payload = Text("0123456789 is public, abcdefghij is not");
  const std::vector<RANGE> ranges{{0, 10, 0}, {22, 10, 0}};
  std::vector<RANGE> pieces;
  auto msg = Protect("BOB", payload, ranges, &pieces);
  ASSERT_FALSE(msg.empty());
  ASSERT_EQ(pieces[1].length, 16);
  // The first ciphertext block of the second piece chains into the padding
  // of its last: 6 becomes 0x7A, which no padding has.
  msg[static_cast<size_t>(pieces[1].offset) + 7] ^= 0x7C;

  std::vector<uint8_t> out(msg.size(), 0xAB);
  long len = static_cast<long>(out.size());
  std::vector<RANGE> placed(2, RANGE{-1, -1, 0});
  const int rc = AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len,
                            nullptr, nullptr, pieces.data(), 2, placed.data(), nullptr);
  EXPECT_NE(rc, kOk);
  const std::string clear = "0123456789";
  EXPECT_EQ(std::search(out.begin(), out.end(), clear.begin(), clear.end()), out.end());
  EXPECT_EQ(len, static_cast<long>(out.size()));
  EXPECT_EQ(placed[0].offset, -1);
  EXPECT_EQ(placed[1].length, -1);

  // The same message unspoilt opens.
  msg[static_cast<size_t>(pieces[1].offset) + 7] ^= 0x7C;
  ASSERT_EQ(Open("BOB", msg, out, &pieces, &placed), kOk);
  EXPECT_EQ(out, payload);
}

TEST_F(RangeTest, AGroupGetsOneTableTwoKeysAndTwoSections) {
  keys_.AddUser("BOX", "pw", 1024, 1);
  const auto payload = Text("public <secret> public");
  const std::vector<RANGE> ranges{{7, 8, 0}};
  const auto msg = Protect("BO*", payload, ranges);
  ASSERT_FALSE(msg.empty());
  const TRAILER tr = TrailerOf(msg);
  EXPECT_EQ(tr.type, kTypeRecipients);
  EXPECT_EQ(tr.u.clus_tr.nDestinationIDs, 2);
  EXPECT_EQ(tr.u.clus_tr.nRanges, 1);
  // Payload with its one 16-byte piece, the table, two 128-byte keys, two sections.
  EXPECT_EQ(msg.size(), 22 - 8 + 16 + 8 + 2 * 128 + 2 * kSectionSize + kTrailerSize);
  std::vector<uint8_t> out;
  for (const char* who : {"BOB", "BOX"}) {
    ASSERT_EQ(Open(who, msg, out), kOk) << who;
    EXPECT_EQ(out, payload);
  }
  EXPECT_EQ(Open("BOZ", msg, out), kUserNotFound);
}

TEST_F(RangeTest, ExactOutputIsEnoughAndOneByteLessReportsTheNeed) {
  const auto payload = Text("xx<yyyy>zz");
  const std::vector<RANGE> ranges{{2, 6, 0}};
  const auto msg = Protect("BOB", payload, ranges);
  ASSERT_FALSE(msg.empty());
  EXPECT_FALSE(Protect("BOB", payload, ranges, nullptr, static_cast<long>(msg.size())).empty());
  std::vector<uint8_t> out(msg.size() - 1);
  long len = static_cast<long>(out.size());
  const int rc = EncryptWithRanges(kAnchorAppl, "BOB", payload.data(), 10, out.data(), &len, 1, ranges.data(), nullptr, 4);
  EXPECT_EQ(rc, kOutputTooShort);
  EXPECT_EQ(len, static_cast<long>(msg.size()));
}

TEST_F(RangeTest, BadRangesAreRefused) {
  const auto payload = Text("0123456789012345678901234567890123456789");
  struct Case {
    std::vector<RANGE> ranges;
    int expected;
  } cases[] = {
      {{{0, 10, 0}, {5, 10, 0}}, kOverlappingRanges},
      {{{20, 5, 0}, {10, 5, 0}}, kRangesNotAscending},
      {{{35, 10, 0}}, kRangeOutsideMessage},
  };
  for (const auto& c : cases) {
    int rc = kOk;
    EXPECT_TRUE(Protect("BOB", payload, c.ranges, nullptr, -1, &rc).empty());
    EXPECT_EQ(rc, c.expected);
  }
  long len = 100;
  std::vector<uint8_t> out(100);
  EXPECT_EQ(EncryptWithRanges(kAnchorAppl, "BOB", payload.data(), 40, out.data(), &len, 1, nullptr, nullptr, 4),
            kNullRangeArray);
}

}  // namespace
}  // namespace guard
