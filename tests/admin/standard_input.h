// Replaces standard input of the calling (child) process with a pipe that
// holds `input` and is closed behind it, as when answers are piped in.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <string>

namespace guard::testing {

inline bool FeedStandardInput(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool written = write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fds[1]);
  bool redirected = dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
  close(fds[0]);
  return written && redirected;
}

// Makes standard input of the calling (child) process a terminal on which
// `input` has been typed. The terminal's other side stays open for the life
// of the process.
inline bool TypeOnStandardInput(const std::string& input) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  bool written = write(master, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  bool redirected = dup2(slave, STDIN_FILENO) == STDIN_FILENO;
  close(slave);
  return written && redirected;
}

}  // namespace guard::testing
