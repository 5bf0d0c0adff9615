// Fixed-width MQ name and text fields: blank-padded, or ended early by a NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mq/visibility.h"

namespace guard::mq {

// The text of a fixed field: up to `width` characters, stopping at a NUL,
// trailing blanks removed.
PLR_MQ_API std::string FieldText(const char* field, size_t width);

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// Writes `text` into a fixed field, blank-padded and cut at `width`.
PLR_MQ_API void SetField(char* field, size_t width, std::string_view text);

template <size_t N>
void SetField(char (&field)[N], std::string_view text) {
  SetField(field, N, text);
}

// An object name this queue manager accepts: 1 to `max` characters from
// A-Z a-z 0-9 . / _ %, and neither "." nor "..".
PLR_MQ_API bool IsValidName(std::string_view name, size_t max = 48);

}  // namespace guard::mq
