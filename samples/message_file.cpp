#include "samples/message_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/log.h"

namespace guard::samples {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A nonzero status for a failure that left errno unset.
int ErrorNumber() { return errno != 0 ? errno : -1; }

// Flushes the written records to the disk and closes the file.
int Finish(File file) {
  int rc = 0;
  if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) rc = ErrorNumber();
  if (std::fclose(file.release()) != 0 && rc == 0) rc = ErrorNumber();
  return rc;
}

}  // namespace

int ReadData(const char* fileName, std::vector<unsigned char>& data) {
  data.clear();
  errno = 0;
  File file(std::fopen(fileName, "rb"));
  struct stat info {};
  if (file && fstat(fileno(file.get()), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Only a regular file holds a message; a directory would read as endless.
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    file.reset();
  }
  if (!file) {
    const int err = ErrorNumber();
    LogFormat("\nError opening %s (errno=%d) for reading", fileName, err);
    return err;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    const int err = ErrorNumber();
    LogFormat("\nError %d returned by fseek(%s)", err, fileName);
    return err;
  }
  const long length = std::ftell(file.get());
  if (length <= 0) {
    const int err = ErrorNumber();
    LogFormat("\nError %d returned by ftell(%s)", errno, fileName);
    return err;
  }
  std::rewind(file.get());
  try {
    data.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    LogFormat("\nNot enough memory (%ld bytes)", length);
    return 5;
  }
  const size_t got = std::fread(data.data(), 1, data.size(), file.get());
  if (got != data.size()) {
    const int err = ErrorNumber();
    LogFormat("\nError <%d> reading %ld bytes from %s (only %ld read)", err, length, fileName,
              static_cast<long>(got));
    data.clear();
    return err;
  }
  return 0;
}

int SaveData(int number, const char* fileName, const void* message, long length, bool first) {
  LogFormat("\nSaving message %d into %s", number, fileName);
  errno = 0;
  const int fd = open(fileName, O_WRONLY | O_CREAT | (first ? O_TRUNC : O_APPEND), 0660);
  File file(fd >= 0 ? fdopen(fd, first ? "wb" : "ab") : nullptr);
  if (!file) {
    const int err = ErrorNumber();
    if (fd >= 0) close(fd);
    LogFormat("\nError opening %s (errno=%d) for writing", fileName, err);
    return err;
  }
  const std::string start = "\r\nMessage #" + std::to_string(number) + " start\r\n";
  const std::string end = "\r\nMessage #" + std::to_string(number) + " end";
  std::fwrite(start.data(), 1, start.size(), file.get());
  const size_t written = std::fwrite(message, 1, static_cast<size_t>(length), file.get());
  if (written != static_cast<size_t>(length)) {
    const int err = ErrorNumber();
    LogFormat("\nError <%d> writing %ld bytes into <%s> (only %ld written)", err, length, fileName,
              static_cast<long>(written));
    return err;
  }
  std::fwrite(end.data(), 1, end.size(), file.get());
  const int rc = Finish(std::move(file));
  if (rc != 0) {
    LogFormat("\nError <%d> writing %ld bytes into <%s> (only %ld written)", rc, length, fileName,
              0L);
  }
  return rc;
}

}  // namespace guard::samples
