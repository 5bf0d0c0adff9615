// Keys kept in key-reuse records: each lookup gives the key the record holds
// now under the key material in use now, however often the thread has
// opened keys before.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "protect/keycache.h"
#include "protect/keyreuse_ops.h"
#include "tests/protect/memory_keys.h"

namespace guard {
namespace {

// A key source whose database key material a test can change, as a
// re-encrypted database changes it.
class ChangingMaterial : public KeySource {
 public:
  int PublicKeys(const char*, std::vector<UserPublicKey>&) override { return kUserNotFound; }
  int PrivateKey(const char*, const char*, uint8_t*, int&, int&) override { return kUserNotFound; }
  int KeyMaterial(uint8_t* material) override {
    std::memcpy(material, material_.data(), material_.size());
    return kOk;
  }
  // Neighbouring bytes differ: Set(0x10) gives 0x10, 0x11 and so on, and calling it again with
  // 0x10 brings back exactly the same material.
  void Set(uint8_t first) {
    for (size_t i = 0; i < material_.size(); ++i) material_[i] = static_cast<uint8_t>(first + i);
  }

 private:
  std::array<uint8_t, kKeyMaterialSize> material_{};
};

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    material_.Set(0x10);
    // records_ starts zeroed, so allocation finds no buffers to keep and makes them for both sides
    // of the record; TearDown therefore frees both.
    for (KEYREUSE& r : records_) ASSERT_EQ(AllocateKeyReuseAreas(&r), kOk);
  }
  void TearDown() override {
    for (KEYREUSE& r : records_) {
      FreeSenderKeyReuseAreas(&r);
      FreeReceiverKeyReuseAreas(&r);
    }
  }

  static std::vector<uint8_t> Key(uint8_t fill, size_t size = 16) { return std::vector<uint8_t>(size, fill); }

  int Store(KEYREUSE& r, CacheSide side, const std::vector<uint8_t>& key, const char* owner = "BOB") {
    // The wrapped key is 128 copies of the key's first byte, so the key must not be empty. Store
    // and Load pass the same 3, which leaves record, side and owner as what can differ between
    // them.
    const std::vector<uint8_t> wrapped(128, key[0]);
    return StoreCachedKey(r, side, owner, 3, key, wrapped);
  }

  // The key a lookup gives, empty on a miss or failure.
  std::vector<uint8_t> Load(KEYREUSE& r, CacheSide side, const char* owner = "BOB") {
    std::array<uint8_t, kMaxMessageKeySize> key{};
    size_t len = 0;
    if (LoadCachedKey(r, side, owner, 3, {}, key.data(), len, nullptr) != kOk) return {};
    return {key.begin(), key.begin() + static_cast<long>(len)};
  }

  // Must come before use_, which installs it as the key source; destruction runs the other way and
  // withdraws the source first.
  ChangingMaterial material_;
  testing::UseKeys use_{material_};
  std::array<KEYREUSE, 3> records_{};
};

TEST_F(KeyCacheTest, RepeatedLookupsFollowWhatTheRecordHoldsNow) {
  KEYREUSE& r = records_[0];
  ASSERT_EQ(Store(r, CacheSide::kSender, Key(0xA1)), kOk);
  EXPECT_EQ(Load(r, CacheSide::kSender), Key(0xA1));
  EXPECT_EQ(Load(r, CacheSide::kSender), Key(0xA1));
  EXPECT_TRUE(Load(r, CacheSide::kSender, "EVE").empty());

  // The second key differs in length and bytes, so an answer remembered from the lookups above
  // would show.
  ASSERT_EQ(Store(r, CacheSide::kSender, Key(0xB2, 32)), kOk);
  EXPECT_EQ(Load(r, CacheSide::kSender), Key(0xB2, 32));

  ForgetCachedKey(r, CacheSide::kSender);
  EXPECT_TRUE(Load(r, CacheSide::kSender).empty());
}

TEST_F(KeyCacheTest, KeysOpenedUnderOldMaterialAreNotGivenUnderNew) {
  KEYREUSE& r = records_[0];
  ASSERT_EQ(Store(r, CacheSide::kReceiver, Key(0xC3)), kOk);
  ASSERT_EQ(Load(r, CacheSide::kReceiver), Key(0xC3));
  material_.Set(0x70);
  EXPECT_TRUE(Load(r, CacheSide::kReceiver).empty());
  // Bringing the first material back shows that the miss left the record's contents in place.
  material_.Set(0x10);
  EXPECT_EQ(Load(r, CacheSide::kReceiver), Key(0xC3));
}

TEST_F(KeyCacheTest, ManyRecordsOnOneThreadEachGiveTheirOwnKey) {
  const CacheSide sides[] = {CacheSide::kSender, CacheSide::kReceiver};
  // The six keys differ: record 0 gets 0x20 and 0x21, record 1 0x22 and 0x23, record 2 0x24 and
  // 0x25.
  for (size_t i = 0; i < records_.size(); ++i)
    for (CacheSide side : sides)
      ASSERT_EQ(Store(records_[i], side, Key(static_cast<uint8_t>(0x20 + 2 * i + (side == CacheSide::kReceiver)))),
                kOk);
  // The second round repeats each lookup after the five others have run, so a key remembered for
  // another record or side would show.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < records_.size(); ++i)
      for (CacheSide side : sides)
        EXPECT_EQ(Load(records_[i], side), Key(static_cast<uint8_t>(0x20 + 2 * i + (side == CacheSide::kReceiver))));
}

}  // namespace
}  // namespace guard
