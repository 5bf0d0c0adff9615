#include "samples/prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "samples/sample_args.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using guard::testing::RunInChild;
using guard::testing::TempDir;

struct Case {
  int action;
  std::vector<std::string> prompts;  // what the user is asked, in order
  std::string user, password, dest;
};

// Answers come through a pipe-like file on standard input; the child prints
// what each buffer received after the prompts.
TEST(SamplePrompts, EachActionAsksForWhatItNeeds) {
  using namespace guard::samples;
  const Case cases[] = {
      {kEncrypt, {"Dest ID: "}, "", "", "alice"},
      {kEncryptParts, {"Dest ID: "}, "", "", "alice"},
      {kEncryptAtOffsets, {"Dest ID: "}, "", "", "alice"},
      {kSign, {"User ID: ", "Password: "}, "alice", "secret", ""},
      {kGet, {"User ID: ", "Password: "}, "alice", "secret", ""},
      {kEncryptThenSign, {"User ID: ", "Password: ", "Dest ID: "}, "alice", "secret", "bob"},
      {kSignThenEncryptParts, {"User ID: ", "Password: ", "Dest ID: "}, "alice", "secret", "bob"},
      {kSignThenEncryptAtOffsets, {"User ID: ", "Password: ", "Dest ID: "}, "alice", "secret", "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    std::string answers;
    for (const std::string* a : {&c.user, &c.password, &c.dest}) {
      if (!a->empty()) answers += *a + "\n";
    }
    dir.Write("answers", answers);
    const std::string input = dir.File("answers");
    const auto child = RunInChild([&] {
      const int fd = open(input.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) return 9;
      char user[kIdSize] = "", password[kIdSize] = "", dest[kIdSize] = "";
      const int rc = PromptIds(c.action, user, password, dest);
      std::printf("|%s|%s|%s|", user, password, dest);
      return rc;
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    size_t at = 0;
    for (const std::string& prompt : c.prompts) {
      at = child.output.find(prompt, at);
      ASSERT_NE(at, std::string::npos) << prompt << " in " << child.output;
    }
    const size_t results = child.output.find('|');
    ASSERT_NE(results, std::string::npos) << child.output;
    EXPECT_EQ(child.output.substr(results), "|" + c.user + "|" + c.password + "|" + c.dest + "|");
    // The password is never echoed.
    EXPECT_EQ(child.output.substr(0, results).find("secret"), std::string::npos) << child.output;
    const size_t asked = c.prompts.size();
    EXPECT_EQ(child.output.find("User ID: ") != std::string::npos, asked > 1);
    EXPECT_EQ(child.output.find("Dest ID: ") != std::string::npos, asked != 2);
  }
}

TEST(SamplePrompts, ABlankAnswerStopsTheQuestions) {
  TempDir dir;
  dir.Write("answers", "\nbob\n");
  const std::string input = dir.File("answers");
  const auto child = RunInChild([&] {
    const int fd = open(input.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) return 9;
    char user[48] = "", password[48] = "", dest[48] = "";
    return guard::samples::PromptIds(guard::samples::kSignThenEncrypt, user, password, dest) ==
                   1040
               ? 0
               : 1;
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output.find("Password: "), std::string::npos) << child.output;
}

}  // namespace

// The description line names the file and the ids the request uses; the two
// wordings differ only in the combined whole-message requests.
TEST(SamplePrompts, DescriptionLines) {
  using namespace guard::samples;
  struct Line {
    int action;
    Wording wording;
    const char* expected;
  };
  const Line lines[] = {
      {kEncrypt, Wording::kLowerCase, "\nSeal message in <f> for <bob>"},
      {kEncryptParts, Wording::kLowerCase, "\nEncrypt ranges (left=<, right=>) in <f> for <bob>"},
      {kSign, Wording::kCapitalised, "\nSign message in <f> for <alice>"},
      {kGet, Wording::kCapitalised, "\nGet message, save in <f>"},
      {kEncryptThenSign, Wording::kCapitalised, "\nSeal then Sign message in <f> for user:<alice> destination:<bob>"},
      {kEncryptThenSign, Wording::kLowerCase, "\nSeal then sign message in <f> for user:<alice> destination:<bob>"},
      {kSignThenEncrypt, Wording::kCapitalised, "\nSign then Seal message in <f> for user:<alice> destination:<bob>"},
      {kSignThenEncrypt, Wording::kLowerCase, "\nSign then seal message in <f> for user:<alice> destination:<bob>"},
      {kSignThenEncryptParts, Wording::kLowerCase,
       "\nSign then encrypt ranges (left=<, right=>) in <f> for user:<alice> destination:<bob>"},
      {kEncryptAtOffsetsThenSign, Wording::kLowerCase,
       "\nEncrypt at offsets in <f> then sign for user:<alice> destination:<bob>"},
      {kSignThenEncryptAtOffsets, Wording::kCapitalised,
       "\nSign then encrypt at offsets in <f> for user:<alice> destination:<bob>"},
  };
  for (const Line& line : lines) {
    const guard::testing::ChildResult out = RunInChild([&] {
      DescribeRequest(line.action, "f", "alice", "bob", line.wording);
      return 0;
    });
    EXPECT_EQ(out.output, line.expected) << line.action;
  }
}
