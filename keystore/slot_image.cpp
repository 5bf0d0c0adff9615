#include "keystore/slot_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/status.h"
#include "core/wipe.h"
#include "keystore/file_io.h"
#include "keystore/records.h"

namespace guard {
namespace {

// The image grows in steps of this many bytes at least, so that records
// added one by one seldom move it.
constexpr size_t kGrowthStep = size_t{64} << 10;

}  // namespace

// Anonymous pages grow in place or move by their page tables, never by a
// copy of the records, and start as zeros.
int SlotImage::Reserve(size_t bytes) {
  if (bytes <= capacity_) return kOk;
  const size_t capacity = (bytes + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  void* moved = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return LastSystemError();
  data_ = static_cast<uint8_t*>(moved);
  capacity_ = capacity;
  return kOk;
}

int SlotImage::Load(int fd, int32_t count, size_t slotSize) {
  Clear();
  slotSize_ = slotSize;
  const size_t bytes = static_cast<size_t>(std::max(count, 0)) * slotSize;
  if (int status = Reserve(bytes); status != kOk) return status;
  if (int status = ReadFullyAt(fd, MutableBytes(data_, bytes), kHeaderSize); status != kOk) {
    Clear();
    return status;
  }
  size_ = bytes;
  return kOk;
}

Bytes SlotImage::Slot(int32_t slot) const {
  const size_t at = static_cast<size_t>(slot) * slotSize_;
  if (slot < 0 || at + slotSize_ > size_) return {};
  return Bytes(data_ + at, slotSize_);
}

int SlotImage::Write(uint64_t offset, Bytes data) {
  const uint64_t end = offset + data.size();
  if (end <= kHeaderSize) return kOk;
  const uint64_t from = std::max<uint64_t>(offset, kHeaderSize);
  const size_t at = static_cast<size_t>(from - kHeaderSize);
  const size_t length = static_cast<size_t>(end - from);
  if (int status = Reserve(at + length); status != kOk) return status;
  std::memcpy(data_ + at, data.data() + (from - offset), length);
  size_ = std::max(size_, at + length);
  return kOk;
}

void SlotImage::Clear() {
  if (data_ == nullptr) return;
  SecureWipe(data_, size_);
  munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace guard
