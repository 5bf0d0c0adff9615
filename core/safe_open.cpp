#include "core/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"

namespace guard {
namespace {

constexpr const char* kNotRegular = "not a regular file";

// Closes `fd` and fails with `err`; `why` names a refused file, if it was one.
int Fail(int fd, int err, const char* why, const char*& refusal) {
  close(fd);
  refusal = why;
  errno = err;
  return -1;
}

int OpenChecked(const char* path, int flags, mode_t mode, bool ownedOnly, const char*& refusal) {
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
  if (ownedOnly && info.st_uid != geteuid() && info.st_uid != 0) {
    return Fail(fd, EPERM, "owned by another user", refusal);
  }
  if ((flags & O_CREAT) != 0 && info.st_uid == geteuid()) TakeDirectoryGroup(path, fd);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Fail(fd, errno, nullptr, refusal);
  return fd;
}

}  // namespace

int OpenRegularFile(const char* path, int flags, mode_t mode, const char*& refusal) {
  return OpenChecked(path, flags, mode, false, refusal);
}

int OpenOwnedFile(const char* path, int flags, mode_t mode, const char*& refusal) {
  return OpenChecked(path, flags, mode, true, refusal);
}

const char* OpenFailureText(const char* refusal, int err, char* buffer, size_t size) {
  return refusal != nullptr ? refusal : SystemText(err, buffer, size);
}

}  // namespace guard
