// Registration of the users of export messages, between two systems with a
// database server each: system A exports, system B registers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

// Whether `at` holds alice with the public key of `expected`.
::testing::AssertionResult AliceHasKeyOf(const System& at, const UREC& expected) {
  UREC stored{};
  if (const int rc = at.Stored("alice", stored); rc != kOk) return ::testing::AssertionFailure() << "status " << rc;
  const bool same = stored.publ_klen == expected.publ_klen &&
                    std::memcmp(stored.publ_key, expected.publ_key, static_cast<size_t>(expected.publ_klen)) == 0;
  return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "another key";
}

// Answers the import's confirmation on standard input while it lives.
class Answer {
 public:
  explicit Answer(const char* text) : saved_(dup(0)) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    EXPECT_EQ(write(ends[1], text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    close(ends[1]);
    dup2(ends[0], 0);
    close(ends[0]);
  }
  ~Answer() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

// A foreign user is changed only by the administrator who vouched for her:
// C's administrator, known on B as A's is, cannot re-key the alice A's
// administrator registered there; A's administrator can.
TEST_F(RegisterMessage, AUserIsChangedOnlyByTheAdministratorWhoVouchedForHer) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  System c;
  ASSERT_NO_FATAL_FAILURE(c.Start());
  const UREC adminC = NewUser("adminC", kAdministrator);
  c.Store(adminC);
  {
    const Answer yes("y\n");  // the question before an administrator is added
    ASSERT_EQ(Register(b_, kAnchorAppl, Unsigned("adminC", Strings({adminC})), Registration::kImportAction), kOk);
  }
  ASSERT_EQ(Register(b_, kAnchorNode, FromAdminA({alice_})), kOk);

  const UREC otherAlice = NewUser("alice", kLocalUser);
  EXPECT_EQ(Register(b_, kAnchorNode, Signed(c, kAnchorNode, "adminC", Strings({otherAlice}))), kNotSignedByUser);
  EXPECT_TRUE(AliceHasKeyOf(b_, alice_));

  const UREC rekeyed = NewUser("alice", kLocalUser);
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({rekeyed})), kOk);
  EXPECT_TRUE(AliceHasKeyOf(b_, rekeyed));
}

// A user registered before vouchers were kept takes another key only from
// an import this system's administrator confirmed, whose signer then
// vouches for her; the command queue sets such a change aside.
TEST_F(RegisterMessage, AUserWithoutAVoucherTakesAnotherKeyOnlyFromAConfirmedImport) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  UREC older = alice_;
  older.uType = kForeignUser;
  older.priv_klen = 0;
  b_.Store(older);
  const UREC rekeyed = NewUser("alice", kLocalUser);
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({rekeyed})), kNotSignedByUser);
  EXPECT_TRUE(AliceHasKeyOf(b_, alice_));

  {
    const Answer yes("y\n");
    EXPECT_EQ(Register(b_, kAnchorAppl, Signed(a_, kAnchorAppl, "adminA", Strings({rekeyed})), Registration::kImportAction),
              kOk);
  }
  EXPECT_TRUE(AliceHasKeyOf(b_, rekeyed));
  // Now vouched for by A's administrator, she follows its exports again.
  const UREC again = NewUser("alice", kLocalUser);
  EXPECT_EQ(Register(b_, kAnchorNode, FromAdminA({again})), kOk);
  EXPECT_TRUE(AliceHasKeyOf(b_, again));
}

}  // namespace
}  // namespace guard
