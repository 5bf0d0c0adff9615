// Finding, checking and rebuilding byte ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "protect/ranges.h"

namespace guard {
namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<std::pair<int, int>> Delimited(const std::string& text, const char* left, const char* right) {
  RANGE* ranges = nullptr;
  long n = 0;
  std::vector<std::pair<int, int>> out;
  if (GetInRanges(&ranges, &n, U(text), static_cast<long>(text.size()), left, right) == kOk)
    for (int i = 0; i < n; ++i) out.emplace_back(ranges[i].offset, ranges[i].length);
  FreeInRanges(ranges);
  return out;
}

TEST(DelimitedRanges, FindsRangesIncludingTheirDelimiters) {
  using V = std::vector<std::pair<int, int>>;
  EXPECT_EQ(Delimited("ab<cd>ef<gh>ij", "<", ">"), (V{{2, 4}, {8, 4}}));
  EXPECT_EQ(Delimited("--[[secret]]--[[x]]", "[[", "]]"), (V{{2, 10}, {14, 5}}));
  // A mismatch resets the matcher without trying the byte again as a first byte.
  EXPECT_EQ(Delimited("xxy..yy", "xy", "yy"), V{});
  EXPECT_EQ(Delimited("axy..yy", "xy", "yy"), (V{{1, 6}}));
  // An opening delimiter that is never closed yields nothing.
  EXPECT_EQ(Delimited("ab<cd>ef<gh", "<", ">"), (V{{2, 4}}));
  EXPECT_EQ(Delimited("ab<cd", "<", ">"), V{});
}

TEST(DelimitedRanges, CountsAndRefusals) {
  const std::string text = "ab<cd>ef<gh>ij";
  EXPECT_EQ(CountRanges(U(text), 14, "<", ">"), 2);
  EXPECT_EQ(CountRanges(U(text), 14, "", ">"), 0);
  EXPECT_EQ(CountRanges(U(text), 14, "<", nullptr), 0);
  RANGE* ranges = reinterpret_cast<RANGE*>(1);
  long n = 5;
  EXPECT_EQ(GetInRanges(&ranges, &n, U(text), 14, "{", "}"), kNoRangeFound);
  EXPECT_EQ(ranges, nullptr);
  EXPECT_EQ(n, 0);
  const std::string huge = "<" + std::string(kMaxRangeLength, 'a') + ">";
  EXPECT_EQ(GetInRanges(&ranges, &n, U(huge), static_cast<long>(huge.size()), "<", ">"), kInvalidParameters);
  EXPECT_EQ(ranges, nullptr);
}

TEST(GivenRanges, ChecksEachRangeAgainstTheMessageAndTheOthers) {
  struct Case {
    std::vector<RANGE> ranges;
    int expected;
  } cases[] = {
      {{{0, 10, 0}, {10, 10, 0}}, kOk},
      {{{0, 10, 0}, {5, 10, 0}}, kOverlappingRanges},
      {{{20, 5, 0}, {10, 5, 0}}, kRangesNotAscending},
      {{{90, 10, 0}}, kOk},
      {{{90, 11, 0}}, kRangeOutsideMessage},
      {{{100, 0, 0}}, kRangeOutsideMessage},
      {{{-1, 5, 0}}, kRangeOutsideMessage},
      {{{0, -5, 0}}, kRangeOutsideMessage},
      // The last failing check decides.
      {{{0, 10, 0}, {5, 10, 0}, {95, 10, 0}}, kRangeOutsideMessage},
  };
  for (const auto& c : cases) {
    RANGE* copy = nullptr;
    EXPECT_EQ(GetInRangesForEncryptAtOffsets(&copy, c.ranges.data(), static_cast<int16_t>(c.ranges.size()), 100),
              c.expected);
    ASSERT_NE(copy, nullptr);
    if (c.expected == kOk) {
      EXPECT_EQ(copy[0].offset, c.ranges[0].offset);
    }
    FreeInRanges(copy);
  }
  RANGE* copy = nullptr;
  const RANGE one{0, 1, 0};
  EXPECT_EQ(GetInRangesForEncryptAtOffsets(&copy, &one, 0, 100), kNoRangeFound);
  EXPECT_EQ(GetInRangesForEncryptAtOffsets(nullptr, &one, 1, 100), kInvalidParameters);
}

TEST(MessageRanges, MustBeOrderedDisjointAndInside) {
  EXPECT_TRUE(RangesFitMessage(std::vector<RANGE>{{0, 4, 0}, {4, 4, 0}}, 8));
  EXPECT_FALSE(RangesFitMessage(std::vector<RANGE>{{0, 4, 0}, {3, 4, 0}}, 8));
  EXPECT_FALSE(RangesFitMessage(std::vector<RANGE>{{4, 4, 0}, {0, 4, 0}}, 8));
  EXPECT_FALSE(RangesFitMessage(std::vector<RANGE>{{6, 4, 0}}, 8));
  EXPECT_FALSE(RangesFitMessage(std::vector<RANGE>{{-2, 1, 0}}, 8));
  EXPECT_FALSE(RangesFitMessage(std::vector<RANGE>{{1, -1, 0}}, 8));
}

TEST(BuildBufferTest, ReplacesEachRangeWithItsPiece) {
  const std::string in = "ab<cd>ef<gh>ij";
  std::vector<RANGE> ranges{{2, 4, 0}, {8, 4, 0}};
  const std::vector<std::string> pieces{"123456", "7"};
  std::vector<size_t> asked;
  // Writes each range's piece, recording which ranges it was given.
  const PieceWriter write = [&](size_t i, Bytes range, MutableBytes room, size_t& written) -> int {
    asked.push_back(i);
    EXPECT_EQ(std::string(range.begin(), range.end()), in.substr(static_cast<size_t>(ranges[i].offset), 4));
    if (pieces[i].size() > room.size()) return kOutputTooShort;
    std::memcpy(room.data(), pieces[i].data(), pieces[i].size());
    written = pieces[i].size();
    return kOk;
  };
  std::vector<uint8_t> out(15);
  std::vector<RANGE> placed(2);
  size_t outLen = 99;
  ASSERT_EQ(BuildBufferWith(Bytes(U(in), in.size()), out, outLen, ranges, write, placed.data()), kOk);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(outLen)), "ab123456ef7ij");
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(placed[0].offset, 2);
  EXPECT_EQ(placed[0].length, 6);
  EXPECT_EQ(placed[1].offset, 10);
  EXPECT_EQ(placed[1].length, 1);

  // An output exactly as long as the result is enough; one byte less is not.
  std::vector<uint8_t> exact(13), shorter(12);
  EXPECT_EQ(BuildBufferWith(Bytes(U(in), in.size()), exact, outLen, ranges, write, nullptr), kOk);
  outLen = 77;
  EXPECT_EQ(BuildBufferWith(Bytes(U(in), in.size()), shorter, outLen, ranges, write, nullptr), kOutputTooShort);
  EXPECT_EQ(outLen, 77u);
}

TEST(BuildBufferTest, WorkBufferLeavesRoomForPadding) {
  EXPECT_EQ(WorkBufferSize(0), 16u);
  EXPECT_EQ(WorkBufferSize(15), 16u);
  EXPECT_EQ(WorkBufferSize(16), 32u);
  EXPECT_EQ(WorkBufferSize(kMaxRangeLength), 32752u);
}

}  // namespace
}  // namespace guard
