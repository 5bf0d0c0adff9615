// Every program answers --help with its usage and --version with its name
// and build, on standard output with exit status 0, before it does anything
// else: no server is started, and no argument is taken for an ID or a queue
// manager.
#include "core/program_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    {"samples/apisample", "Usage is: plr_op -{s|r|e|w|x|y|z}"},
    {"samples/apisamplec", "Usage is: plr_op -{s|r|e|w|x|y|z}"},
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

}  // namespace
