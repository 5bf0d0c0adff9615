// The one temporary directory of a fuzz target process that works on files:
// made on first use, removed when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace guard::fuzz {

class ProcessDirectory {
 public:
  ProcessDirectory() {
    path_ = (std::filesystem::temp_directory_path() / "guard_fuzz.XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ProcessDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProcessDirectory(const ProcessDirectory&) = delete;
  ProcessDirectory& operator=(const ProcessDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& PrivateDirectory() {
  static const ProcessDirectory dir;
  return dir.path();
}

}  // namespace guard::fuzz
