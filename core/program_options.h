// --help and --version, answered alike by every program before it does
// anything else (starts a server, reads a setting, takes an argument for an
// ID or a queue manager): the usage, or the program's name and build, on
// standard output. The program is named as it was called (argv[0]).
#pragma once

#include <cstdio>
#include <cstring>
#include <string_view>

#ifndef GUARD_BUILD_ID
#error "a program answering --version is compiled with GUARD_BUILD_ID"
#endif

namespace guard {

// True, after answering on standard output, when the one argument is
// --help (the usage) or --version; the program then ends with status 0.
inline bool AnsweredHelpOrVersion(int argc, char** argv, std::string_view usage) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    if (!usage.ends_with('\n')) std::fputc('\n', stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    const char* slash = std::strrchr(argv[0], '/');
    std::printf("%s %s\n", slash != nullptr ? slash + 1 : argv[0], GUARD_BUILD_ID);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace guard
