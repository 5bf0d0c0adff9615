// A reserved range: what it holds keeps its address while it grows within
// the reservation, and moves whole, nothing lost, when it grows past it.
#include "keystore/reserved_range.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace guard {
namespace {

struct Release {
  void operator()(void* range) const { ReleaseReservedRange(range); }
};
using Range = std::unique_ptr<void, Release>;

// Fills `bytes` bytes from `from` with a pattern that names each byte's place.
void Fill(void* range, size_t from, size_t bytes) {
  auto* at = static_cast<uint8_t*>(ReservedContents(range));
  for (size_t i = from; i < from + bytes; ++i) at[i] = static_cast<uint8_t>(i * 7 + i / 251);
}

// How many of the first `bytes` bytes no longer hold their pattern.
size_t Changed(void* range, size_t bytes) {
  const auto* at = static_cast<const uint8_t*>(ReservedContents(range));
  size_t changed = 0;
  for (size_t i = 0; i < bytes; ++i) changed += at[i] != static_cast<uint8_t>(i * 7 + i / 251);
  return changed;
}

TEST(ReservedRange, GrowsInPlaceWithinTheReservationAndMovesWholePastIt) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t reservation = 4 * page;
  Range range(GrowReservedRange(nullptr, 100, reservation));
  ASSERT_NE(range, nullptr);
  EXPECT_GE(UsableBytes(range.get()), 100u);
  Fill(range.get(), 0, 100);

  // Within the reservation: the same address, the contents kept.
  const size_t within = 3 * page;
  void* grown = GrowReservedRange(range.get(), within, reservation);
  ASSERT_EQ(grown, range.get());
  EXPECT_GE(UsableBytes(range.get()), within);
  Fill(range.get(), 100, within - 100);

  // Past it: a new range holding all of it, room to spare.
  const size_t past = 10 * page;
  void* moved = GrowReservedRange(range.get(), past, reservation);
  ASSERT_NE(moved, nullptr);
  (void)range.release();
  range.reset(moved);
  EXPECT_GE(UsableBytes(moved), past);
  EXPECT_EQ(Changed(moved, within), 0u);
  Fill(moved, within, past - within);
  EXPECT_EQ(GrowReservedRange(moved, 2 * past, reservation), moved);
  EXPECT_EQ(Changed(moved, past), 0u);
}

TEST(ReservedRange, ARangeTooLargeToReserveIsRefusedAndTheOldOneKept) {
  Range range(GrowReservedRange(nullptr, 100, 4096));
  ASSERT_NE(range, nullptr);
  Fill(range.get(), 0, 100);
  EXPECT_EQ(GrowReservedRange(range.get(), SIZE_MAX / 2, 4096), nullptr);
  EXPECT_EQ(Changed(range.get(), 100), 0u);
  EXPECT_EQ(GrowReservedRange(nullptr, SIZE_MAX - 10), nullptr);
}

// A reservation the address space cannot hold (as under a limit on it)
// still gives a range for what is asked, which then grows by moving.
TEST(ReservedRange, AReservationRefusedStillGivesTheRoomAskedFor) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Range range(GrowReservedRange(nullptr, 100, SIZE_MAX / 2));
  ASSERT_NE(range, nullptr);
  EXPECT_GE(UsableBytes(range.get()), 100u);
  Fill(range.get(), 0, 100);
  void* grown = GrowReservedRange(range.get(), 3 * page, SIZE_MAX / 2);
  ASSERT_NE(grown, nullptr);
  (void)range.release();
  range.reset(grown);
  EXPECT_GE(UsableBytes(grown), 3 * page);
  EXPECT_EQ(Changed(grown, 100), 0u);
}

}  // namespace
}  // namespace guard
