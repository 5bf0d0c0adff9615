// The one temporary directory of a fuzz target process that works on files:
// made on first use, removed when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace guard::fuzz {

inline const std::string& PrivateDirectory() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "guard_fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(PrivateDirectory(), ec);
    });
    return pattern;
  }();
  return dir;
}

}  // namespace guard::fuzz
