#include "admin/user_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"
#include "tests/admin/standard_input.h"
#include "tests/support/child_process.h"

namespace guard::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ShortLine(const std::string& tag, const std::string& id) {
  char line[80];
  std::snprintf(line, sizeof line, "%s%-48s\n", tag.c_str(), id.c_str());
  return line;
}

// Shows `entries` in a child that reads `input` at the pauses.
testing::ChildResult Show(std::vector<std::string> entries, const std::string& input) {
  return testing::RunInChild([&] {
    if (!testing::FeedStandardInput(input)) return 99;
    int rc = ShowEntries("\nHeading", entries);
    std::printf("\n=> %d\n", rc);
    return 0;
  });
}

std::vector<std::string> Users(int n) {
  std::vector<std::string> entries;
  for (int i = n; i > 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "user%02d", i);
    entries.push_back(ShortLine("  (LP)", id));
  }
  return entries;
}

TEST(UserList, SortsByIdInByteOrderBehindTheTag) {
  std::vector<std::string> entries{ShortLine("  (R) ", "alice"), ShortLine("  (LP)", "Bob"),
                                   ShortLine("      ", "Alice")};
  auto result = Show(entries, "");
  std::string out = result.output;
  EXPECT_THAT(out, HasSubstr("\nHeading 3 records\n"));
  size_t upperA = out.find("      Alice");
  size_t bob = out.find("  (LP)Bob");
  size_t lowerA = out.find("  (R) alice");
  ASSERT_NE(upperA, std::string::npos) << out;
  EXPECT_LT(upperA, bob);
  EXPECT_LT(bob, lowerA);
  EXPECT_THAT(out, Not(HasSubstr("Press <ENTER>")));
  EXPECT_THAT(out, HasSubstr("=> 0"));
}

TEST(UserList, PausesAfterTwentyTwoLines) {
  std::string out = Show(Users(23), "\n").output;
  size_t pause = out.find("\nPress <ENTER> to continue. <Q> to Quit ?? ");
  ASSERT_NE(pause, std::string::npos) << out;
  EXPECT_LT(out.find("user22"), pause);
  EXPECT_GT(out.find("user23"), pause);
  EXPECT_THAT(out, HasSubstr("=> 0"));
}

TEST(UserList, QuitAtThePauseStopsTheList) {
  std::string out = Show(Users(23), "q\n").output;
  EXPECT_THAT(out, HasSubstr("user22"));
  EXPECT_THAT(out, Not(HasSubstr("user23")));
  EXPECT_THAT(out, HasSubstr("=> 1543"));
}

TEST(UserList, OnlyAWholeQQuits) {
  std::string longLine(5000, 'q');
  std::string out = Show(Users(23), "quit\n").output;
  EXPECT_THAT(out, HasSubstr("user23"));
  out = Show(Users(45), longLine + "\nQ\n").output;
  EXPECT_THAT(out, HasSubstr("user44"));
  EXPECT_THAT(out, Not(HasSubstr("user45")));
}

TEST(UserList, NothingToShow) {
  std::string out = Show({}, "").output;
  EXPECT_THAT(out, HasSubstr("\nNo eligible records"));
  EXPECT_THAT(out, HasSubstr("=> 1543"));
}

}  // namespace
}  // namespace guard::admin
