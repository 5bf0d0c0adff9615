// The request record's fixed text fields as terminated strings: an
// application may fill a field to its last byte. The copies are wiped when
// they go, for the fields hold the user's password.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/wiped.h"

namespace guard::putget {

template <size_t N>
class FieldText {
 public:
  explicit FieldText(const char (&field)[N]) { std::memcpy(*text_, field, strnlen(field, N)); }
  const char* c_str() const { return *text_; }

 private:
  Wiped<char[N + 1]> text_;
};

}  // namespace guard::putget
