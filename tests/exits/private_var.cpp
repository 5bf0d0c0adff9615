/*
 * Gives a test process a /var of its own through bind mounts and writes the exits' configuration
 * file into the directory bound there.
 */
#include "tests/exits/private_var.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/private_mounts.h"

namespace guard::testing {

bool UsePrivateVar(const std::string& dir) { return PrivateMountNamespace() && BindOver(dir, "/var"); }

bool HideDirectory(const std::string& path, const std::string& empty) { return BindOver(empty, path); }

void WriteConfiguration(const std::string& varDir, const std::string& text) {
  const std::string folder = varDir + "/pelorine";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/pelorine.conf";
  std::ofstream(path, std::ios::trunc) << text;
  // Set explicitly because the umask affects the mode of a newly created file.
  chmod(path.c_str(), 0644);
}

}  // namespace guard::testing
