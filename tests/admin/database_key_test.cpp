#include "admin/database_key.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/status.h"

namespace guard::admin {
namespace {

// The key store's walk: from position 1, step by index byte 16; each row
// gives the byte at column index[position] mod 16.
std::array<uint8_t, 16> RebuildKey(const std::array<uint8_t, kMasterRecordSpace>& rec) {
  std::array<uint8_t, 16> key{};
  const uint8_t* index = rec.data() + 72;
  const uint8_t* rows = rec.data() + 584;
  unsigned position = 1;
  for (unsigned row = 0; row < 16; ++row) {
    position = (position + index[16]) % 16;
    key[position] = rows[row * 16 + index[position] % 16];
  }
  return key;
}

TEST(DatabaseKey, MasterRecordRebuildsTheKeyItWasMadeWith) {
  std::vector<std::array<uint8_t, 16>> keys;
  for (int run = 0; run < 20; ++run) {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, kMasterRecordSpace> rec{};
    int16_t recLen = 0;
    ASSERT_EQ(BuildMasterRecord(key, rec, recLen), kOk);
    EXPECT_EQ(recLen, 2712);  // 2708 bytes of record, padded to the cipher's block
    EXPECT_EQ(rec[72 + 16] % 2, 1) << "step must be odd";
    for (int i = 0; i < 48; ++i) ASSERT_EQ(rec[i], 0) << i;
    EXPECT_EQ(RebuildKey(rec), key);
    keys.push_back(key);
  }
  // Fresh key material every time.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[0]);
}

}  // namespace
}  // namespace guard::admin
