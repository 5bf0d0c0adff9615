#include "core/bytes.h"

namespace guard {

bool ByteReader::ReadU8(uint8_t& out) {
  if (rest_.empty()) return false;
  out = rest_[0];
  rest_ = rest_.subspan(1);
  return true;
}

bool ByteReader::ReadU16(uint16_t& out) {
  if (rest_.size() < 2) return false;
  out = LoadBe16(rest_.data());
  rest_ = rest_.subspan(2);
  return true;
}

bool ByteReader::ReadU32(uint32_t& out) {
  if (rest_.size() < 4) return false;
  out = LoadBe32(rest_.data());
  rest_ = rest_.subspan(4);
  return true;
}

bool ByteReader::ReadI16(int16_t& out) {
  uint16_t v;
  if (!ReadU16(v)) return false;
  out = static_cast<int16_t>(v);
  return true;
}

bool ByteReader::ReadI32(int32_t& out) {
  uint32_t v;
  if (!ReadU32(v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool ByteReader::ReadBytes(MutableBytes out) {
  if (rest_.size() < out.size()) return false;
  if (!out.empty()) std::memcpy(out.data(), rest_.data(), out.size());
  rest_ = rest_.subspan(out.size());
  return true;
}

bool ByteReader::ReadView(size_t size, Bytes& out) {
  if (rest_.size() < size) return false;
  out = rest_.first(size);
  rest_ = rest_.subspan(size);
  return true;
}

bool ByteReader::ReadSub(size_t size, ByteReader& out) {
  Bytes view;
  if (!ReadView(size, view)) return false;
  out = ByteReader(view);
  return true;
}

bool ByteReader::Skip(size_t size) {
  Bytes ignored;
  return ReadView(size, ignored);
}

uint8_t* ByteWriter::Claim(size_t size) {
  if (remaining() < size) return nullptr;
  uint8_t* p = out_.data() + used_;
  used_ += size;
  return p;
}

bool ByteWriter::WriteU8(uint8_t v) {
  uint8_t* p = Claim(1);
  if (!p) return false;
  *p = v;
  return true;
}

bool ByteWriter::WriteU16(uint16_t v) {
  uint8_t* p = Claim(2);
  if (!p) return false;
  StoreBe16(p, v);
  return true;
}

bool ByteWriter::WriteU32(uint32_t v) {
  uint8_t* p = Claim(4);
  if (!p) return false;
  StoreBe32(p, v);
  return true;
}

bool ByteWriter::WriteBytes(Bytes data) {
  uint8_t* p = Claim(data.size());
  if (!p) return false;
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return true;
}

bool ByteWriter::WriteFixed(std::string_view text, size_t width) {
  if (text.size() > width || remaining() < width) return false;
  uint8_t* p = Claim(width);
  std::memset(p, 0, width);
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return true;
}

bool ByteWriter::WriteZeros(size_t size) {
  uint8_t* p = Claim(size);
  if (!p) return false;
  std::memset(p, 0, size);
  return true;
}

}  // namespace guard
