// The record cache's index: entries found by user id however many there
// are, the first one added answering for an id added twice.
#include "keystore/record_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "area/data_area.h"
#include "core/status.h"
#include "keystore/reserved_range.h"

namespace guard {
namespace {

// A stored record that names its owner and a serial, so a lookup shows which
// entry answered.
CLN_REC Marked(const std::string& id, int serial) {
  CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(serial);
  std::strncpy(reinterpret_cast<char*>(rec.recBuf), id.c_str(), 48);
  return rec;
}

int SerialOf(const std::string& id) {
  CLN_REC rec{};
  const int status = GetUserFromCache(id, rec);
  return status == kOk ? rec.recLen : -status;
}

class RecordCache : public ::testing::Test {
 protected:
  void SetUp() override {
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 0), 0);
  }
  void TearDown() override { DeleteThreadStorage(); }
};

TEST_F(RecordCache, AnIdAddedTwiceIsAnsweredByTheFirstEntry) {
  ASSERT_EQ(SetUserInCache("ANN", Marked("ANN", 1)), 0);
  ASSERT_EQ(SetUserInCache("BOB", Marked("BOB", 2)), 0);
  ASSERT_EQ(SetUserInCache("ANN", Marked("ANN", 3)), 0);
  EXPECT_EQ(SerialOf("ANN"), 1);
  EXPECT_EQ(SerialOf("BOB"), 2);
  // Still the first once the entries have moved to a larger block.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(SetUserInCache("X" + std::to_string(i), Marked("X", 10 + i)), 0);
  ASSERT_EQ(SetUserInCache("ANN", Marked("ANN", 4)), 0);
  EXPECT_EQ(SerialOf("ANN"), 1);
}

TEST_F(RecordCache, EveryUserOfAGrowingCacheIsFoundWithItsOwnRecord) {
  constexpr int kUsers = 5000;
  PPLRDAT area = nullptr;
  ASSERT_EQ(SetStaticArea(&area, 1), 0);
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_EQ(SetUserInCache("U" + std::to_string(i), Marked("U", i + 1)), 0);
    ASSERT_EQ(area->lmaxCachedRecords, (i / kCacheGrowth + 1) * kCacheGrowth);
  }
  EXPECT_EQ(area->lcurrentCachedRecords, kUsers);
  for (int i = 0; i < kUsers; ++i) ASSERT_EQ(SerialOf("U" + std::to_string(i)), i + 1) << i;
  // The entry array holds them in order of insertion.
  const auto* entries = static_cast<const CACHE_REC*>(ReservedContents(area->pCachedEntries));
  EXPECT_STREQ(reinterpret_cast<const char*>(entries[1234].cKey.keyBuf), "U1234");
  EXPECT_EQ(SerialOf("U" + std::to_string(kUsers)), -kUserNotFound);
  EXPECT_EQ(SerialOf("U"), -kUserNotFound);
}

TEST_F(RecordCache, EntriesKeepTheirPlaceAsTheCacheGrows) {
  ASSERT_EQ(SetUserInCache("ANN", Marked("ANN", 1)), 0);
  const CLN_REC* first = nullptr;
  ASSERT_EQ(FindCachedUser("ANN", first), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(SetUserInCache("U" + std::to_string(i), Marked("U", i + 2)), 0);
  const CLN_REC* later = nullptr;
  ASSERT_EQ(FindCachedUser("ANN", later), 0);
  EXPECT_EQ(later, first);
  EXPECT_EQ(later->recLen, 1);
}

// A forked child finds its parent's records in its own copy of the cache:
// what it adds stays its own.
TEST_F(RecordCache, AForkedChildFindsItsParentsRecordsInACopyOfItsOwn) {
  constexpr int kUsers = 500;
  for (int i = 0; i < kUsers; ++i) ASSERT_EQ(SetUserInCache("U" + std::to_string(i), Marked("U", i + 1)), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int missed = 0;
    for (int i = 0; i < kUsers; ++i) missed += SerialOf("U" + std::to_string(i)) != i + 1;
    for (int i = kUsers; i < 2 * kUsers; ++i) missed += SetUserInCache("U" + std::to_string(i), Marked("U", 1)) != 0;
    missed += SerialOf("U" + std::to_string(kUsers)) != 1;
    _exit(missed == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SerialOf("U" + std::to_string(kUsers)), -kUserNotFound);
  for (int i = 0; i < kUsers; ++i) ASSERT_EQ(SerialOf("U" + std::to_string(i)), i + 1) << i;
}

TEST_F(RecordCache, IdsAreComparedAsTheirFortyEightPaddedBytes) {
  ASSERT_EQ(SetUserInCache("AB", Marked("AB", 1)), 0);
  ASSERT_EQ(SetUserInCache("", Marked("", 2)), 0);
  const std::string longest(48, 'L');
  ASSERT_EQ(SetUserInCache(longest, Marked("L", 3)), 0);
  EXPECT_EQ(SerialOf("AB"), 1);
  EXPECT_EQ(SerialOf(std::string("AB\0\0", 4)), 1);
  EXPECT_EQ(SerialOf("ABC"), -kUserNotFound);
  EXPECT_EQ(SerialOf("A"), -kUserNotFound);
  EXPECT_EQ(SerialOf(""), 2);
  EXPECT_EQ(SerialOf(longest), 3);
  EXPECT_EQ(SerialOf(longest + "L"), -kUserNotFound);
  EXPECT_EQ(SetUserInCache(longest + "L", Marked("L", 4)), kInvalidKeySize);
}

TEST_F(RecordCache, ADroppedCacheFindsNothingAndFillsAgain) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(SetUserInCache("U" + std::to_string(i), Marked("U", i + 1)), 0);
  DropRecordCache();
  PPLRDAT area = nullptr;
  ASSERT_EQ(SetStaticArea(&area, 1), 0);
  EXPECT_EQ(area->lcurrentCachedRecords, 0);
  EXPECT_EQ(area->lmaxCachedRecords, 30);
  EXPECT_EQ(SerialOf("U3"), -kUserNotFound);
  ASSERT_EQ(SetUserInCache("U3", Marked("U", 99)), 0);
  EXPECT_EQ(SerialOf("U3"), 99);
  EXPECT_EQ(SerialOf("U4"), -kUserNotFound);
}

TEST_F(RecordCache, AThreadWithoutDataAreaHasNoCache) {
  std::thread([] {
    CLN_REC rec{};
    EXPECT_EQ(GetUserFromCache("ANN", rec), kNoThreadStorage);
    EXPECT_EQ(SetUserInCache("ANN", Marked("ANN", 1)), kNoThreadStorage);
  }).join();
}

}  // namespace
}  // namespace guard
