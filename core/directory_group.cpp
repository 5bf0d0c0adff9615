/*
 * Finds the folder part of a path and hands that folder's group to a file in it, silently doing
 * nothing where a check or call fails.
 */
#include "core/directory_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace guard {

std::string DirectoryOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

void TakeDirectoryGroup(const char* path, int fd) {
  struct stat directory;
  struct stat file;
  if (stat(DirectoryOf(path).c_str(), &directory) != 0 || (directory.st_mode & S_IWGRP) == 0) return;
  const int got = fd >= 0 ? fstat(fd, &file) : lstat(path, &file);
  // Skips a file that already has the group or belongs to a user other than the effective one.
  if (got != 0 || file.st_gid == directory.st_gid || file.st_uid != geteuid()) return;
  const int changed = fd >= 0 ? fchown(fd, static_cast<uid_t>(-1), directory.st_gid)
                              : lchown(path, static_cast<uid_t>(-1), directory.st_gid);
  (void)changed;  // not a member of that group: the file stays the creator's
}

}  // namespace guard
