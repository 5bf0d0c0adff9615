// What the system says when something fails tells the reader what to do:
// the option that would have done it, the file or socket involved, the user
// a message is for, the code of a status without a text of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "admin/database_file.h"
#include "admin/own_database.h"
#include "core/status.h"
#include "guard_api.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/transport.h"
#include "tests/admin/admin_system.h"
#include "tests/support/account.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using testing::AdminSystem;
using testing::BuildProgram;
using testing::ChildResult;

constexpr gid_t kDataGroup = 61020;
// A user of the machine who is not in the data directory's group.
const testing::Account kStranger{61021, 61021, {}};

// Another program holding the database file of data directory `dir` for as
// long as it lives, as a second re-encryption or the converter would.
class HeldDatabase {
 public:
  explicit HeldDatabase(const std::string& dir) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      StorageEngine engine;
      const char opened = engine.OpenDBFile(dir + "/PLRS.USR") == kOk ? 'y' : 'n';
      if (write(ready[1], &opened, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char opened = 'n';
    held_ = read(ready[0], &opened, 1) == 1 && opened == 'y';
    close(ready[0]);
  }
  ~HeldDatabase() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

struct Said {
  const char* what;
  std::function<std::string()> produce;
  std::string says;
};

class StatusTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-s"}, {"-g", "alice", "-p", "alice-pw", "-l", "768"},
          {"-g", "bob", "-p", "bob-pw", "-l", "768"}}) {
      ChildResult made = Adm(system_, options);
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
  }
  static ChildResult Adm(const AdminSystem& system, std::vector<std::string> options, const std::string& input = {}) {
    options.insert(options.begin(), {"admin", "admin-pw"});
    return system.Adm(options, input);
  }

  AdminSystem system_;
};

// A message sealed for bob, opened by alice with her own right password.
std::string OpenedByAnotherUser() {
  return testing::RunInChild([] {
           PLR_APICONTEXT context{};
           if (PLR_CreateAPIContext(&context) != 0) return 1;
           unsigned char sealed[2048];
           PLRLONG sealedLength = sizeof sealed;
           if (PLR_Encrypt("bob", "order 42", 8, sealed, &sealedLength, nullptr, nullptr) != 0) return 2;
           unsigned char plain[2048];
           PLRLONG plainLength = sizeof plain;
           PLRLONG trailers = 1;
           const int rc = PLR_AnalyzeAll("alice", "alice-pw", sealed, sealedLength, plain, &plainLength, &trailers);
           std::printf("[%d %s]\n", rc, PLR_ErrorMsg(rc));
           PLR_DestroyAPIContext(&context);
           return 0;
         })
      .output;
}

// A user outside the data directory's group asks the key server.
std::string AskedByAStranger(const std::string& dir) {
  if (chown(dir.c_str(), 0, kDataGroup) != 0 || chmod(dir.c_str(), 0770) != 0) return "cannot share " + dir;
  return testing::RunInChild([&] {
           setenv("PLRSDIR", dir.c_str(), 1);
           if (int rc = testing::Become(kStranger); rc != 0) return rc;
           CLN_HND handle = 0;
           const int rc = OpenPLRSDB(handle);
           std::printf("[%d]\n", rc);
           return 0;
         })
      .output;
}

// Another system B that imported A's administrator key and then revoked it
// receives a user export A's administrator signed.
std::string SignedByARevokedAdministrator(const AdminSystem& a, const std::string& files) {
  AdminSystem b;
  const auto bAdm = [&](std::vector<std::string> options, const std::string& input = {}) {
    options.insert(options.begin(), {"adminB", "b-pw"});
    return b.Adm(options, input).output;
  };
  std::string said;
  const auto aAdm = [&](std::vector<std::string> options) {
    options.insert(options.begin(), {"admin", "admin-pw"});
    said += a.Adm(options).output;
  };
  said += bAdm({"-s"});
  aAdm({"-a", "-f", files + "/adminA.key"});
  aAdm({"-e", "alice", "-f", files + "/alice.exp"});
  said += bAdm({"-i", "-f", files + "/adminA.key"}, "y\n");
  said += bAdm({"-d", "admin"}, "y\n");
  return bAdm({"-i", "-f", files + "/alice.exp"}, "y\n");
}

TEST_F(StatusTexts, FailuresSayWhatToDo) {
  const std::string dir = system_.dir().path();
  const Said cases[] = {
      {"set-up over an existing database names the option that replaces it",
       [&] { return Adm(system_, {"-s"}).output; }, "\nTo replace it and everything in it, give -b as well."},
      {"a status without a text of its own names its code", [] { return std::string(PLR_ErrorMsg(99999)); },
       "Unknown error (code: 99999)"},
      {"a message sealed for another user names its recipient", OpenedByAnotherUser,
       "The message is sealed for <bob>, not for <alice>: only <bob> opens it\n[1053 "},
      {"a revoked administrator of another system is said to be revoked",
       [&] { return SignedByARevokedAdministrator(system_, dir); }, "Operation invalid - User ID has been revoked."},
      {"plr_op -e asks for the recipient alone",
       [&] {
         return system_
             .Run(BuildProgram("samples", "plr_op"), {"-e", "-f", dir + "/PLRS.USR", "-q", "Q", "-m", "NOQM"}, "bob\n",
                  {"PELORINE_MQ_ROOT=" + dir})
             .output;
       },
       "\nDest ID: \nSeal message in <"},
      {"re-encryption or a reset while another program holds the database says so",
       [&] {
         system_.StopServer();
         HeldDatabase other(dir);
         if (!other.held()) return std::string("not held");
         return testing::RunInChild([&] {
                  SetKeyHostRequestHandler(&admin::OwnDatabaseRequest);
                  StorageEngine engine;
                  std::printf("[%d]\n", admin::TakeOverDatabaseFile(engine, dir + "/PLRS.USR"));
                  return 0;
                })
             .output;
       },
       "\nAnother program holds " + dir + "/PLRS.USR (a key server that other programs keep busy, or plr_adm -k or "
       "-s, or tvdconv): run this again once it has ended."},
      {"a user outside the data directory's group is told which socket refused it and why",
       [&] { return AskedByAStranger(dir); },
       "on " + dir + "/plr.keyhost: only the data directory's owner and the members of its group may use it\n"},
  };
  for (const Said& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.produce(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace guard
