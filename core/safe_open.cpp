#include "core/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/directory_group.h"
#include "core/log.h"

namespace guard {
namespace {

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kAnotherUsers = "owned by another user";

// Closes `fd` and fails with `err`; `why` names a refused file, if it was one.
int Fail(int fd, int err, const char* why, const char*& refusal) {
  close(fd);
  refusal = why;
  errno = err;
  return -1;
}

// Whose files a caller takes besides its own and root's.
enum class Owners { kAny, kOwnOnly, kOwnOrGroup };

bool InGroup(gid_t group) {
  if (getegid() == group || geteuid() == 0) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// A file of another user that the data directory's group shares: the file
// has the directory's group, the group may write the directory, and this
// process is of that group.
bool SharedByGroup(const char* path, const struct stat& file) {
  struct stat directory;
  return stat(DirectoryOf(path).c_str(), &directory) == 0 && (directory.st_mode & S_IWGRP) != 0 &&
         file.st_gid == directory.st_gid && InGroup(file.st_gid);
}

int OpenChecked(const char* path, int flags, mode_t mode, Owners owners, const char*& refusal) {
  refusal = nullptr;
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    // ENXIO: a pipe without reader, a socket or a device without one.
    if (errno == ELOOP) refusal = "a symbolic link";
    if (errno == ENXIO) refusal = kNotRegular;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) return Fail(fd, errno, nullptr, refusal);
  if (!S_ISREG(info.st_mode)) return Fail(fd, EPERM, kNotRegular, refusal);
  const bool foreign = info.st_uid != geteuid() && info.st_uid != 0;
  if (foreign && owners == Owners::kOwnOnly) return Fail(fd, EPERM, kAnotherUsers, refusal);
  if (foreign && owners == Owners::kOwnOrGroup && !SharedByGroup(path, info)) {
    return Fail(fd, EPERM, kAnotherUsers, refusal);
  }
  if ((flags & O_CREAT) != 0 && info.st_uid == geteuid()) TakeDirectoryGroup(path, fd);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Fail(fd, errno, nullptr, refusal);
  return fd;
}

}  // namespace

int OpenRegularFile(const char* path, int flags, mode_t mode, const char*& refusal) {
  return OpenChecked(path, flags, mode, Owners::kAny, refusal);
}

int OpenOwnedFile(const char* path, int flags, mode_t mode, const char*& refusal) {
  return OpenChecked(path, flags, mode, Owners::kOwnOnly, refusal);
}

int OpenSharedFile(const char* path, int flags, mode_t mode, const char*& refusal) {
  return OpenChecked(path, flags, mode, Owners::kOwnOrGroup, refusal);
}

std::string RefusalText(const char* path, const char* refusal) {
  struct stat file;
  if (refusal != kAnotherUsers || lstat(path, &file) != 0) return refusal;
  char text[320];
  std::snprintf(text, sizeof text,
                "%s (uid %u, gid %u): run this as that user, or share the data directory with a group that both "
                "users belong to (chgrp the directory and its files to it, chmod 2770 the directory)",
                refusal, static_cast<unsigned>(file.st_uid), static_cast<unsigned>(file.st_gid));
  return text;
}

int SetOwnFileMode(int fd, mode_t mode) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  if (info.st_uid != geteuid()) return 0;
  return fchmod(fd, mode);
}

const char* OpenFailureText(const char* refusal, int err, char* buffer, size_t size) {
  return refusal != nullptr ? refusal : SystemText(err, buffer, size);
}

}  // namespace guard
