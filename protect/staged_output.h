// Where a protected message (or an opened one) is built: straight in the
// caller's buffer when it can hold the largest result the operation may
// produce, else in a buffer of our own, copied out when the finished result
// fits. Either way the length a caller is told with 1030 is the length the
// result really needs. Our own buffer is wiped when it goes, and a failed
// operation wipes what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "platform/crypto/secure_buffer.h"

namespace guard {

class StagedOutput {
 public:
  StagedOutput(unsigned char* out, long capacity, size_t bound)
      : out_(out), capacity_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {
    if (capacity_ < bound) own_.resize(bound);
  }
  ~StagedOutput() { crypto::Wipe(own_); }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  unsigned char* data() { return own_.empty() ? out_ : own_.data(); }
  long size() const { return static_cast<long>(own_.empty() ? capacity_ : own_.size()); }

  // Wipes what a failed operation left; returns `status`.
  int Fail(int status) {
    if (data()) crypto::Wipe({data(), static_cast<size_t>(size())});
    return status;
  }

  // Hands the finished message of `length` bytes to the caller: 0, or 1030
  // when it does not fit. `*outLen` receives the length in both cases.
  int Deliver(long length, long* outLen) {
    *outLen = length;
    if (own_.empty()) return kOk;
    if (static_cast<size_t>(length) > capacity_) return Fail(kOutputTooShort);
    std::memcpy(out_, own_.data(), static_cast<size_t>(length));
    return kOk;
  }

 private:
  unsigned char* out_;
  size_t capacity_;
  std::vector<unsigned char> own_;
};

}  // namespace guard
