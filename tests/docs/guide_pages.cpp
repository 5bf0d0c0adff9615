#include "tests/docs/guide_pages.h"

#include <cstddef>
#include <sstream>

namespace guard::guide {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kPrompt = "$ ";
constexpr std::string_view kContinued = "> ";
constexpr std::string_view kAnything = "…";

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return std::string(text.substr(0, end));
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWithBackslash(std::string_view line) { return !line.empty() && line.back() == '\\'; }

// One shown line against one actual line; "…" matches any text.
bool LineMatches(std::string_view shown, std::string_view actual) {
  const size_t star = shown.find(kAnything);
  if (star == std::string_view::npos) return shown == actual;
  if (!StartsWith(actual, shown.substr(0, star))) return false;
  const std::string_view rest = shown.substr(star + kAnything.size());
  for (size_t from = star; from <= actual.size(); ++from) {
    if (LineMatches(rest, actual.substr(from))) return true;
  }
  return false;
}

bool MatchFrom(const std::vector<std::string>& shown, size_t s, const std::vector<std::string>& actual, size_t a) {
  if (s == shown.size()) return a == actual.size();
  if (shown[s] == kAnything) {
    for (size_t skip = a; skip <= actual.size(); ++skip) {
      if (MatchFrom(shown, s + 1, actual, skip)) return true;
    }
    return false;
  }
  return a < actual.size() && LineMatches(shown[s], actual[a]) && MatchFrom(shown, s + 1, actual, a + 1);
}

}  // namespace

std::vector<Block> ReadBlocks(std::string_view page) {
  std::vector<Block> blocks;
  const std::vector<std::string> lines = SplitLines(page);
  Block* open = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (open == nullptr && StartsWith(line, kFence)) {
      blocks.push_back(Block{static_cast<int>(i + 1), line.substr(kFence.size()), {}});
      open = &blocks.back();
    } else if (open != nullptr && TrimRight(line) == kFence) {
      open = nullptr;
    } else if (open != nullptr) {
      open->lines.push_back(line);
    }
  }
  return blocks;
}

std::string Language(const Block& block) {
  const std::vector<std::string> words = Words(block.info);
  return words.empty() ? std::string() : words.front();
}

bool HasWord(const Block& block, std::string_view word) {
  const std::vector<std::string> words = Words(block.info);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == word) return true;
  }
  return false;
}

std::string Attribute(const Block& block, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& word : Words(block.info)) {
    if (StartsWith(word, prefix)) return word.substr(prefix.size());
  }
  return {};
}

std::vector<std::string> GuideTable(std::string_view readme) {
  std::vector<std::string> pages;
  bool inSection = false;
  for (const std::string& line : SplitLines(readme)) {
    if (StartsWith(line, "## ")) inSection = line == "## The guide";
    if (!inSection || !StartsWith(line, "|")) continue;
    const std::string_view first = std::string_view(line).substr(0, line.find('|', 1));
    const size_t open = first.find("](");
    const size_t close = open == std::string_view::npos ? open : first.find(')', open);
    if (close != std::string_view::npos) pages.emplace_back(first.substr(open + 2, close - open - 2));
  }
  return pages;
}

std::vector<Command> ReadCommands(const Block& block) {
  std::vector<Command> commands;
  bool continues = false;  // the previous line of the command ended in a backslash
  bool inOutput = false;   // output lines have begun for the last command
  for (size_t i = 0; i < block.lines.size(); ++i) {
    const std::string& line = block.lines[i];
    const int number = block.line + 1 + static_cast<int>(i);
    if (StartsWith(line, kPrompt)) {
      commands.push_back(Command{number, line.substr(kPrompt.size()), {}});
      inOutput = false;
    } else if (commands.empty()) {
      continue;
    } else if (continues) {
      commands.back().text += "\n" + line;
    } else if (!inOutput && StartsWith(line, kContinued)) {
      commands.back().text += "\n" + line.substr(kContinued.size());
    } else {
      commands.back().expected.push_back(line);
      inOutput = true;
    }
    continues = !inOutput && EndsWithBackslash(line);
  }
  return commands;
}

std::vector<std::string> ComparedLines(std::string_view output) {
  std::vector<std::string> kept;
  for (const std::string& line : SplitLines(output)) {
    std::string trimmed = TrimRight(line);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  return kept;
}

bool Matches(const std::vector<std::string>& shown, const std::vector<std::string>& actual) {
  std::string joined;
  for (const std::string& line : shown) joined += line + "\n";
  return MatchFrom(ComparedLines(joined), 0, actual, 0);
}

}  // namespace guard::guide
