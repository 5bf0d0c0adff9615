// The one temporary directory of a fuzz target process that works on files:
// made on first use, removed when the process exits. It lies on a memory
// file system when there is one, so that the writes and syncs of the code
// under test cost no disk time and the target runs thousands of inputs per
// second. A target that crashes leaves it behind, with its log.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/status.h"

namespace guard::fuzz {

// TMPDIR when the caller set one (the run script gives each run its own
// and removes it afterwards, with what crashed processes left), else the
// memory file system, else the system's temporary directory.
inline std::filesystem::path TemporaryRoot() {
  std::error_code ec;
  const char* const candidates[] = {std::getenv("TMPDIR"), "/dev/shm"};
  for (const char* candidate : candidates) {
    if (candidate != nullptr && *candidate != '\0' && std::filesystem::is_directory(candidate, ec) &&
        access(candidate, W_OK | X_OK) == 0) {
      return candidate;
    }
  }
  return std::filesystem::temp_directory_path();
}

class ProcessDirectory {
 public:
  ProcessDirectory() {
    path_ = (TemporaryRoot() / "guard_fuzz.XXXXXX").string();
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

// The path of `name` in the private directory.
inline std::string PrivatePath(const std::string& name) { return PrivateDirectory() + "/" + name; }

// Replaces the file at `path` (mode 0600) by `content`.
inline void WriteFile(const std::string& path, Bytes content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The whole file at `path` (read in one call: a stream read byte by byte
// costs the instrumented target more than the code under test).
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) std::abort();
  std::vector<uint8_t> content(static_cast<size_t>(info.st_size));
  if (read(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  close(fd);
  return content;
}

inline constexpr const char* kLogName = "fuzz.log";

// Makes the private directory the data directory of the process, with the
// log and the fallback error file in it.
inline void UsePrivateDataDirectory() {
  setenv("PLRSDIR", PrivateDirectory().c_str(), 1);
  setenv(kErrorFileSetting, PrivatePath("error").c_str(), 1);
  if (OpenLog(kLogName) != kOk) std::abort();
}

// Called before each input: on a memory file system the log would grow into
// the machine's memory over millions of inputs.
inline void EmptyLog() {
  if (truncate(PrivatePath(kLogName).c_str(), 0) != 0) std::abort();
}

}  // namespace guard::fuzz
