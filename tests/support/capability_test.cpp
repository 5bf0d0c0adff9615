#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

// The probe's output with its skip marks in lower case: CTest takes a test
// whose output shows "[  SKIPPED ]" for skipped, failed or not.
std::string Shown(std::string output) {
  for (size_t at = output.find("SKIPPED"); at != std::string::npos; at = output.find("SKIPPED", at)) {
    output.replace(at, 7, "skipped");
  }
  return output;
}

// A missing capability skips the test on a developer's machine and fails
// the run under CI=true; any other value of CI is a developer's machine.
TEST(Capability, AMissingCapabilityFailsTheRunOnlyUnderCi) {
  const struct {
    const char* ci;
    int exit_code;
    const char* shown;
  } cases[] = {
      {nullptr, 0, "[  skipped ] Probe.LacksACapability"},
      {"CI=false", 0, "[  skipped ] Probe.LacksACapability"},
      {"CI=true", 1, "this machine lacks a probe's capability, which a run under CI=true needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "CI unset");
    const ChildResult r = RunProgram({GUARD_BINARY_DIR "/tests/capability_probe"}, {},
                                     c.ci ? std::vector<std::string>{c.ci} : std::vector<std::string>{},
                                     [&] { return c.ci ? 0 : unsetenv("CI"); });
    EXPECT_EQ(r.exit_code, c.exit_code) << Shown(r.output);
    EXPECT_THAT(Shown(r.output), HasSubstr(c.shown));
  }
}

}  // namespace
}  // namespace guard::testing
