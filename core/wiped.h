// A value that is overwritten with zeros when it goes out of scope: for
// records, keys and passwords that must not linger in released memory.
#pragma once

#include <type_traits>

#include "core/wipe.h"

namespace guard {

template <typename T>
class Wiped {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Wiped() : value_{} {}
  ~Wiped() { Wipe(); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  T* get() { return &value_; }
  void Wipe() { guard::SecureWipe(&value_, sizeof value_); }

 private:
  T value_;
};

}  // namespace guard
