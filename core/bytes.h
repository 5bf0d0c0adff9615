// Bounds-checked reading and writing of wire records.
//
// Every record that crosses a file, socket, message or process boundary is
// read and written field by field through these two classes. A reader is a
// span that shrinks as it is read; every read can fail and leaves the reader
// untouched when it does. Numbers on the wire are big-endian. The reads and
// writes of single fields are defined here, to be inlined: every message's
// trailer is written and read field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace guard {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Big-endian loads and stores on raw memory whose bounds the caller checked.
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(Bytes data) : rest_(data) {}
  ByteReader(const void* data, size_t size) : rest_(static_cast<const uint8_t*>(data), size) {}

  size_t remaining() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  Bytes rest() const { return rest_; }

  bool ReadU8(uint8_t& out) {
    if (rest_.empty()) return false;
    out = rest_[0];
    rest_ = rest_.subspan(1);
    return true;
  }
  bool ReadU16(uint16_t& out) {
    if (rest_.size() < 2) return false;
    out = LoadBe16(rest_.data());
    rest_ = rest_.subspan(2);
    return true;
  }
  bool ReadU32(uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = LoadBe32(rest_.data());
    rest_ = rest_.subspan(4);
    return true;
  }
  bool ReadI16(int16_t& out) {
    uint16_t v;
    if (!ReadU16(v)) return false;
    out = static_cast<int16_t>(v);
    return true;
  }
  bool ReadI32(int32_t& out) {
    uint32_t v;
    if (!ReadU32(v)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  // Copies exactly out.size() bytes.
  bool ReadBytes(MutableBytes out) {
    if (rest_.size() < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), rest_.data(), out.size());
    rest_ = rest_.subspan(out.size());
    return true;
  }
  bool ReadBytes(void* out, size_t size) { return ReadBytes(MutableBytes(static_cast<uint8_t*>(out), size)); }
  // Hands out a view of the next `size` bytes without copying.
  bool ReadView(size_t size, Bytes& out) {
    if (rest_.size() < size) return false;
    out = rest_.first(size);
    rest_ = rest_.subspan(size);
    return true;
  }
  // Splits off the next `size` bytes as a reader of their own.
  bool ReadSub(size_t size, ByteReader& out);
  bool Skip(size_t size);

 private:
  Bytes rest_;
};

class ByteWriter {
 public:
  explicit ByteWriter(MutableBytes out) : out_(out) {}
  ByteWriter(void* out, size_t size) : out_(static_cast<uint8_t*>(out), size) {}

  size_t written() const { return used_; }
  size_t remaining() const { return out_.size() - used_; }

  bool WriteU8(uint8_t v) {
    uint8_t* p = Claim(1);
    if (!p) return false;
    *p = v;
    return true;
  }
  bool WriteU16(uint16_t v) {
    uint8_t* p = Claim(2);
    if (!p) return false;
    StoreBe16(p, v);
    return true;
  }
  bool WriteU32(uint32_t v) {
    uint8_t* p = Claim(4);
    if (!p) return false;
    StoreBe32(p, v);
    return true;
  }
  bool WriteI16(int16_t v) { return WriteU16(static_cast<uint16_t>(v)); }
  bool WriteI32(int32_t v) { return WriteU32(static_cast<uint32_t>(v)); }
  bool WriteBytes(Bytes data) {
    uint8_t* p = Claim(data.size());
    if (!p) return false;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    return true;
  }
  bool WriteBytes(const void* data, size_t size) { return WriteBytes(Bytes(static_cast<const uint8_t*>(data), size)); }
  // Writes `text` into a fixed field of `width` bytes, padded with zero bytes.
  // Fails when the text does not fit.
  bool WriteFixed(std::string_view text, size_t width);
  bool WriteZeros(size_t size);

 private:
  uint8_t* Claim(size_t size) {
    if (remaining() < size) return nullptr;
    uint8_t* p = out_.data() + used_;
    used_ += size;
    return p;
  }

  MutableBytes out_;
  size_t used_ = 0;
};

}  // namespace guard
