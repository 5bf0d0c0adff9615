// The exit library exports exactly its eight entries and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"

namespace guard::testing {
namespace {

// Each line of nm's output for a defined symbol has three words, address, type and name, which the
// loop reads in step. Comparing whole sets makes a missing entry fail as surely as an extra one.
TEST(ExitLibrary, ExportsExactlyTheEightEntries) {
  ChildResult nm = RunProgram({"nm", "-D", "--defined-only", GUARD_BINARY_DIR "/exits/plr_exit.so"});
  ASSERT_EQ(nm.exit_code, 0) << nm.output;
  std::set<std::string> names;
  std::istringstream lines(nm.output);
  for (std::string address, type, name; lines >> address >> type >> name;) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"ChadExit", "Chl_Exit", "Clu_Exit", "MQStart", "PLR_Exit", "Rec_Exit",
                                          "Sec_Exit", "Send_Exit"}));
}

}  // namespace
}  // namespace guard::testing
