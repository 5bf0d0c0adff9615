#include "admin/user_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "core/status.h"

namespace guard::admin {
namespace {

constexpr const char* kPausePrompt = "\nPress <ENTER> to continue. <Q> to Quit ?? ";

std::string_view TextOf(const std::string& entry) {
  return std::string_view(entry).substr(std::min(kStateTagSize, entry.size()));
}

// Reads one line from standard input, byte by byte like every other prompt,
// keeping no more than it needs: true when the line is exactly Q or q.
bool OperatorQuits() {
  char kept[2] = {};
  size_t length = 0;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    if (byte == '\r') continue;
    if (length < sizeof kept) kept[length] = byte;
    ++length;
  }
  return length == 1 && (kept[0] == 'Q' || kept[0] == 'q');
}

}  // namespace

bool usrCompare(const std::string& a, const std::string& b) { return TextOf(a) < TextOf(b); }

int ShowEntries(std::string_view heading, std::vector<std::string>& entries) {
  if (entries.empty()) {
    LogMsg("\nNo eligible records");
    return kEndOfFile;
  }
  LogFormat("%.*s %zu records\n", static_cast<int>(heading.size()), heading.data(), entries.size());
  std::sort(entries.begin(), entries.end(), usrCompare);
  for (size_t i = 0; i < entries.size(); ++i) {
    LogMsg(entries[i].c_str());
    if ((i + 1) % kLinesPerPage != 0) continue;
    LogMsg(kPausePrompt);
    std::fflush(stdout);
    if (OperatorQuits()) return kEndOfFile;
  }
  std::fflush(stdout);
  return kOk;
}

}  // namespace guard::admin
