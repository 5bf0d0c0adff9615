// The padding of a block cipher's last block (each pad byte holds the number
// of pad bytes, 1 to a whole block), checked after decryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace guard::crypto {

// Whether `plain` ends in padding for blocks of `block` bytes; when it does,
// `length` is what comes before it. Every byte of the last block is looked
// at whatever it holds, so that the time taken does not tell where the
// padding broke.
bool UnpaddedLength(std::span<const uint8_t> plain, size_t block, size_t& length);

}  // namespace guard::crypto
