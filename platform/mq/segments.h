// Transmission segments of a client channel: a 10-byte header ("TSH ", the
// segment length big-endian, flags, the segment type at byte 9: the call,
// platform/mq/client_protocol.h) and a part of one request or reply. Long
// payloads travel in several segments.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace guard::mq {

inline constexpr size_t kSegmentHeader = 10;

enum SegmentFlags : uint8_t {
  kSegFirst = 0x01,
  kSegLast = 0x02,
};

// Cuts a payload into segments with at most `room` payload bytes each (at
// least one segment, also for an empty payload).
std::vector<std::vector<uint8_t>> MakeSegments(uint8_t type, Bytes payload, size_t room);

// Gathers the segments of one request or reply.
class SegmentAssembler {
 public:
  explicit SegmentAssembler(size_t limit) : limit_(limit) {}
  // False on a malformed or out-of-order segment, or when the payload grows
  // past the limit.
  bool Add(Bytes segment);
  bool complete() const { return complete_; }
  uint8_t type() const { return type_; }
  const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  size_t limit_;
  bool started_ = false;
  bool complete_ = false;
  uint8_t type_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace guard::mq
