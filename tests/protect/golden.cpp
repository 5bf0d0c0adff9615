#include "tests/protect/golden.h"

#include <stdexcept>

namespace guard::testing {

Golden& Golden::Be32(size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) Byte(offset + i, static_cast<uint8_t>(value >> (24 - 8 * i)));
  return *this;
}

Golden& Golden::Be16(size_t offset, uint16_t value) {
  Byte(offset, static_cast<uint8_t>(value >> 8));
  return Byte(offset + 1, static_cast<uint8_t>(value));
}

Golden& Golden::Byte(size_t offset, uint8_t value) {
  bytes_.at(offset) = value;
  return *this;
}

Golden& Golden::Text(size_t offset, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) Byte(offset + i, static_cast<uint8_t>(text[i]));
  return *this;
}

Golden& Golden::Copy(size_t offset, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) Byte(offset + i, data[i]);
  return *this;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i + seed) % 251);
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace guard::testing
