#include "core/bytes.h"

namespace guard {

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
