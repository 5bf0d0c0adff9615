#include "core/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace guard {
namespace {

TEST(ByteReader, ReadsBigEndianFieldsInOrderAndShrinks) {
  const std::array<uint8_t, 11> wire{0x7F, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 'a', 'b'};
  ByteReader r(wire);
  uint8_t b;
  uint16_t s;
  int32_t l;
  int16_t neg;
  ASSERT_TRUE(r.ReadU8(b));
  ASSERT_TRUE(r.ReadU16(s));
  ASSERT_TRUE(r.ReadI32(l));
  ASSERT_TRUE(r.ReadI16(neg));
  EXPECT_EQ(b, 0x7F);
  EXPECT_EQ(s, 0x0102);
  EXPECT_EQ(l, -2);
  EXPECT_EQ(neg, -32768);
  EXPECT_EQ(r.remaining(), 2u);
  Bytes view;
  ASSERT_TRUE(r.ReadView(2, view));
  EXPECT_EQ(view[0], 'a');
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, FailedReadLeavesReaderUntouched) {
  const std::array<uint8_t, 3> wire{1, 2, 3};
  ByteReader r(wire);
  uint32_t v = 99;
  EXPECT_FALSE(r.ReadU32(v));
  EXPECT_EQ(v, 99u);
  EXPECT_EQ(r.remaining(), 3u);
  std::array<uint8_t, 4> out{};
  EXPECT_FALSE(r.ReadBytes(out));
  EXPECT_FALSE(r.Skip(4));
  ByteReader sub;
  EXPECT_FALSE(r.ReadSub(4, sub));
  ASSERT_TRUE(r.ReadSub(2, sub));
  EXPECT_EQ(sub.remaining(), 2u);
  EXPECT_EQ(r.remaining(), 1u);
  uint16_t s = 0;
  EXPECT_FALSE(sub.Skip(3));
  EXPECT_TRUE(sub.ReadU16(s));
  EXPECT_EQ(s, 0x0102);
}

TEST(ByteWriter, WritesBigEndianAndRefusesOverflow) {
  std::array<uint8_t, 10> buf{};
  ByteWriter w(buf);
  ASSERT_TRUE(w.WriteI32(258));
  ASSERT_TRUE(w.WriteU16(0xA0B0));
  ASSERT_TRUE(w.WriteFixed("ab", 3));
  EXPECT_FALSE(w.WriteU16(1));  // one byte left
  EXPECT_EQ(w.written(), 9u);
  EXPECT_FALSE(w.WriteFixed("abc", 2));
  ASSERT_TRUE(w.WriteU8(0xEE));
  EXPECT_FALSE(w.WriteZeros(1));
  const std::array<uint8_t, 10> expected{0, 0, 1, 2, 0xA0, 0xB0, 'a', 'b', 0, 0xEE};
  EXPECT_EQ(buf, expected);
}

TEST(ByteWriter, RoundTripsThroughReader) {
  std::vector<uint8_t> buf(8);
  ByteWriter w(buf);
  ASSERT_TRUE(w.WriteI32(-1));
  ASSERT_TRUE(w.WriteI16(-300));
  ASSERT_TRUE(w.WriteZeros(2));
  ByteReader r(buf);
  int32_t l;
  int16_t s;
  ASSERT_TRUE(r.ReadI32(l));
  ASSERT_TRUE(r.ReadI16(s));
  EXPECT_EQ(l, -1);
  EXPECT_EQ(s, -300);
  EXPECT_EQ(buf[0], 0xFF);
}

}  // namespace
}  // namespace guard
