#include "tests/exits/private_var.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace guard::testing {
namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// A user namespace in which the process keeps its user and group, and with
// it the right to mount in a mount namespace of its own.
bool OwnUserNamespace() {
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
         WriteProcFile("/proc/self/uid_map", uid + " " + uid + " 1") &&
         WriteProcFile("/proc/self/gid_map", gid + " " + gid + " 1");
}

}  // namespace

bool UsePrivateVar(const std::string& dir) {
  const bool own = unshare(CLONE_NEWNS) == 0 || (errno == EPERM && OwnUserNamespace());
  return own && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), "/var", nullptr, MS_BIND, nullptr) == 0;
}

bool HideDirectory(const std::string& path, const std::string& empty) {
  return mount(empty.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void WriteConfiguration(const std::string& varDir, const std::string& text) {
  const std::string folder = varDir + "/pelorine";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/pelorine.conf";
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0644);
}

}  // namespace guard::testing
