#include "core/byteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <typename T>
struct Case {
  T value;
  std::array<uint8_t, sizeof(T)> wire;
};

// Converts each value to its wire image and back in place. The field sits at
// an odd offset between guard bytes, as it does inside packed records.
template <typename T>
void CheckRoundTrips(const std::vector<Case<T>>& cases, void (*to_wire)(void*), void (*to_host)(void*)) {
  for (const Case<T>& c : cases) {
    uint8_t record[sizeof(T) + 2] = {};
    std::memcpy(record + 1, &c.value, sizeof(T));
    to_wire(record + 1);
    EXPECT_EQ(0, std::memcmp(record + 1, c.wire.data(), sizeof(T))) << c.value;
    to_host(record + 1);
    T back;
    std::memcpy(&back, record + 1, sizeof(T));
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[sizeof(T) + 1], 0);
  }
}

TEST(ByteOrder, LongsGoToBigEndianAndBack) {
  CheckRoundTrips<int32_t>({{-1, {0xFF, 0xFF, 0xFF, 0xFF}},
                            {258, {0x00, 0x00, 0x01, 0x02}},
                            {0x12345678, {0x12, 0x34, 0x56, 0x78}},
                            {INT32_MIN, {0x80, 0x00, 0x00, 0x00}},
                            {0, {0, 0, 0, 0}}},
                           LongToString, StringToLong);
}

TEST(ByteOrder, ShortsGoToBigEndianAndBack) {
  CheckRoundTrips<int16_t>({{258, {0x01, 0x02}}, {-1, {0xFF, 0xFF}}, {-2, {0xFF, 0xFE}}, {INT16_MIN, {0x80, 0x00}}},
                           ShortToString, StringToShort);
}

}  // namespace
