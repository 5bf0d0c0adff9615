// The request record's fixed text fields as terminated strings: an
// application may fill a field to its last byte.
#pragma once

#include <cstring>
#include <string>

namespace guard::putget {

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace guard::putget
