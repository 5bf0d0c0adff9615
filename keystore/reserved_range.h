// An address range reserved once and made usable from its start as what it
// holds grows, so that the contents keep their addresses (and their pages,
// once touched, stay mapped) for as long as they fit. The record cache keeps
// its entries in one: growing a heap block moves it, and on this kind of
// machine every page of a moved block faults again when it is next read.
// Private anonymous memory: a forked child gets its own copy, as with the
// heap.
#pragma once

#include <cstddef>

namespace guard {

// How many bytes a new range reserves unless the caller asks for more.
inline constexpr size_t kDefaultReservation = size_t{1} << 32;

// Makes the first `bytes` of `range` (nullptr for none yet) usable, keeping
// what it holds. In place while `bytes` fits the reservation; beyond it, in a
// new range of four times `bytes` with the contents copied and the old range
// released. A new range reserves at least `reservation` bytes, or only
// `bytes` when that much address space cannot be had. nullptr, with `range`
// left as it was, when the memory cannot be had.
void* GrowReservedRange(void* range, size_t bytes, size_t reservation = kDefaultReservation);

// Where the contents of `range` begin (aligned for any type).
void* ReservedContents(void* range);

// How many bytes of `range` are usable now; 0 for nullptr.
size_t UsableBytes(const void* range);

// Returns the range to the system (nullptr does nothing); what it held is
// gone with its pages.
void ReleaseReservedRange(void* range);

}  // namespace guard
