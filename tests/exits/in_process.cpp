#include "tests/exits/in_process.h"

#include "tests/exits/private_var.h"

namespace guard::testing {

void InProcessExits::SetUp() {
  node_ = std::make_unique<ExitNode>("adminA");
  if (!UsePrivateVar(node_->var())) GTEST_SKIP() << "no private mount namespace here";
  node_->Configure(Configuration());
}

size_t Count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace guard::testing
