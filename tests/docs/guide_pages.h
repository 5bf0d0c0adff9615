// Reading the guide's pages: their fenced blocks, the commands and shown
// output of their console blocks, and the comparison of shown output with
// what a command printed.
//
// A console block holds commands, each on a line that begins with "$ ", and
// the output the guide shows for it on the lines that follow. A command goes
// on over lines that end in a backslash and over lines that begin with "> "
// (a here-document). In shown output "…" stands for any text within a line,
// and a line that holds only "…" for any number of lines; blank lines and
// trailing blanks are not compared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard::guide {

// One fenced block of a page.
struct Block {
  int line = 0;       // of the opening fence, from 1
  std::string info;   // the words after the opening fence
  std::vector<std::string> lines;
};

struct Command {
  int line = 0;                       // where it starts in the page
  std::string text;                   // as the shell reads it
  std::vector<std::string> expected;  // the output shown for it
};

// Every block fenced with three backticks, in page order.
std::vector<Block> ReadBlocks(std::string_view page);

// The first word of a block's info string: its language.
std::string Language(const Block& block);
// True when the info string holds `word` after the language.
bool HasWord(const Block& block, std::string_view word);
// The value of `name=value` in the info string, or empty.
std::string Attribute(const Block& block, std::string_view name);

// The pages the README's table of the guide ("## The guide") links, in the
// table's order, as written there (for example "docs/concepts.md").
std::vector<std::string> GuideTable(std::string_view readme);

// The commands of a console block.
std::vector<Command> ReadCommands(const Block& block);

// The lines of a program's output that are compared: split at line ends,
// trailing blanks and carriage returns removed, blank lines left out.
std::vector<std::string> ComparedLines(std::string_view output);

// True when the shown lines (also reduced by ComparedLines) describe the
// actual ones.
bool Matches(const std::vector<std::string>& shown, const std::vector<std::string>& actual);

}  // namespace guard::guide
