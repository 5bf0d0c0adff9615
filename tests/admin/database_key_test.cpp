#include "admin/database_key.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/status.h"
#include "keystore/records.h"

namespace guard::admin {
namespace {

using Key = std::array<uint8_t, 16>;

// The key store's walk: from position 1, step by index byte 16; each row
// gives the byte at column index[position] mod 16.
Key RebuildKey(const CLN_REC& rec) {
  Key key{};
  const uint8_t* index = rec.recBuf + 72;
  const uint8_t* rows = rec.recBuf + 584;
  unsigned position = 1;
  for (unsigned row = 0; row < 16; ++row) {
    position = (position + index[16]) % 16;
    key[position] = rows[row * 16 + index[position] % 16];
  }
  return key;
}

TEST(DatabaseKey, MasterRecordRebuildsTheKeyItWasMadeWith) {
  std::vector<Key> keys;
  for (int run = 0; run < 20; ++run) {
    Key key{};
    CLN_REC rec{};
    ASSERT_EQ(CreateEncryptKey(key.data(), &rec), kOk);
    EXPECT_EQ(rec.recLen, 2712);  // 2708 bytes of record, padded to the cipher's block
    EXPECT_EQ(rec.recBuf[72 + 16] % 2, 1) << "step must be odd";
    for (int i = 0; i < 48; ++i) ASSERT_EQ(rec.recBuf[i], 0) << i;
    EXPECT_EQ(RebuildKey(rec), key);
    Key rebuilt{};
    EXPECT_EQ(RebuildDatabaseKey(rec, rebuilt.data()), kOk);
    EXPECT_EQ(rebuilt, key);
    keys.push_back(key);
  }
  // Fresh key material every time.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[0]);
}

TEST(DatabaseKey, MissingKeyBufferIsRefused) { EXPECT_EQ(CreateEncryptKey(nullptr, nullptr), -1); }

}  // namespace
}  // namespace guard::admin
