// A queue-manager root that a group shares, as a data directory is shared:
// a queue manager one member makes there, the other members use; a root
// that is missing is made only by create, which names it when it cannot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/account.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using guard::testing::Account;
using guard::testing::ChildResult;
using guard::testing::RunProgram;

const std::string kTool = GUARD_BINARY_DIR "/mqtools/plr_mqm";

// Two members of the root's group, each with a primary group of its own.
constexpr gid_t kMqGroup = 61030;
const Account kMaker{61031, 61031, {kMqGroup}};
const Account kUser{61032, 61032, {kMqGroup}};

// The tool run as `account` with the root given (or, when `root` is empty,
// none, and a /var of nobody's so that the default root cannot be made).
ChildResult ToolAs(const Account& account, const std::string& root, const std::vector<std::string>& args,
                   const std::string& input = {}) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (!root.empty()) env.push_back("PELORINE_MQ_ROOT=" + root);
  return RunProgram(argv, input, env, [&] {
    if (root.empty()) {
      unsetenv("PELORINE_MQ_ROOT");
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) {
        return 91;
      }
    }
    return guard::testing::Become(account);
  });
}

mode_t ModeOf(const std::string& path, gid_t& group) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  group = st.st_gid;
  return st.st_mode & 07777;
}

TEST(SharedRoot, AQueueManagerOneMemberMakesIsUsedByAnother) {
  guard::testing::TempDir dir;
  const std::string root = dir.File("mq");
  ASSERT_EQ(mkdir(root.c_str(), 0770), 0);
  ASSERT_EQ(chown(root.c_str(), 0, kMqGroup), 0);
  ASSERT_EQ(chmod(root.c_str(), 0770), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  ChildResult made = ToolAs(kMaker, root, {"create", "QM1", "--default"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_EQ(ToolAs(kMaker, root, {"define-local", "QM1", "ORDERS"}).exit_code, 0);
  for (const char* path : {"QM1", "QM1/qmgr.db", "default.qmgr"}) {
    gid_t group = 0;
    const mode_t mode = ModeOf(root + "/" + path, group);
    EXPECT_EQ(group, kMqGroup) << path;
    EXPECT_EQ(mode & 0060, 0060u) << path << ": the group may read and write";
  }
  gid_t group = 0;
  EXPECT_EQ(ModeOf(root + "/QM1", group) & S_ISGID, static_cast<mode_t>(S_ISGID)) << "what SQLite makes takes the group";

  // The other member defines, puts and gets, on the default queue manager too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"define-local", "QM1", "REPLIES"}, {"put", "QM1", "ORDERS"}, {"depth", "QM1", "ORDERS"},
        {"get", "QM1", "ORDERS"}, {"show", "QM1"}}) {
    ChildResult used = ToolAs(kUser, root, args, "order 42\n");
    EXPECT_EQ(used.exit_code, 0) << args[0] << ": " << used.output;
  }
}

TEST(SharedRoot, OnlyCreateMakesARootAndNamesOneItCannotMake) {
  guard::testing::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string misspelt = dir.File("mq-misspelt");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "QM1"}, {"alter-qmgr", "QM1", "--default"}, {"define-local", "QM1", "Q"},
        {"put", "QM1", "Q"}, {"get", "QM1", "Q"}, {"depth", "QM1", "Q"}, {"delete-qmgr", "QM1"}}) {
    EXPECT_NE(ToolAs(kMaker, misspelt, args, "x\n").exit_code, 0) << args[0];
    struct stat st {};
    EXPECT_NE(stat(misspelt.c_str(), &st), 0) << args[0] << " made the root";
  }
  ChildResult created = ToolAs(kMaker, misspelt, {"create", "QM1"});
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_THAT(created.output, HasSubstr("plr_mqm: made " + misspelt + ", the folder of the queue managers\n"));

  // No root given: the default one, which this user cannot make, is named.
  ChildResult unset = ToolAs(kMaker, "", {"create", "QM1"});
  EXPECT_EQ(unset.exit_code, 1) << unset.output;
  EXPECT_THAT(unset.output, HasSubstr("plr_mqm: create QM1: cannot make /var/pelorine/mq: Permission denied "
                                      "(PELORINE_MQ_ROOT names the folder): reason 2102 (MQRC_RESOURCE_PROBLEM)"));
}

}  // namespace
