// What the fuzz targets of the database protocol's framing share: the input
// is a byte that picks how the code under test is driven, then the stream of
// bytes that the other end of a connection sends, which a socket pair
// carries.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "fuzz/private_directory.h"

namespace guard::fuzz {

inline constexpr size_t kFrameLengthSize = 4;
// A socket pair takes this much without a reader.
inline constexpr size_t kMaxStream = 32 * 1024;

struct FramingInput {
  uint8_t choice = 0;
  Bytes stream;
};

// Splits the input (false when it is empty), with the process's log in its
// private data directory, emptied for each input.
inline bool TakeFramingInput(const uint8_t* data, size_t size, FramingInput& input) {
  static const bool ready = (UsePrivateDataDirectory(), true);
  (void)ready;
  EmptyLog();
  if (size == 0) return false;
  input.choice = data[0];
  input.stream = Bytes(data + 1, std::min(size - 1, kMaxStream));
  return true;
}

inline void SendAll(int fd, Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

}  // namespace guard::fuzz
