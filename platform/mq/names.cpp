#include "platform/mq/names.h"

#include <algorithm>
#include <cstring>

namespace guard::mq {

std::string FieldText(const char* field, size_t width) {
  size_t len = 0;
  while (len < width && field[len] != '\0') ++len;
  while (len > 0 && field[len - 1] == ' ') --len;
  return std::string(field, len);
}

void SetField(char* field, size_t width, std::string_view text) {
  size_t n = std::min(width, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, ' ', width - n);
}

bool IsValidName(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/' || c == '_' || c == '%';
  });
}

}  // namespace guard::mq
