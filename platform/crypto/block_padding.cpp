#include "platform/crypto/block_padding.h"

namespace guard::crypto {

bool UnpaddedLength(std::span<const uint8_t> plain, size_t block, size_t& length) {
  if (block == 0 || plain.size() < block) return false;
  const std::span<const uint8_t> last = plain.last(block);
  const size_t count = last[block - 1];
  unsigned bad = static_cast<unsigned>(count == 0) | static_cast<unsigned>(count > block);
  for (size_t fromEnd = 0; fromEnd < block; ++fromEnd) {
    const auto inPadding = static_cast<unsigned>(fromEnd < count);
    bad |= inPadding & static_cast<unsigned>(last[block - 1 - fromEnd] != count);
  }
  if (bad != 0) return false;
  length = plain.size() - count;
  return true;
}

}  // namespace guard::crypto
