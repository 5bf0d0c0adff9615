// The Java class and its natives run by a JVM against a real database server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "guard_api.h"
#include "tests/api/api_users.h"

namespace guard {
namespace {

using ::testing::HasSubstr;

TEST(JavaNatives, SignEncryptAndAnalyseThroughTheJvm) {
  testing::StartApiUsers();
  const testing::AdminSystem& system = *testing::SharedApiSystem();
  const testing::ChildResult run = system.Run(
      JAVA_PROGRAM, {"-Dpelorine.library=" PLR_JAPI_LIBRARY, "-cp", PELORINE_JAR ":" CHECK_JAR, "PelorineCheck",
                     testing::kSigner.id, testing::kSigner.password, testing::kRecipient.id,
                     testing::kRecipient.password});
  testing::StopApiUsers();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("all checks passed"));
  EXPECT_THAT(run.output, HasSubstr(std::string("before any failure: ") + PLR_ErrorMsg(0) + "\n"));
  EXPECT_THAT(run.output, HasSubstr("no context: Thread-level storage has not been allocated"));
  EXPECT_THAT(run.output, HasSubstr("too short: Output buffer too short"));
}

}  // namespace
}  // namespace guard
