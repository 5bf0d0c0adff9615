// A data directory shared by a group (owned by it, mode 2770, as the guide
// sets it up): what one member's programs create there, the other members'
// programs can use.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "guard_api.h"
#include "tests/admin/admin_system.h"
#include "tests/support/account.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AdminSystem;
using testing::BuildProgram;
using testing::ChildResult;

// Two accounts, each with a primary group of its own, both members of the
// data directory's group.
constexpr gid_t kSharedGroup = 61000;
const testing::Account kSetter{61001, 61001, {kSharedGroup}};
const testing::Account kSigner{61002, 61002, {kSharedGroup}};

class SharedDataDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chown(dir().c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(chmod(dir().c_str(), 02770), 0);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-s"}, std::vector<std::string>{"-g", "alice", "-p", "alice-pw", "-l", "768"}}) {
      std::vector<std::string> argv{BuildProgram("admin", "plr_adm"), "admin", "admin-pw"};
      argv.insert(argv.end(), options.begin(), options.end());
      ChildResult made = testing::RunProgram(argv, {}, system_.Environment(), [] { return testing::Become(kSetter); });
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
  }
  const std::string& dir() const { return system_.dir().path(); }

  // plr_adm run by `member` (root when null), given a bound: a run that
  // used to wait out its 201 connection attempts is killed instead.
  ChildResult AdmAs(const testing::Account* member, const std::vector<std::string>& options) const {
    std::vector<std::string> argv{BuildProgram("admin", "plr_adm"), "admin", "admin-pw"};
    argv.insert(argv.end(), options.begin(), options.end());
    return testing::RunProgram(argv, {}, system_.Environment(), [member] {
      alarm(kBoundSeconds);
      return member != nullptr ? testing::Become(*member) : 0;
    });
  }
  static constexpr unsigned kBoundSeconds = 30;

  // The second member creates an API context and signs as alice.
  std::string SignAsTheOtherMember() const {
    return testing::RunInChild([] {
             if (int rc = testing::Become(kSigner); rc != 0) return rc;
             PLR_APICONTEXT context{};
             const int created = PLR_CreateAPIContext(&context);
             unsigned char out[2048];
             PLRLONG length = sizeof out;
             const int signedRc = created == 0 ? PLR_Sign("alice", "alice-pw", "order", 5, out, &length) : -1;
             std::printf("\n[context %d, sign %d]\n", created, signedRc);
             PLR_DestroyAPIContext(&context);
             return 0;
           })
        .output;
  }

  AdminSystem system_;
};

TEST_F(SharedDataDirectory, OneMemberSetsUpAnotherSigns) {
  EXPECT_THAT(SignAsTheOtherMember(), HasSubstr("[context 0, sign 0]"));
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kSharedGroup) << entry.path();
  }
}

// A database file that lost the group's rights is named, with what this
// process is and what the file allows, beside the toolkit's bare 1798.
TEST_F(SharedDataDirectory, AnUnusableCertificateDatabaseIsNamedWithItsRights) {
  SignAsTheOtherMember();  // the certificate databases exist from here on
  const std::string certs = dir() + "/PLRS.CERTS";
  ASSERT_EQ(chown(certs.c_str(), kSetter.uid, kSetter.gid), 0);
  const std::string out = SignAsTheOtherMember();
  EXPECT_THAT(out, HasSubstr("Error code = 1798"));
  EXPECT_THAT(out, HasSubstr(certs + " cannot be read and written by this process (uid 61002, gid 61002): "
                                     "Permission denied; it has mode 0660, owner uid 61001, group gid 61001."));
  EXPECT_THAT(out, Not(HasSubstr("[context 0, sign 0]")));
}

// The first member's server stopped (as -k and -s stop it), the second
// member's run starts a server of its own on the first member's files, and
// is served at once; it used to wait 204 seconds for a server that refused
// the lock file, and fail.
TEST_F(SharedDataDirectory, AnotherMemberIsServedOnceTheFirstMembersServerHasStopped) {
  system_.StopServer();
  const ChildResult listed = AdmAs(&kSigner, {"-u"});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("alice"));
  EXPECT_THAT(testing::FileContents(dir() + "/keyhost.log"), Not(HasSubstr("Refusing")));
  // And back: the first member's run uses the second member's server.
  EXPECT_EQ(AdmAs(&kSetter, {"-u"}).exit_code, 0);
}

// A directory that its owner keeps to itself (mode 0700): root's run there
// is refused at once, naming the lock file, its owner and what to do; it
// used to wait 205 seconds.
TEST_F(SharedDataDirectory, AnUnsharedLockFileIsRefusedAtOnceWithItsOwner) {
  system_.StopServer();
  ASSERT_EQ(chown(dir().c_str(), kSetter.uid, kSetter.gid), 0);
  ASSERT_EQ(chmod(dir().c_str(), 0700), 0);
  const ChildResult refused = AdmAs(nullptr, {"-u"});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_THAT(refused.output,
              HasSubstr("cannot serve: <" + dir() + "/plr.keyhost.lock> is owned by another user (uid 61001, "));
  EXPECT_THAT(refused.output, HasSubstr("run this as that user, or share the data directory with a group"));
}

}  // namespace
}  // namespace guard
