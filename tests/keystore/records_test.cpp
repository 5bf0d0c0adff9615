#include "keystore/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace guard {
namespace {

std::vector<uint8_t> Raw(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t offset, size_t size) {
  return {data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + size)};
}

TEST(Records, FreshHeaderIsTheTwelveGoldenBytes) {
  std::vector<uint8_t> out(kHeaderSize);
  ByteWriter w(out);
  ASSERT_TRUE(WriteHeader(w, HEADER{48, 2716, 0, 0}));
  EXPECT_EQ(out, Raw({0x00, 0x30, 0x0A, 0x9C, 0, 0, 0, 0, 0, 0, 0, 0}));
  HEADER back{};
  ByteReader r(out);
  ASSERT_TRUE(ReadHeader(r, back));
  EXPECT_EQ(back.recSize, 2716);
}

TEST(Records, SlotsLieAtFixedOffsetsInBothFormats) {
  EXPECT_EQ(SlotOffset(0, kStoredRecSize), 12u);
  EXPECT_EQ(SlotOffset(1, kStoredRecSize), 12u + 2780u);
  EXPECT_EQ(SlotOffset(3, kStoredRecSize2048), 12u + 3 * 2736u);
}

// Every field of the user record lands at its offset, big-endian.
TEST(Records, UserRecordFieldsAtTheirOffsets) {
  UREC u;
  std::memset(&u, 0, sizeof u);
  std::strcpy(u.user_id, "ALICE");
  std::strcpy(u.password, "secret");
  u.publ_klen = 0x0102;
  u.priv_klen = -2;
  u.publ_key[0] = 0xA1;
  u.publ_key[511] = 0xA2;
  u.priv_key[0] = 0xB1;
  u.priv_key[2047] = 0xB2;
  u.createDate = 0x11223344;
  u.expireDate = -1;
  u.chrSetID = 4;
  u.uType = 2;
  u.status1 = 3;
  u.pkiStatus = 1;
  u.ccsid = 819;
  u.rsaModulusSize = 1024;
  u.filler[13] = 0xF1;
  u.userIDHash[0] = 0xC1;
  u.distinguishedNameHash[19] = 0xD2;
  u.userNameAVA = 7;
  std::vector<uint8_t> out(kUserRecordSize);
  ByteWriter w(out);
  ASSERT_TRUE(WriteUser(w, u));
  ASSERT_EQ(w.written(), kUserRecordSize);

  struct Field {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Field fields[] = {
      {0, Raw({'A', 'L', 'I', 'C', 'E', 0})},
      {48, Raw({'s', 'e', 'c', 'r', 'e', 't', 0})},
      {68, Raw({0x01, 0x02})},
      {70, Raw({0xFF, 0xFE})},
      {72, Raw({0xA1})},
      {583, Raw({0xA2, 0xB1})},
      {2631, Raw({0xB2})},
      {2632, Raw({0x11, 0x22, 0x33, 0x44})},
      {2636, Raw({0xFF, 0xFF, 0xFF, 0xFF})},
      {2640, Raw({4, 2, 3, 1})},
      {2644, Raw({0, 0, 0x03, 0x33})},
      {2648, Raw({0x04, 0x00})},
      {2663, Raw({0xF1, 0xC1})},
      {2703, Raw({0xD2, 0, 0, 0, 7})},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(Slice(out, f.offset, f.bytes.size()), f.bytes) << "offset " << f.offset;
  }

  UREC back;
  ByteReader r(out);
  ASSERT_TRUE(ReadUser(r, back));
  EXPECT_EQ(std::memcmp(&back, &u, sizeof u), 0);
  EXPECT_FALSE(ReadUser(r, back)) << "nothing left to read";
}

TEST(Records, OldUserRecordEndsAfterTheFiller) {
  UREC_2048 u;
  std::memset(&u, 0, sizeof u);
  u.filler1 = 0x5A;
  u.ccsid = -1;
  u.filler[13] = 0x77;
  std::vector<uint8_t> out(kUserRecordSize2048);
  ByteWriter w(out);
  ASSERT_TRUE(WriteUser2048(w, u));
  EXPECT_EQ(w.remaining(), 0u);
  EXPECT_EQ(out[2643], 0x5A);
  EXPECT_EQ(Slice(out, 2644, 4), Raw({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(out[2663], 0x77);
}

TEST(Records, SlotLayoutAndShortBuffers) {
  SRV_REC slot;
  std::memset(&slot, 0, sizeof slot);
  slot.sKey.aFlag = kSlotLive;
  slot.sKey.recNo = 5;
  ASSERT_TRUE(MakeUserKey("BOB", slot.sKey.key));
  slot.sRec.recLen = 2712;
  slot.sRec.recBuf[0] = 0xEE;
  slot.sRec.recBuf[kStoredRecSize - 1] = 0xEF;
  std::vector<uint8_t> out(kSlotSize);
  ByteWriter w(out);
  ASSERT_TRUE(WriteSlot(w, slot));
  ASSERT_EQ(w.written(), kSlotSize);
  EXPECT_EQ(Slice(out, 0, 12), Raw({0, 10, 0, 0, 0, 0, 0, 5, 0, 3, 'B', 'O'}));
  EXPECT_EQ(Slice(out, 56, 8), Raw({0, 0, 0, 0, 0x0A, 0x98, 0xEE, 0}));
  EXPECT_EQ(Slice(out, 2776, 4), Raw({0, 0xEF, 0, 0}));

  SRV_REC back;
  ByteReader r(out.data(), out.size() - 1);
  EXPECT_FALSE(ReadSlot(r, back)) << "one byte short";
  ByteReader full(out.data(), out.size());
  ASSERT_TRUE(ReadSlot(full, back));
  EXPECT_EQ(back.sKey.recNo, 5);
  EXPECT_EQ(back.sRec.recBuf[kStoredRecSize - 1], 0xEF);

  // The 2048 format carries 44 bytes less of the stored record.
  std::vector<uint8_t> old(SlotSize(kStoredRecSize2048));
  ByteWriter w2048(old);
  ASSERT_TRUE(WriteSlot(w2048, slot, kStoredRecSize2048));
  EXPECT_EQ(w2048.remaining(), 0u);
}

TEST(Records, KeysOfUsersAndSpecialRecords) {
  KEY a;
  ASSERT_TRUE(MakeUserKey("A", a));
  EXPECT_EQ(a.keyLen, 1);
  EXPECT_EQ(a.keyBuf[0], 'A');
  for (size_t i = 1; i < kKeyBufSize; ++i) ASSERT_EQ(a.keyBuf[i], 0);

  KEY master;
  ASSERT_TRUE(MakeUserKey("", master));
  const KEY expected_master = MasterKey();
  EXPECT_EQ(std::memcmp(&master, &expected_master, sizeof master), 0);
  EXPECT_EQ(master.keyLen, 48);
  const KEY control = ControlRecordKey();
  EXPECT_EQ(control.keyLen, 48);
  EXPECT_EQ(control.keyBuf[47], 1);
  EXPECT_EQ(control.keyBuf[46], 0);

  KEY too_long;
  EXPECT_FALSE(MakeUserKey(std::string(49, 'x'), too_long));
  for (int16_t len : {0, -1, 49}) {
    KEY k{};
    k.keyLen = len;
    EXPECT_FALSE(IsValidKey(k)) << len;
  }
}

TEST(Records, BothKeyLengthsZeroMeansRevoked) {
  UREC u{};
  EXPECT_TRUE(IsRevoked(u));
  u.publ_klen = 140;
  EXPECT_FALSE(IsRevoked(u));
  u.publ_klen = 0;
  u.priv_klen = 600;
  EXPECT_FALSE(IsRevoked(u));
}

}  // namespace
}  // namespace guard
