// The demonstration behind the README's first command, run as `make demo`
// runs it, with its output checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;

TEST(Demo, ShowsAllFourPartsThrough) {
  auto result = testing::RunProgram({"/bin/bash", std::string(GUARD_SOURCE_DIR) + "/scripts/demo.sh", GUARD_BINARY_DIR});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  // One node: alice's order sealed for bob and signed by her, as bob got it.
  EXPECT_THAT(out, HasSubstr("User id <alice> added successfully."));
  EXPECT_THAT(out, HasSubstr("On the queue the body is unreadable: 0 readable copies of the order"));
  EXPECT_THAT(out, HasSubstr("Message was signed by or encrypted for alice"));
  EXPECT_THAT(out, HasSubstr("Message #1 start\r\norder 42: 3 crates of pears\n\r\nMessage #1 end"));
  // Two nodes: alice's key carried by an export message and registered on B,
  // where her signed order then verifies.
  EXPECT_THAT(out, HasSubstr("User/Admin id(s) imported successfully from file"));
  EXPECT_THAT(out, HasSubstr("plr_read.log: ChkCmd(): 1 messages processed"));
  EXPECT_THAT(out, HasSubstr("      alice (4) (publ_klen="));
  EXPECT_THAT(out, HasSubstr("Message #1 start\r\norder 43: 7 crates of plums, alice\n\r\nMessage #1 end"));
  EXPECT_THAT(out, HasSubstr("== Done: the signature of a user of node A was verified on node B"));
  // Three: an order no application protected, signed by the exit at A's
  // channel end, relayed by a hub without exits, restored by B's exit.
  EXPECT_THAT(out, HasSubstr("the order carries 1 trailer(s) of the exits (origin tag NODE),\n"
                             "signed by adminA, with the format '        ' in its header"));
  EXPECT_THAT(out, HasSubstr("from ORDERS, format 'MQSTR'"));
  EXPECT_THAT(out, HasSubstr("The order as it arrived:\norder 44: 9 crates of quinces\n"));
  EXPECT_THAT(out, HasSubstr("== Done: an order no application protected crossed the hub signed and arrived"));
  // Four: each end's security exit proved the other's administrator, the
  // order sealed for B's waited unreadable at B's gateway and arrived as it
  // was put.
  EXPECT_THAT(out, HasSubstr("  A: Partner proved: adminB\n  B: Partner proved: adminA\n"));
  EXPECT_THAT(out, HasSubstr("== On the gateway's transmission queue the order is unreadable\n"
                             "  0 readable copies of the order; "));
  EXPECT_THAT(out, HasSubstr("where the application put 35, beginning\n"));
  EXPECT_THAT(out, HasSubstr("  got 35 bytes from ORDERS, format 'MQSTR'"));
  EXPECT_THAT(out, HasSubstr("order 45: 2 crates of figs, sealed\n"));
  EXPECT_THAT(out, HasSubstr("== Done: the order crossed the gateway sealed, and only B could read it"));
}

}  // namespace
}  // namespace guard
