/*
 * Moves whole buffers at explicit offsets and turns system call failures into status codes. Reads
 * and writes share one retry loop, which leaves the descriptor's own position alone. Writing does
 * not sync, so callers order the sync calls themselves.
 */
#include "keystore/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/safe_open.h"
#include "core/status.h"

namespace guard {

namespace {

// Repeats a positional transfer until `size` bytes moved; `step` moves bytes
// from `done` on and returns what pread/pwrite return.
template <typename Step>
int TransferFully(size_t size, Step step) {
  // A zero size returns kOk without any system call.
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError();
    // No progress without an error, as at end of file, would otherwise loop forever.
    if (n == 0) return SystemError(EIO);
    done += static_cast<size_t>(n);
  }
  return kOk;
}

}  // namespace

int OpenStoreFile(const std::string& path, int flags, mode_t mode) {
  const char* refusal = nullptr;
  const int fd = OpenSharedFile(path.c_str(), flags, mode, refusal);
  if (refusal != nullptr) {
    // Logging may change errno, which callers read after a -1.
    const int err = errno;
    LogFormat("\nRefusing <%s>: %s\n", path.c_str(), RefusalText(path.c_str(), refusal).c_str());
    errno = err;
  }
  return fd;
}

int ReadFullyAt(int fd, MutableBytes out, uint64_t offset) {
  return TransferFully(out.size(), [&](size_t done) {
    // If 60 of 100 bytes at offset 4096 arrive, the next call asks for 40 at 4156.
    return pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

int WriteFullyAt(int fd, Bytes data, uint64_t offset) {
  return TransferFully(data.size(), [&](size_t done) {
    return pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
}

int SyncFile(int fd) { return fsync(fd) == 0 ? kOk : LastSystemError(); }

int SyncData(int fd) { return fdatasync(fd) == 0 ? kOk : LastSystemError(); }

int SyncParentDirectory(const std::string& path) {
  // "/data/x" gives "/data/.", and a bare "x" gives ".", the working directory.
  std::string dir = SiblingPath(path, ".");
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastSystemError();
  int status = SyncFile(fd);
  close(fd);
  return status;
}

std::string SiblingPath(const std::string& path, std::string_view name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  // Keeping the slash makes "/x" yield "/name", not a relative path.
  return path.substr(0, slash + 1).append(name);
}

int64_t FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace guard
