// Registration of foreign users against the real database server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <string>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::KeyOf;

UREC User(const std::string& id, uint8_t type, int publicLength, uint8_t fill) {
  UREC user{};
  std::strncpy(user.user_id, id.c_str(), sizeof user.user_id - 1);
  std::strcpy(user.password, "pw");
  user.uType = type;
  user.status1 = 1;
  user.publ_klen = static_cast<int16_t>(publicLength);
  std::memset(user.publ_key, fill, static_cast<size_t>(publicLength));
  user.priv_klen = 100;
  std::memset(user.priv_key, 0x77, 100);
  user.chrSetID = 4;
  user.createDate = 12345;
  user.rsaModulusSize = 1024;
  return user;
}

class ForeignUser : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PLRSDIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(server_.Start(dir_.path()));
    ASSERT_EQ(OpenPLRSDB(handle_), 0);
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x41 + 3 * i);
  }
  void TearDown() override { ClosePLRSDB(handle_); }

  void Store(const UREC& user) {
    CLN_REC rec{};
    ASSERT_EQ(SealUserRecord(user, key_.data(), rec), 0);
    ASSERT_EQ(InsertRec(rec, KeyOf(user.user_id), handle_), 0);
  }
  UREC Stored(const std::string& id) {
    UREC user{};
    EXPECT_EQ(UniqueUserID(KeyOf(id), user, key_.data(), handle_), 0) << id;
    return user;
  }

  testing::TempDir dir_;
  testing::KeyhostProcess server_;
  CLN_HND handle_ = 0;
  std::array<uint8_t, 16> key_{};
};

TEST_F(ForeignUser, NewForeignUserKeepsOnlyThePublicPart) {
  ASSERT_EQ(RegisterForeignUser(User("carol", kLocalUser, 140, 0xC0), key_.data(), handle_), 0);
  UREC stored = Stored("carol");
  EXPECT_STREQ(stored.user_id, "carol");
  EXPECT_EQ(stored.uType, kForeignUser);
  EXPECT_EQ(stored.status1, 0);
  EXPECT_EQ(stored.publ_klen, 140);
  EXPECT_EQ(stored.publ_key[139], 0xC0);
  EXPECT_EQ(stored.rsaModulusSize, 1024);
  EXPECT_EQ(stored.priv_klen, 0);
  EXPECT_EQ(stored.password[0], 0);
  EXPECT_EQ(stored.createDate, 0);
  EXPECT_EQ(stored.chrSetID, 4);
}

TEST_F(ForeignUser, SecondRegistrationUpdatesTheOneRecord) {
  ASSERT_EQ(RegisterForeignUser(User("carol", kForeignUser, 140, 0xC0), key_.data(), handle_), 0);
  ASSERT_EQ(EmptyPLRSDB(handle_), 1);
  ASSERT_EQ(RegisterForeignUser(User("carol", kForeignUser, 128, 0xC1), key_.data(), handle_), 0);
  EXPECT_EQ(EmptyPLRSDB(handle_), 1);
  UREC stored = Stored("carol");
  EXPECT_EQ(stored.publ_klen, 128);
  EXPECT_EQ(stored.publ_key[127], 0xC1);
  EXPECT_EQ(stored.publ_key[128], 0);
}

TEST_F(ForeignUser, UserWithdrawnByTheDirectoryGetsItsKeyBack) {
  UREC withdrawn = User("dave", kForeignUser, 0, 0);
  withdrawn.priv_klen = 0;
  withdrawn.status1 = 4;
  Store(withdrawn);
  ASSERT_EQ(RegisterForeignUser(User("dave", kForeignUser, 96, 0xD0), key_.data(), handle_), 0);
  UREC stored = Stored("dave");
  EXPECT_EQ(stored.status1, 0);
  EXPECT_EQ(stored.publ_klen, 96);
}

TEST_F(ForeignUser, NeverOverwritesALocalUserOrTheAdministrator) {
  Store(User("alice", kLocalUser, 140, 0xA0));
  Store(User("admin", kAdministrator, 140, 0xAD));
  EXPECT_EQ(RegisterForeignUser(User("alice", kForeignUser, 64, 0x11), key_.data(), handle_), kInvalidUpdateRequest);
  EXPECT_EQ(RegisterForeignUser(User("admin", kForeignUser, 64, 0x11), key_.data(), handle_), kInvalidUpdateRequest);
  UREC alice = Stored("alice");
  EXPECT_EQ(alice.uType, kLocalUser);
  EXPECT_EQ(alice.publ_key[0], 0xA0);
  EXPECT_EQ(alice.priv_klen, 100);
}

TEST_F(ForeignUser, EmptyIdIsRefused) {
  EXPECT_EQ(RegisterForeignUser(User("", kForeignUser, 64, 1), key_.data(), handle_), kUserNotFound);
  EXPECT_EQ(EmptyPLRSDB(handle_), 0);
}

TEST_F(ForeignUser, UniqueUserIdNeedsTheRecordToNameItsOwnKey) {
  UREC user{};
  EXPECT_EQ(UniqueUserID(KeyOf("nobody"), user, key_.data(), handle_), kUserNotFound);
  // A record stored under BOB that says it is EVE is not BOB's.
  CLN_REC rec{};
  ASSERT_EQ(SealUserRecord(User("EVE", kForeignUser, 64, 2), key_.data(), rec), 0);
  ASSERT_EQ(InsertRec(rec, KeyOf("BOB"), handle_), 0);
  EXPECT_EQ(UniqueUserID(KeyOf("BOB"), user, key_.data(), handle_), kUserNotFound);
  EXPECT_EQ(user.user_id[0], 0);
  // Under another database key the record does not open.
  std::array<uint8_t, 16> other{};
  Store(User("frank", kLocalUser, 64, 3));
  EXPECT_NE(UniqueUserID(KeyOf("frank"), user, other.data(), handle_), 0);
}

}  // namespace
}  // namespace guard
