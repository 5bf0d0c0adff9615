#include "tests/exits/in_process.h"

#include "tests/exits/private_var.h"

namespace guard::testing {

void InProcessExits::SetUp() {
  node_ = std::make_unique<ExitNode>("adminA");
  if (!UsePrivateVar(node_->var())) GTEST_SKIP() << "no private mount namespace here";
  node_->Configure(Configuration());
}

}  // namespace guard::testing
