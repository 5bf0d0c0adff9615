// Registration of the users of export messages, between two systems with a
// database server each: system A exports, system B registers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/export_string.h"
#include "protect/trailer.h"
#include "tests/keystore/export_systems.h"

namespace guard {
namespace {

using testing::ByteString;
using testing::NewUser;
using testing::Signed;
using testing::Strings;
using testing::Unsigned;
using System = testing::ExportSystem;

int Register(const System& at, int32_t anchor, const ByteString& message,
             Registration registration = Registration::kReceived) {
  at.Use();
  return RegisterFromMsg(anchor, message.data(), static_cast<long>(message.size()), registration);
}

using RegisterMessage = testing::TwoSystemsTest;

TEST_F(RegisterMessage, AdministratorKeyArrivesUnsignedOnlyThroughTheImport) {
  const ByteString message = Unsigned("adminA", Strings({adminA_}));
  EXPECT_EQ(Register(b_, kAnchorNode, message), kNotSignedByUser);
  EXPECT_EQ(Register(b_, kAnchorAppl, message), kNotSignedByUser);
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  UREC stored{};
  ASSERT_EQ(b_.Stored("adminA", stored), 0);
  EXPECT_EQ(stored.uType, kForeignUser);
  EXPECT_EQ(stored.status1, 0);
  EXPECT_EQ(stored.publ_klen, adminA_.publ_klen);
  EXPECT_EQ(stored.priv_klen, 0);
}

TEST_F(RegisterMessage, UnsignedImportCarriesExactlyOneKey) {
  EXPECT_EQ(Register(b_, kAnchorAppl, Unsigned("adminA", Strings({adminA_, alice_})), Registration::kImportAction),
            kInvalidUserInfoBuffer);
  UREC stored{};
  EXPECT_EQ(b_.Stored("adminA", stored), kUserNotFound);
  EXPECT_EQ(b_.Stored("alice", stored), kUserNotFound);
}

TEST_F(RegisterMessage, SignedByAnImportedAdministratorRegistersItsUsers) {
  const ByteString message = FromAdminA({alice_, carol_});
  // Before A's administrator key is known, its signature means nothing here.
  EXPECT_EQ(Register(b_, kAnchorNode, message), kUserNotFound);
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  ASSERT_EQ(Register(b_, kAnchorNode, message), 0);
  UREC stored{};
  ASSERT_EQ(b_.Stored("alice", stored), 0);
  EXPECT_EQ(stored.uType, kForeignUser);
  EXPECT_EQ(std::memcmp(stored.publ_key, alice_.publ_key, static_cast<size_t>(alice_.publ_klen)), 0);
  EXPECT_EQ(b_.Stored("carol", stored), 0);
  // A file export (anchor "APPL") is not accepted where messages arrive from
  // queues.
  EXPECT_EQ(Register(b_, kAnchorNode, Signed(a_, kAnchorAppl, "adminA", Strings({alice_}))), kTrailerByApplication);
}

TEST_F(RegisterMessage, OnlyAnotherSystemsAdministratorMaySign) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  const int before = b_.Records();
  // B's own users and administrator are no senders of export messages.
  EXPECT_EQ(Register(b_, kAnchorNode, Signed(b_, kAnchorNode, "bob", Strings({alice_}))), kNotSignedByUser);
  EXPECT_EQ(Register(b_, kAnchorNode, Signed(b_, kAnchorNode, "adminB", Strings({alice_}))), kNotSignedByUser);
  EXPECT_EQ(b_.Records(), before);
  // Nor are A's users known here, although A's administrator sent them.
  ASSERT_EQ(Register(b_, kAnchorNode, FromAdminA({alice_})), 0);
  EXPECT_EQ(Register(b_, kAnchorNode, Signed(a_, kAnchorNode, "alice", Strings({carol_, dave_}))), kNotSignedByUser);
  EXPECT_FALSE(KnownOnB("carol"));
  EXPECT_FALSE(KnownOnB("dave"));
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({carol_})), 0);
}

TEST_F(RegisterMessage, AnAdministratorKeyIsReplacedOnlyByItsImport) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  UREC other = testing::NewUser("adminA", kAdministrator);
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({alice_, other})), kInvalidUpdateRequest);
  UREC stored{};
  ASSERT_EQ(b_.Stored("adminA", stored), 0);
  EXPECT_EQ(std::memcmp(stored.publ_key, adminA_.publ_key, static_cast<size_t>(adminA_.publ_klen)), 0);
  EXPECT_TRUE(KnownOnB("alice"));
}

TEST_F(RegisterMessage, TamperedMessageRegistersNothing) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  ByteString message = FromAdminA({alice_});
  message[60] ^= 0x01;
  EXPECT_EQ(Register(b_, kAnchorNode, message), kMessageModified);
  UREC stored{};
  EXPECT_EQ(b_.Stored("alice", stored), kUserNotFound);
}

TEST_F(RegisterMessage, ForeignUserNeverReplacesALocalOne) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  UREC impostor = NewUser("bob", kLocalUser);
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({alice_, impostor, carol_})),
            kInvalidUpdateRequest);
  UREC stored{};
  EXPECT_EQ(b_.Stored("alice", stored), 0);
  ASSERT_EQ(b_.Stored("bob", stored), 0);
  EXPECT_EQ(stored.uType, kLocalUser);
  EXPECT_EQ(b_.Stored("carol", stored), kUserNotFound);
}

TEST_F(RegisterMessage, SignedImportNeedsTheAdministratorKeyFirst) {
  System empty;
  ASSERT_NO_FATAL_FAILURE(empty.Start());
  EXPECT_EQ(Register(empty, kAnchorNode, FromAdminA({alice_})),
            kImportAdminKeyFirst);
}

}  // namespace
}  // namespace guard
