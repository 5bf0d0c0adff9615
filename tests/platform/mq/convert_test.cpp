#include "platform/mq/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace guard::mq {
namespace {

std::vector<uint8_t> Convert(MQLONG from, MQLONG to, const std::string& in, bool& ok) {
  std::vector<uint8_t> out;
  ok = ConvertText(from, to, AsBytes(in), out);
  return out;
}

TEST(ConvertText, Latin1AndUtf8ConvertBothWays) {
  bool ok = false;
  auto utf8 = Convert(819, 1208, "caf\xE9", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(utf8.begin(), utf8.end()), "caf\xC3\xA9");
  auto latin1 = Convert(1208, 819, "caf\xC3\xA9", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(latin1.begin(), latin1.end()), "caf\xE9");
  auto ascii = Convert(819, 367, "plain", ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(ascii.begin(), ascii.end()), "plain");
}

TEST(ConvertText, RefusesWhatCannotBeConverted) {
  struct Case {
    MQLONG from, to;
    std::string in;
  };
  const Case cases[] = {
      {1208, 819, "\xE2\x82\xAC"},  // euro sign: no Latin-1 form
      {1208, 819, "\xC3"},          // cut-off sequence
      {1208, 819, "\xC0\xAF"},      // overlong form
      {1208, 819, "\xED\xA0\x80"},  // surrogate
      {819, 367, "\xE9"},           // not ASCII
      {500, 819, "abc"},            // unknown set
      {819, 37, "abc"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    Convert(c.from, c.to, c.in, ok);
    EXPECT_FALSE(ok) << c.from << "->" << c.to;
  }
}

}  // namespace
}  // namespace guard::mq
