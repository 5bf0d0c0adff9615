// The key server's directory refresh against a slow directory: a stop (a
// signal, the take-over of plr_adm -k) ends it at once and changes nothing
// after it, and a refresh asked for is answered however long it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>

#include "admin/fixed_text.h"
#include "admin/login.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "tests/admin/admin_system.h"
#include "tests/keyhost/slow_directory.h"

namespace guard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kUsers = 20;
// Each user then takes two answers of the directory, a second.
constexpr auto kSlowAnswer = 500ms;
// Far less than the refresh of every user would take.
constexpr auto kPromptly = 5s;
// plr_adm -k checks the directory (two slow answers) before it takes over.
constexpr auto kWithinTakeOver = 10s;

class DirectoryRefresh : public testing::SlowDirectory {
 protected:
  // The writers' login, which plr_adm's check of the directory binds with.
  void StoreDirectoryLogin() {
    admin::FixedText<47> login;
    login.Assign(testing::SlapdServer::kWriter);
    admin::FixedText<19> password;
    password.Assign(testing::SlapdServer::kWriterPassword);
    ASSERT_EQ(admin::SetLDAPInfo(login, password), kOk);
  }
  // A refresh that revokes one user after another, slowly, under way.
  void RevokingSlowly() {
    StoreDirectoryLogin();
    ImportUsers(kUsers);
    WithdrawUsers();
    RestartSlow(kSlowAnswer);
    ASSERT_TRUE(AwaitLog("Revoking user", 60s)) << ServerLog();
  }
  // The users the log shows being revoked before the last `line`.
  std::set<std::string> RevokingBefore(const std::string& line) const {
    const std::string log = ServerLog();
    const size_t end = log.rfind(line);
    std::set<std::string> logged;
    for (const std::string& id : users_) {
      const size_t at = log.find("Revoking user <" + id + ">");
      if (at < end) logged.insert(id);
    }
    return logged;
  }
};

// SIGTERM during the refresh: the server ends at once (it used to finish
// the refresh first, revoking users after the signal), and every user it
// revoked was revoked before the signal was logged.
TEST_F(DirectoryRefresh, ASignalEndsTheServerAtOnceAndNothingChangesAfterIt) {
  RevokingSlowly();
  const auto signalled = std::chrono::steady_clock::now();
  const int status = system_->StopServer(SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kPromptly);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::set<std::string> logged = RevokingBefore("Signal 15 received");
  const std::set<std::string> revoked = RevokedUsers();
  EXPECT_FALSE(revoked.empty());
  EXPECT_LT(revoked.size(), static_cast<size_t>(kUsers));
  for (const std::string& id : revoked) EXPECT_EQ(logged.count(id), 1u) << id << " was revoked after the signal";
}

// plr_adm -k during the refresh takes the database over within its bound
// (it used to fail after 10 seconds with 1291) and re-encrypts it.
TEST_F(DirectoryRefresh, ReEncryptionTakesTheDatabaseOverFromARefresh) {
  RevokingSlowly();
  const auto asked = std::chrono::steady_clock::now();
  const testing::ChildResult reEncrypted =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-k"});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kWithinTakeOver);
  EXPECT_EQ(reEncrypted.exit_code, 0) << reEncrypted.output;
  EXPECT_THAT(reEncrypted.output, HasSubstr("Re-Encrypt Database successfully completed"));
  system_->StopServer(SIGTERM);
  EXPECT_LT(RevokedUsers().size(), static_cast<size_t>(kUsers));
}

// plr_adm -i -r asks for a refresh that runs longer than the client's
// socket time-out (60 s): it waits for it and reports its outcome; it used
// to fail after 60 s with "ReadSocket failure #1 <Resource temporarily
// unavailable>" while the refresh went on.
TEST_F(DirectoryRefresh, ARefreshAskedForIsAnsweredHoweverLongItRuns) {
  constexpr int kSlowUsers = 7;
  constexpr auto kVerySlowAnswer = 4500ms;  // a user: two answers, 9 s
  StoreDirectoryLogin();
  ImportUsers(kSlowUsers);
  // The refresh at the first request runs while the directory is quick.
  RestartSlow(0ms);
  ASSERT_EQ(ImportUsersFromLDAP(), kOk);
  relay_->SetDelay(kVerySlowAnswer);
  const auto asked = std::chrono::steady_clock::now();
  const testing::ChildResult refreshed =
      testing::RunProgram({testing::BuildProgram("admin", "plr_adm"), "ADMIN", "pw", "-i", "-r"});
  // The case this test is about: longer than the client's socket time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.output;
  EXPECT_THAT(refreshed.output, ::testing::Not(HasSubstr("ReadSocket failure")));
}

}  // namespace
}  // namespace guard
