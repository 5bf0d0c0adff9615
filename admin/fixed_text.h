// A text value of bounded length that is wiped when it is cleared or
// destroyed. The administration program keeps every value it takes from its
// command line or its prompts in one of these: IDs, names and passwords alike.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/wipe.h"

namespace guard::admin {

template <size_t Limit>
class FixedText {
 public:
  static constexpr size_t kLimit = Limit;

  FixedText() = default;
  // Copies wipe themselves as well.
  FixedText(const FixedText& other) { Assign(other.view()); }
  FixedText& operator=(const FixedText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ~FixedText() { Clear(); }

  // Keeps at most Limit characters of `text`, up to its first zero byte.
  void Assign(std::string_view text) {
    Clear();
    text = text.substr(0, text.find('\0'));
    size_t n = text.size() < Limit ? text.size() : Limit;
    text.copy(buf_.data(), n);
    size_ = n;
  }
  void Clear() {
    guard::SecureWipe(buf_.data(), buf_.size());
    size_ = 0;
  }

  std::string_view view() const { return {buf_.data(), size_}; }
  const char* c_str() const { return buf_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<char, Limit + 1> buf_{};
  size_t size_ = 0;
};

}  // namespace guard::admin
