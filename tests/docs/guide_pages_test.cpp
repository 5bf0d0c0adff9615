// Reading the guide's pages and comparing shown output.
#include "tests/docs/guide_pages.h"

#include <gtest/gtest.h>

namespace guard::guide {
namespace {

TEST(GuidePages, BlocksKeepTheirInfoAndLines) {
  const auto blocks = ReadBlocks("text\n```console env\n$ true\n```\n\n```c file=examples/x.c\nint x;\n```\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].line, 2);
  EXPECT_EQ(Language(blocks[0]), "console");
  EXPECT_TRUE(HasWord(blocks[0], "env"));
  EXPECT_FALSE(HasWord(blocks[1], "env"));
  EXPECT_EQ(Attribute(blocks[1], "file"), "examples/x.c");
  EXPECT_EQ(blocks[1].lines, std::vector<std::string>{"int x;"});
}

TEST(GuidePages, GuideTableGivesThePagesInOrder) {
  // Three links must stay out of the result: the row above the heading, the second link within the
  // Concepts row, and the row under the next "## " heading.
  const std::string readme =
      "# x\n| [Elsewhere](docs/no.md) | a |\n## The guide\n\n| page | for |\n|---|---|\n"
      "| [Concepts](docs/concepts.md) | everyone, see [Settings](docs/settings.md) |\n"
      "| [Queue managers](docs/queue-managers.md) | MQ |\n\n## Performance\n| [P](docs/p.md) | |\n";
  EXPECT_EQ(GuideTable(readme), (std::vector<std::string>{"docs/concepts.md", "docs/queue-managers.md"}));
}

TEST(GuidePages, CommandsGoOnOverBackslashesAndHereDocuments) {
  // The block's line is that of its fence, so its first content line is 11 and the second command,
  // at index 3, starts at 10 + 1 + 3 = 14.
  Block block{10, "console", {"$ cat >f <<'EOF'", "> a=1", "> EOF", "$ echo one \\", "    two", "one two", "> x"}};
  const auto commands = ReadCommands(block);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].line, 11);
  EXPECT_EQ(commands[0].text, "cat >f <<'EOF'\na=1\nEOF");
  EXPECT_TRUE(commands[0].expected.empty());
  EXPECT_EQ(commands[1].line, 14);
  // The backslash, the line end and the indent stay in the text, since the shell does the joining
  // itself.
  EXPECT_EQ(commands[1].text, "echo one \\\n    two");
  // Once output has begun, "> " is output.
  EXPECT_EQ(commands[1].expected, (std::vector<std::string>{"one two", "> x"}));
}

TEST(GuidePages, ComparedLinesLeaveOutBlanksAndLineEnds) {
  // Only trailing blanks go: the indent of "  second" is compared, while a line of blanks alone
  // counts as blank.
  EXPECT_EQ(ComparedLines("\nfirst  \r\n\n  second\r\n   \n"), (std::vector<std::string>{"first", "  second"}));
}

TEST(GuidePages, ShownOutputMustMatchLineByLine) {
  const std::vector<std::string> actual{"User id <alice> added successfully."};
  EXPECT_TRUE(Matches({"", "User id <alice> added successfully.", ""}, actual));
  EXPECT_FALSE(Matches({"User id <bob> added successfully."}, actual));
  // A command that prints something fails when the page shows nothing for it.
  EXPECT_FALSE(Matches({}, actual));
  EXPECT_TRUE(Matches({}, {}));
  EXPECT_FALSE(Matches({"User id <alice> added successfully.", "more"}, actual));
}

TEST(GuidePages, EllipsisStandsForTextOrLines) {
  const std::vector<std::string> actual{"banner", "Build 1.0.0", "alice (4) (publ_klen=162, priv_klen=636)", "end"};
  // The first "…" takes two lines, "banner" and "Build 1.0.0"; the one after "priv_klen=6" takes
  // "36".
  EXPECT_TRUE(Matches({"…", "alice (4) (publ_klen=162, priv_klen=6…)", "end"}, actual));
  EXPECT_TRUE(Matches({"banner", "Build …", "…", "end"}, actual));
  EXPECT_TRUE(Matches({"…"}, actual));
  // "16…" fits 162, but "7…" cannot fit 636, so the whole line fails.
  EXPECT_FALSE(Matches({"…", "alice (4) (publ_klen=16…, priv_klen=7…)", "end"}, actual));
  // Without a closing "…" the shown lines must reach the last actual one; here those after
  // "banner" are left over.
  EXPECT_FALSE(Matches({"…", "banner"}, actual));
  // Nothing stands for "banner", so "Build …" is held against it and fails.
  EXPECT_FALSE(Matches({"Build …", "…"}, actual));
}

}  // namespace
}  // namespace guard::guide
