// A test that needs something of the machine it runs on (a private mount
// namespace, root, an installed server) is skipped where that is missing on
// a developer's machine. Under CI=true, as CI runs, it fails instead: a CI
// machine that lost a capability shows at once rather than reporting green.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace guard::testing {

// True when the run must have every capability its tests need (CI=true).
bool EveryCapabilityRequired();

// The skip's text for want of `capability`; under CI=true it first records
// a failure at `file`:`line`, which outweighs the skip.
std::string Missing(std::string_view capability, const char* file, int line);

}  // namespace guard::testing

// Ends the test for want of `capability` (a text naming what is missing):
// a skip, or under CI=true a failure.
#define GUARD_SKIP_WITHOUT(capability) GTEST_SKIP() << ::guard::testing::Missing((capability), __FILE__, __LINE__)
