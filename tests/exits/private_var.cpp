#include "tests/exits/private_var.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace guard::testing {

bool UsePrivateVar(const std::string& dir) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), "/var", nullptr, MS_BIND, nullptr) == 0;
}

void WriteConfiguration(const std::string& varDir, const std::string& text) {
  const std::string folder = varDir + "/pelorine";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/pelorine.conf";
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0644);
}

}  // namespace guard::testing
