// Appending one library's version text behind the texts already in a buffer.
#pragma once

#include <algorithm>
#include <cstring>

namespace guard::api {

// Each library's text is cut to this many characters.
inline constexpr int kVersionField = 20;

// With room for a blank, the field and a terminator behind the text already
// in `vBuf`, appends a blank and at most kVersionField characters of `text`.
inline void AppendVersionField(char* vBuf, int bLen, const char* text) {
  const int used = static_cast<int>(strnlen(vBuf, static_cast<size_t>(bLen)));
  if (bLen - (kVersionField + 1) - used <= 0) return;
  vBuf[used] = ' ';
  std::memcpy(vBuf + used + 1, text, std::min(std::strlen(text), static_cast<size_t>(kVersionField)));
}

}  // namespace guard::api
