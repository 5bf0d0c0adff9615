#include "keystore/reserved_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace guard {
namespace {

// The start of every range: its size and how much of it is usable, the
// contents following.
struct alignas(64) RangeHeader {
  size_t reserved;
  size_t usable;
};

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t PagesFor(size_t bytes) {
  const size_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

RangeHeader* HeaderOf(void* range) { return static_cast<RangeHeader*>(range); }

// Reserves `total` bytes, none of them usable yet but the header's.
void* Reserve(size_t total) {
  void* range = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  if (mprotect(range, PagesFor(sizeof(RangeHeader)), PROT_READ | PROT_WRITE) != 0) {
    munmap(range, total);
    return nullptr;
  }
  *HeaderOf(range) = {total, PagesFor(sizeof(RangeHeader)) - sizeof(RangeHeader)};
  return range;
}

// Makes the contents usable up to `bytes` within the reservation.
bool MakeUsable(void* range, size_t bytes) {
  RangeHeader* header = HeaderOf(range);
  if (bytes <= header->usable) return true;
  const size_t from = PagesFor(sizeof(RangeHeader) + header->usable);
  const size_t to = PagesFor(sizeof(RangeHeader) + bytes);
  if (mprotect(static_cast<char*>(range) + from, to - from, PROT_READ | PROT_WRITE) != 0) return false;
  header->usable = to - sizeof(RangeHeader);
  return true;
}

// A new, larger range holding what `range` holds, which is released.
void* MoveToLarger(void* range, size_t bytes) {
  if (bytes > (std::numeric_limits<size_t>::max() - sizeof(RangeHeader)) / 4) return nullptr;
  void* larger = Reserve(PagesFor(sizeof(RangeHeader) + 4 * bytes));
  if (larger == nullptr) return nullptr;
  const size_t held = HeaderOf(range)->usable;
  if (!MakeUsable(larger, bytes)) {
    ReleaseReservedRange(larger);
    return nullptr;
  }
  std::memcpy(ReservedContents(larger), ReservedContents(range), held);
  ReleaseReservedRange(range);
  return larger;
}

}  // namespace

void* GrowReservedRange(void* range, size_t bytes, size_t reservation) {
  const bool fresh = range == nullptr;
  if (fresh) {
    if (bytes > std::numeric_limits<size_t>::max() - PageSize() - sizeof(RangeHeader)) return nullptr;
    const size_t needed = PagesFor(sizeof(RangeHeader) + bytes);
    range = Reserve(std::max(PagesFor(reservation), needed));
    // A process whose address space is limited may refuse the reservation
    // and still have room for what is asked: the range then grows by moving.
    if (range == nullptr) range = Reserve(needed);
    if (range == nullptr) return nullptr;
  }
  if (bytes > HeaderOf(range)->reserved - sizeof(RangeHeader)) return MoveToLarger(range, bytes);
  if (MakeUsable(range, bytes)) return range;
  if (fresh) ReleaseReservedRange(range);
  return nullptr;
}

void* ReservedContents(void* range) { return HeaderOf(range) + 1; }

size_t UsableBytes(const void* range) {
  return range == nullptr ? 0 : static_cast<const RangeHeader*>(range)->usable;
}

void ReleaseReservedRange(void* range) {
  if (range != nullptr) munmap(range, HeaderOf(range)->reserved);
}

}  // namespace guard
