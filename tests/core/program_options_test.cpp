// Every program answers --help with its usage and --version with its name
// and build, on standard output with exit status 0, before it does anything
// else: no server is started, and no argument is taken for an ID or a queue
// manager.
#include "core/program_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using guard::testing::RunProgram;

struct Program {
  const char* path;  // below the build folder
  const char* usage;  // the first words of its usage
};

constexpr Program kPrograms[] = {
    {"admin/plr_adm", "Usage is:\nplr_adm [adminID adminPwd] -a -f filename\n"},
    {"admin/plr_admc", "Usage is:\nplr_admc [adminID adminPwd] -a -f filename\n"},
    {"keyhost/keyhost", "Usage is: keyhost [DEBUG] [FILE=database-file]\n"},
    {"convert/tvdconv", "Usage is: tvdconv [admin_id] [admin_password]\n"},
    {"reader/plr_read", "Usage is: plr_read [qmgr | trigger-message]\n"},
    {"samples/plr_op", "Usage is: plr_op -{s|r|e|w|x|y|z}"},
    {"samples/apisample", "Usage is: apisample -{s|r|e|w|x|y|z}"},
    {"samples/apisamplec", "Usage is: apisamplec -{s|r|e|w|x|y|z}"},
    {"mqtools/plr_mqm", "usage: plr_mqm COMMAND QMGR"},
    {"mqtools/plr_mqtrm", "usage: plr_mqtrm QMGR INITQ"},
    {"mqtools/plr_mqagent", "usage: plr_mqagent start QMGR CHANNEL"},
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ProgramOptions, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
  guard::testing::TempDir dir;
  const std::vector<std::string> env{"PLRSDIR=" + dir.path(), "PELORINE_MQ_ROOT=" + dir.File("mq"),
                                     "PELORINE_ERROR_FILE=" + dir.File("error")};
  for (const Program& program : kPrograms) {
    const std::string path = std::string(GUARD_BINARY_DIR) + "/" + program.path;
    SCOPED_TRACE(program.path);
    const auto help = RunProgram({path, "--help"}, {}, env);
    EXPECT_EQ(help.exit_code, 0) << help.output;
    EXPECT_THAT(help.output, StartsWith(program.usage));
    EXPECT_EQ(help.output.back(), '\n');
    const auto version = RunProgram({path, "--version"}, {}, env);
    EXPECT_EQ(version.exit_code, 0) << version.output;
    EXPECT_EQ(version.output, BaseName(program.path) + " " GUARD_BUILD_ID "\n");
  }
  // Nothing was started or created: no key server, no log, no queue manager.
  struct stat st {};
  EXPECT_NE(stat(dir.File("plr.keyhost").c_str(), &st), 0);
  EXPECT_NE(stat(dir.File("keyhost.log").c_str(), &st), 0);
  EXPECT_NE(stat(dir.File("mq").c_str(), &st), 0);
}

// Only the whole option, as the one argument, is answered: anything else is
// left to the program.
TEST(ProgramOptions, OnlyTheWholeOptionIsAnswered) {
  auto answer = [](const char* option) {
    return guard::testing::RunInChild([option] {
      char program[] = "/opt/x/bin/tool";
      std::string argument = option;
      char* argv[] = {program, argument.data(), nullptr};
      return guard::AnsweredHelpOrVersion(2, argv, "usage: tool") ? 0 : 1;
    });
  };
  const auto help = answer("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output, "usage: tool\n");
  const auto other = answer("--helpful");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.output, "");
}

// Every file and folder below `root`, by path.
std::set<std::string> Entries(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) entries.insert(entry.path());
  return entries;
}

// Far beyond what any refusal takes, even on a loaded machine.
constexpr unsigned kBoundSeconds = 30;

// A program run that must end with `exit` (never 0) and say `says`.
struct Refused {
  const char* path;  // below the build folder
  std::vector<std::string> args;
  const char* input;
  int exit;
  const char* says;
  std::vector<std::string> env = {};  // entries of its own, after the test's
};

