// Buffers for keys, passwords and decrypted data: zero-filled when made and
// wiped before their memory is released.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace guard::crypto {

inline void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

class SecureBuffer {
 public:
  explicit SecureBuffer(size_t size = 0) : bytes_(size, 0) {}
  ~SecureBuffer() { Wipe(bytes_); }
  SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      Wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A buffer of a fixed size for a key or a small opened record on the stack:
// zero-filled when made and wiped when it goes, without a trip to the heap.
template <size_t N>
class SecureArray {
 public:
  SecureArray() = default;
  ~SecureArray() { Wipe(bytes_); }
  SecureArray(const SecureArray&) = delete;
  SecureArray& operator=(const SecureArray&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t> span() { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace guard::crypto
