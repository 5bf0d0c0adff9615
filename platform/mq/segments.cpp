#include "platform/mq/segments.h"

#include <algorithm>
#include <cstring>

namespace guard::mq {

std::vector<std::vector<uint8_t>> MakeSegments(uint8_t type, Bytes payload, size_t room) {
  std::vector<std::vector<uint8_t>> segments;
  size_t offset = 0;
  do {
    size_t part = std::min(room, payload.size() - offset);
    uint8_t flags = (offset == 0 ? kSegFirst : 0) | (offset + part == payload.size() ? kSegLast : 0);
    std::vector<uint8_t>& segment = segments.emplace_back(kSegmentHeader + part);
    ByteWriter w(segment);
    w.WriteBytes("TSH ", 4);
    w.WriteU32(static_cast<uint32_t>(segment.size()));
    w.WriteU8(flags);
    w.WriteU8(type);
    w.WriteBytes(payload.subspan(offset, part));
    offset += part;
  } while (offset < payload.size());
  return segments;
}

bool SegmentAssembler::Add(Bytes segment) {
  ByteReader r(segment);
  uint8_t id[4];
  uint32_t length = 0;
  uint8_t flags = 0, type = 0;
  if (complete_ || !r.ReadBytes(id, 4) || std::memcmp(id, "TSH ", 4) != 0 || !r.ReadU32(length) ||
      !r.ReadU8(flags) || !r.ReadU8(type) || length != segment.size()) {
    return false;
  }
  bool first = (flags & kSegFirst) != 0;
  if (first == started_ || (started_ && type != type_)) return false;
  if (payload_.size() + r.remaining() > limit_) return false;
  started_ = true;
  type_ = type;
  payload_.insert(payload_.end(), r.rest().begin(), r.rest().end());
  complete_ = (flags & kSegLast) != 0;
  return true;
}

}  // namespace guard::mq