// A wrong option ends every program at once, with a status that is not 0 and
// nothing made: no database, no log, no key server, no queue manager, no
// certificate store.
TEST(ProgramOptions, AWrongOptionEndsEveryProgramWithAFailureAndMakesNothing) {
  guard::testing::TempDir dir;
  const std::vector<std::string> env{"PLRSDIR=" + dir.path(), "PELORINE_MQ_ROOT=" + dir.File("mq"),
                                     "PELORINE_ERROR_FILE=" + dir.File("error")};
  const Refused cases[] = {
      {"keyhost/keyhost", {"-h"}, "", 2, "keyhost: unknown argument -h\nUsage is: keyhost"},
      {"keyhost/keyhost", {"--debug"}, "", 2, "unknown argument --debug"},
      {"keyhost/keyhost", {"DEBUG", "--verison"}, "", 2, "unknown argument --verison"},
      {"convert/tvdconv", {"-h"}, "", 1, "Usage is: tvdconv"},
      {"reader/plr_read", {"-x"}, "", 2, "plr_read: an option is not a queue manager name"},
      {"samples/plr_op", {"-h"}, "", 1, "Invalid option <-h>"},
      {"samples/apisample", {"-h"}, "", 1, "Invalid option <-h>"},
      {"samples/apisamplec", {"-e", "-f", "m", "-q", "Q", "-k"}, "", 1, "Invalid option <-k>"},
      {"admin/plr_adm", {"admin", "pw", "-Z"}, "", 3, "Invalid option <-Z>"},
      {"mqtools/plr_mqm", {"create", "QM1", "--bogus"}, "", 1, "unknown option --bogus for create"},
      {"mqtools/plr_mqtrm", {"-h"}, "", 1, "usage: plr_mqtrm"},
      {"mqtools/plr_mqagent", {"-h"}, "", 1, "usage: plr_mqagent"},
  };
  const std::set<std::string> before = Entries(dir.path());
  for (const Refused& c : cases) {
    std::vector<std::string> argv{std::string(GUARD_BINARY_DIR) + "/" + c.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(c.path) + " " + c.args.back());
    // A program that takes the option for something to serve is ended by
    // the bound instead of holding up the test.
    const auto run = RunProgram(argv, c.input, env, [] {
      alarm(kBoundSeconds);
      return 0;
    });
    EXPECT_EQ(run.exit_code, c.exit) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
    EXPECT_EQ(Entries(dir.path()), before);
  }
}

// An operation that fails ends its program with a status that is not 0 and
// the reason named, and starts no key server and makes no user database.
TEST(ProgramOptions, AFailedOperationEndsEveryProgramWithAFailure) {
  guard::testing::TempDir dir;
  const std::string data = dir.File("data");
  ASSERT_EQ(mkdir(data.c_str(), 0770), 0);
  dir.Write("order.txt", "order 42\n");
  const std::vector<std::string> env{"PLRSDIR=" + data, "PELORINE_MQ_ROOT=" + dir.File("mq"),
                                     "PELORINE_ERROR_FILE=" + dir.File("error"), "PATH=/nonexistent"};
  const std::string mqm = std::string(GUARD_BINARY_DIR) + "/mqtools/plr_mqm";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", "QM1"}, {"define-local", "QM1", "XQ", "--xmitq-usage"},
        {"define-channel", "QM1", "TO.QM2", "--type=sdr", "--conname=" + dir.File("nobody.sock"), "--xmitq=XQ"}}) {
    std::vector<std::string> argv{mqm};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(RunProgram(argv, {}, env).exit_code, 0) << args[0];
  }
  const std::string order = dir.File("order.txt");
  const Refused cases[] = {
      // A queue that does not exist: MQOPEN fails, nothing is put.
      {"samples/plr_op", {"-e", "-f", order, "-q", "NOSUCH", "-m", "QM1"}, "bob\n", 255,
       "\nMQOPEN Failed (MQRC_UNKNOWN_OBJECT_NAME)\nUnable to open queue for output"},
      {"samples/apisample", {"-e", "-f", order, "-q", "NOSUCH", "-m", "QM1"}, "bob\n", 255,
       "\nMQOPEN Failed (MQRC_UNKNOWN_OBJECT_NAME)"},
      {"samples/apisample", {"-g", "-f", order, "-l", "100", "-q", "NOSUCH", "-m", "QM1"}, "bob\nbob-pw\n", 255,
       "\nUnable to open queue for input"},
      // A data directory that is not there: the key server cannot serve.
      {"keyhost/keyhost", {"DEBUG"}, "", 1, "", {"PLRSDIR=" + dir.File("nofolder")}},
      {"convert/tvdconv", {"admin", "admin-pw"}, "", 3, "Unable to convert database"},
      {"reader/plr_read", {"QM9"}, "", 1, ""},
      {"mqtools/plr_mqtrm", {"QM9", "INITQ"}, "", 1, "ended with reason 2058 (MQRC_Q_MGR_NAME_ERROR)"},
      {"mqtools/plr_mqagent", {"start", "QM9", "TO.QM1"}, "", 1, "no queue manager QM9"},
      {"mqtools/plr_mqagent", {"start", "QM1", "TO.QM2"}, "", 1, "reason 2059 (MQRC_Q_MGR_NOT_AVAILABLE)"},
      {"mqtools/plr_mqm", {"show", "QM9"}, "", 1, "reason 2058 (MQRC_Q_MGR_NAME_ERROR)"},
  };
  for (const Refused& c : cases) {
    std::vector<std::string> argv{std::string(GUARD_BINARY_DIR) + "/" + c.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(c.path) + " " + c.args.front());
    std::vector<std::string> environment = env;
    environment.insert(environment.end(), c.env.begin(), c.env.end());
    const auto run = RunProgram(argv, c.input, environment);
    EXPECT_EQ(run.exit_code, c.exit) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
    struct stat st {};
    for (const char* made : {"PLRS.USR", "plr.keyhost", "keyhost.log"}) {
      EXPECT_NE(stat((data + "/" + made).c_str(), &st), 0) << made;
    }
  }
}

}  // namespace
