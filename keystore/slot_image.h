// The slots of the open database file, held in memory so that look-ups and
// scans read no file. The file stays the truth: the image is filled from it
// when it is opened, and a write reaches the image only once the file has
// taken it.
//
// The image is anonymous memory, not a mapping of the file: a page of a
// mapping past the end of a file that something outside shrinks faults
// (SIGBUS) on access, and no check made before the access can rule that
// out; memory of our own cannot fault. It holds the same sealed records as
// the file, and is wiped when it is let go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace guard {

class SlotImage {
 public:
  SlotImage() = default;
  ~SlotImage() { Clear(); }
  SlotImage(const SlotImage&) = delete;
  SlotImage& operator=(const SlotImage&) = delete;

  // Reads `count` whole slots of `slotSize` bytes that follow the file's
  // header at `fd`.
  int Load(int fd, int32_t count, size_t slotSize);
  // The bytes of one slot; empty for a slot beyond the image.
  Bytes Slot(int32_t slot) const;
  // What a write of `data` at `offset` of the file changes in the slots:
  // the header is not part of the image, and a slot written past the end
  // lengthens it.
  int Write(uint64_t offset, Bytes data);
  // Wipes and releases the image.
  void Clear();

 private:
  int Reserve(size_t bytes);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;      // bytes of slots held
  size_t capacity_ = 0;  // bytes mapped
  size_t slotSize_ = 0;
};

}  // namespace guard
