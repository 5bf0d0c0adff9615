// The round-trip check of the record targets: whatever a reader accepts, its
// writer must write back to bytes that the reader accepts again, and writing
// that second record must give the same bytes.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/bytes.h"

namespace guard::fuzz {

template <typename Record, typename Read, typename Write>
void CheckRoundTrip(Bytes input, Read read, Write write) {
  auto first = std::make_unique<Record>();
  auto again = std::make_unique<Record>();
  ByteReader in(input);
  if (!read(in, *first)) return;
  std::vector<uint8_t> written(input.size() - in.remaining());
  std::vector<uint8_t> rewritten(written.size());
  ByteWriter out(written);
  ByteReader back(written);
  ByteWriter out2(rewritten);
  if (!write(out, *first) || out.written() != written.size() || !read(back, *again) || !back.empty() ||
      !write(out2, *again) || written != rewritten) {
    std::abort();
  }
}

}  // namespace guard::fuzz
