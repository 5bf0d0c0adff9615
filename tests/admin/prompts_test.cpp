/*
 * Checks the console prompts by what a user would see and what the caller gets back. Each test
 * scripts the typed lines, calls one prompt function in a child process through WithInput, and
 * matches substrings of the child's captured output. As only text and an exit code come back from
 * the child, Result flattens the return code and the two filled fields into one string, which
 * WithInput prints after "=> ". The same captured text therefore holds both the prompts and the
 * outcome.
 */
#include "admin/prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "admin/command_line.h"
#include "core/status.h"
#include "tests/admin/standard_input.h"
#include "tests/support/child_process.h"

namespace guard::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `body` in a child whose standard input is a pipe holding `input`,
// closed behind it. The child prints what the body returns.
std::string WithInput(const std::string& input, const std::function<std::string()>& body) {
  auto result = testing::RunInChild([&] {
    // Returning 1 here makes the exit code check below fail, so a broken pipe setup is not
    // mistaken for a wrong prompt.
    if (!testing::FeedStandardInput(input)) return 1;
    std::string shown = body();
    // The leading newline puts the marker on its own line even when the last prompt left the
    // cursor after its text.
    std::printf("\n=> %s\n", shown.c_str());
    return 0;
  });
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// The views point into the caller's id and pw, so they are copied into the string before those
// locals go away. With the defaults, code 1040 gives "rc=1040 [] []".
std::string Result(int rc, std::string_view a = {}, std::string_view b = {}) {
  return "rc=" + std::to_string(rc) + " [" + std::string(a) + "] [" + std::string(b) + "]";
}

TEST(Prompts, AdminCredentials) {
  std::string out = WithInput("admin\nsecret\n", [] {
    IDText id;
    PasswordText pw;
    int rc = GetAdminInfo(id, pw);
    return Result(rc, id.view(), pw.view());
  });
  EXPECT_THAT(out, HasSubstr("\nAdmin ID: "));
  EXPECT_THAT(out, HasSubstr("\nAdmin Password: "));
  EXPECT_THAT(out, HasSubstr("=> rc=0 [admin] [secret]"));
  // The result line shows the password as "[secret]", followed by a bracket, so "secret" directly
  // before a newline could only come from the entry being echoed.
  EXPECT_THAT(out, Not(HasSubstr("secret\n")));
}

// Cut to its field, an entry would be another ID, or a password the user
// never chose that is then reported as set.
TEST(Prompts, OverlongEntriesAreRefusedNotCut) {
  auto ask = [](const std::string& input) {
    return WithInput(input, [] {
      IDText id;
      PasswordText pw;
      int rc = GetAdminInfo(id, pw);
      return Result(rc, id.view(), pw.view());
    });
  };
  // 48 characters is one over the limit. The ID comes back empty, and the password line that
  // follows is not taken.
  std::string longId = ask(std::string(48, 'a') + "\nsecret\n");
  EXPECT_THAT(longId, HasSubstr("\nAdmin ID refused: an ID has at most 47 characters."));
  EXPECT_THAT(longId, HasSubstr("=> rc=1043 [] []"));
  // 20 characters is one over the limit. The ID accepted before it stays filled in.
  std::string longPassword = ask("admin\n" + std::string(20, 'p') + "\n");
  EXPECT_THAT(longPassword, HasSubstr("Password refused: a password has at most 19 characters."));
  EXPECT_THAT(longPassword, HasSubstr("=> rc=1043 [admin] []"));
  // Entries of exactly 47 and 19 characters pass whole, which pins both limits from the other
  // side.
  EXPECT_THAT(ask(std::string(47, 'a') + "\n" + std::string(19, 'p') + "\n"),
              HasSubstr("=> rc=0 [" + std::string(47, 'a') + "] [" + std::string(19, 'p') + "]"));

  // Both entries are the same 25 characters, so cutting them would make them match and give 0;
  // 1043 shows the length was checked, not just the match.
  std::string ldap = WithInput("cn=upd\n" + std::string(25, 'l') + "\n" + std::string(25, 'l') + "\n", [] {
    IDText id;
    PasswordText pw;
    int rc = GetLDAPInfo(id, pw);
    return Result(rc, id.view(), pw.view());
  });
  EXPECT_THAT(ldap, HasSubstr("=> rc=1043 [cn=upd] []"));
}

TEST(Prompts, BlankIdEndsBeforeThePasswordPrompt) {
  std::string out = WithInput("\n", [] {
    IDText id;
    PasswordText pw;
    return Result(GetPasswInfo(id, pw));
  });
  EXPECT_THAT(out, HasSubstr("\nUser ID: "));
  EXPECT_THAT(out, Not(HasSubstr("Password: ")));
  EXPECT_THAT(out, HasSubstr("=> rc=1040"));
}

TEST(Prompts, DirectoryCredentialsAreVerified) {
  auto ask = [](const std::string& input) {
    return WithInput(input, [] {
      IDText id;
      PasswordText pw;
      int rc = GetLDAPInfo(id, pw);
      return Result(rc, id.view(), pw.view());
    });
  };
  std::string same = ask("cn=upd\nlpw\nlpw\n");
  EXPECT_THAT(same, HasSubstr("\n\nLDAP Update User ID: "));
  EXPECT_THAT(same, HasSubstr("\nLDAP Update Password: "));
  EXPECT_THAT(same, HasSubstr("\nVerify LDAP Update Password: "));
  EXPECT_THAT(same, HasSubstr("=> rc=0 [cn=upd] [lpw]"));
  EXPECT_THAT(ask("cn=upd\nlpw\nother\n"), HasSubstr("=> rc=1042"));
  // An empty verification has its own code, 1041, distinct from the 1042 of two differing entries.
  EXPECT_THAT(ask("cn=upd\nlpw\n\n"), HasSubstr("=> rc=1041"));
}

TEST(Prompts, UserIdListsEndWithSlashX) {
  auto ask = [](const std::string& input, int action) {
    return WithInput(input, [action] {
      IDText id;
      PasswordText pw;
      int rc = GetUserInfo(id, pw, action);
      return Result(rc, id.view(), pw.view());
    });
  };
  // The action picks the label in front of the prompt. Deleting needs no password, so one input
  // line is enough and the second field stays empty.
  std::string del = ask("bob\n", kActRevokeOrDelete);
  EXPECT_THAT(del, HasSubstr("\n(Delete) User ID: "));
  EXPECT_THAT(del, HasSubstr("=> rc=0 [bob] []"));
  EXPECT_THAT(ask("carol\n", kActExportToQueue), HasSubstr("\n(Export) User ID: "));
  EXPECT_THAT(ask("/X\n", kActExportUsersToFile), HasSubstr("=> rc=1543"));
  // Neither the case of the x nor what follows it matters here: "/xyz" ends the list just as "/X"
  // does.
  EXPECT_THAT(ask("/xyz\n", kActAddUsers), HasSubstr("=> rc=1543"));

  // A blank entry is shown and asked again.
  std::string blank = ask("\nbob\n", kActRevokeOrDelete);
  EXPECT_THAT(blank, HasSubstr("\nID is blank"));
  EXPECT_THAT(blank, HasSubstr("=> rc=0 [bob]"));
}

TEST(Prompts, EndOfInputEndsAListInsteadOfAskingAgain) {
  // The blank line leads to a second prompt, which finds the pipe closed. Treating that as one
  // more blank entry would loop forever, so it returns the same 1543 as "/x".
  std::string out = WithInput("\n", [] {
    IDText id;
    PasswordText pw;
    return Result(GetUserInfo(id, pw, kActRevokeOrDelete));
  });
  EXPECT_THAT(out, HasSubstr("=> rc=1543"));
}

TEST(Prompts, AdditionsAskForThePasswordTwice) {
  auto add = [](const std::string& input) {
    return WithInput(input, [] {
      IDText id;
      PasswordText pw;
      int rc = GetUserInfo(id, pw, kActAddUsers);
      return Result(rc, id.view(), pw.view());
    });
  };
  std::string ok = add("alice\napw\napw\n");
  EXPECT_THAT(ok, HasSubstr("\n(Add) User ID: (/x to end) "));
  EXPECT_THAT(ok, HasSubstr("=> rc=0 [alice] [apw]"));
  // The message names the ID, so someone adding several users can tell which one was left out.
  std::string differ = add("alice\napw\nbpw\n");
  EXPECT_THAT(differ, HasSubstr("\n\nUser Id <alice> is not added to the database."));
  EXPECT_THAT(differ, HasSubstr("=> rc=1042"));
}

TEST(Prompts, ConfirmationsAcceptOnlyYes) {
  // The last case has no line at all, only end of input, and counts as a refusal like a blank
  // answer.
  const std::vector<std::pair<std::string, int>> answers{
      {"y\n", kOk}, {"Yes\n", kOk}, {"n\n", kCancelledByUser}, {"\n", kCancelledByUser}, {"", kCancelledByUser}};
  for (const auto& [input, expected] : answers) {
    std::string out = WithInput(input, [] { return Result(Confirm("Proceed ? (y/n): ")); });
    EXPECT_THAT(out, HasSubstr("\nProceed ? (y/n): "));
    EXPECT_THAT(out, HasSubstr("=> rc=" + std::to_string(expected))) << input;
  }
}

}  // namespace
}  // namespace guard::admin
