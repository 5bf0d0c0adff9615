// A file descriptor that closes with its owner.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "core/status.h"

namespace guard {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now: 0, or 1280 + errno when the close failed (a write that did
  // not reach the file shows there).
  int Close() {
    const int rc = fd_ < 0 || close(fd_) == 0 ? kOk : LastSystemError();
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace guard
