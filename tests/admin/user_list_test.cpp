#include "admin/user_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

enum class Input { kTerminal, kPipe };

// Shows `entries` in a child that reads `input` at the pauses, typed on a
// terminal or piped. What the list left unread follows its result.
testing::ChildResult Show(std::vector<std::string> entries, const std::string& input,
                          Input from = Input::kTerminal) {
  return testing::RunInChild([&] {
    const bool fed =
        from == Input::kTerminal ? testing::TypeOnStandardInput(input) : testing::FeedStandardInput(input);
    if (!fed) return 99;
    int rc = ShowEntries("\nHeading", entries);
    std::printf("\n=> %d\n", rc);
    if (from == Input::kPipe) {
      char rest[256] = {};
      const ssize_t n = read(STDIN_FILENO, rest, sizeof rest - 1);
      std::printf("unread <%s>\n", n > 0 ? rest : "");
    }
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

// Piped answers are for the prompts after the list: the list takes none.
TEST(UserList, NoPauseWhenInputIsPiped) {
  std::string out = Show(Users(45), "q\nuser01\n", Input::kPipe).output;
  EXPECT_THAT(out, Not(HasSubstr("Press <ENTER>")));
  EXPECT_THAT(out, HasSubstr("user45"));
  EXPECT_THAT(out, HasSubstr("=> 0\nunread <q\nuser01\n>"));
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

namespace guard::admin {
namespace {

UREC Record(uint8_t type, uint8_t state, int publicLength, int privateLength, uint8_t pki = 0) {
  UREC user{};
  std::strcpy(user.user_id, "u");
  user.uType = type;
  user.status1 = state;
  user.publ_klen = static_cast<int16_t>(publicLength);
  user.priv_klen = static_cast<int16_t>(privateLength);
  user.pkiStatus = pki;
  return user;
}

TEST(UserList, StateTagsInTheirOrder) {
  struct Case {
    UREC user;
    const char* tag;
  };
  const std::vector<Case> cases{
      {Record(kForeignUser, 4, 0, 0), "  (LD)"}, {Record(kLocalUser, 1, 0, 0), "  (R) "},
      {Record(kForeignUser, 3, 140, 0), "  (LI)"}, {Record(kLocalUser, 2, 140, 600), "  (LW)"},
      {Record(kLocalUser, 1, 140, 600), "  (LP)"}, {Record(kForeignUser, 0, 140, 0), "      "},
  };
  for (const Case& c : cases) EXPECT_STREQ(StateTag(c.user), c.tag) << c.tag;
}

TEST(UserList, EligibilityBySelection) {
  const UREC admin = Record(kAdministrator, 1, 140, 600);
  const UREC local = Record(kLocalUser, 1, 140, 600);
  const UREC revoked = Record(kLocalUser, 1, 0, 0);
  const UREC publishedWithoutKey = Record(kLocalUser, 2, 0, 0);
  const UREC foreign = Record(kForeignUser, 0, 140, 0);
  const UREC certificateUser = Record(kLocalUser, 1, 140, 600, 1);
  struct Case {
    int selection;
    std::vector<bool> listed;  // admin, local, revoked, published without key, foreign, certificate user
  };
  const std::vector<Case> cases{
      {kSelectListAction, {false, true, true, true, true, true}},
      {kSelectRevoke, {false, true, false, true, true, true}},
      {kSelectDelete, {false, true, true, true, true, true}},
      {kSelectExport, {false, true, false, true, false, true}},
      {kSelectShort | kSelectCertificateUsers, {false, false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    const std::vector<bool> listed{IsEligible(admin, c.selection),     IsEligible(local, c.selection),
                                   IsEligible(revoked, c.selection),   IsEligible(publishedWithoutKey, c.selection),
                                   IsEligible(foreign, c.selection),   IsEligible(certificateUser, c.selection)};
    EXPECT_EQ(listed, c.listed) << "selection " << c.selection;
  }
}

}  // namespace
}  // namespace guard::admin
