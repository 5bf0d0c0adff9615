// A test that finds its capability missing, for the capability test to run
// with and without CI=true.
#include "tests/support/capability.h"

TEST(Probe, LacksACapability) { GUARD_SKIP_WITHOUT("a probe's capability"); }
