// A private temporary directory per test, removed with everything in it.
#pragma once

#include <string>

namespace guard::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content, int mode = 0600) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace guard::testing
