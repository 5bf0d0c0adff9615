/*
 * Creates the node before its directory becomes this process's /var, then writes the lines the
 * derived fixture supplies.
 */
#include "tests/exits/in_process.h"

#include "tests/exits/private_var.h"
#include "tests/support/capability.h"

namespace guard::testing {

void InProcessExits::SetUp() {
  node_ = std::make_unique<ExitNode>("adminA");
  if (!UsePrivateVar(node_->var())) GUARD_SKIP_WITHOUT("a private mount namespace");
  node_->Configure(Configuration());
}

}  // namespace guard::testing
