// Expected wire bytes, assembled by hand from the published offset tables:
// a zeroed buffer into which each field is poked at its documented offset.
// Nothing here calls the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace guard::testing {

class Golden {
 public:
  explicit Golden(size_t size) : bytes_(size, 0) {}

  Golden& Be32(size_t offset, uint32_t value);
  Golden& Be16(size_t offset, uint16_t value);
  Golden& Byte(size_t offset, uint8_t value);
  Golden& Text(size_t offset, std::string_view text);
  Golden& Copy(size_t offset, std::span<const uint8_t> data);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes 0, 1, 2, ... (mod 251) offset by `seed`: recognisable filler.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

// Concatenation.
std::vector<uint8_t> Join(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace guard::testing
