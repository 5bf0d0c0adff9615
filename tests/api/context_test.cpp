#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "guard_api.h"
#include "tests/support/child_process.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ApiServices, ApplicationFieldsAreTheLayoutSizes) {
  PLRAPPFIELDS fields;
  std::memset(&fields, 0xff, sizeof fields);
  PLR_GetApplicationFields(&fields);
  EXPECT_EQ(fields.version, 1);
  EXPECT_EQ(fields.securityTrailerSize, 208);
  EXPECT_EQ(fields.securityTrailerEncryptionSectionSize, 156);
  EXPECT_EQ(fields.securityTrailerSignatureSectionSize, 156);
  EXPECT_EQ(fields.securityTrailerRangeSectionSize, 160);
  EXPECT_EQ(fields.securityTrailerClusterSectionSize, 56);
}

TEST(ApiServices, VersionHoldsTheApiTextOnlyWhenThereIsRoom) {
  const std::string core = "GuardCore: " GUARD_BUILD_ID "d ";
  const std::string api = std::string("GuardApi: " GUARD_BUILD_ID "d ").substr(0, 20);
  char small[30];
  std::memset(small, 'x', sizeof small);
  PLR_Version(small, sizeof small);
  EXPECT_EQ(std::string(small), core.substr(0, 20));
  for (char c : std::string(small + std::strlen(small), small + sizeof small)) EXPECT_EQ(c, '\0');

  char large[80];
  std::memset(large, 'x', sizeof large);
  PLR_Version(large, sizeof large);
  EXPECT_EQ(std::string(large), core.substr(0, 20) + " " + api);

  // Exactly one byte short of room for the blank, the field and a terminator.
  const int edge = static_cast<int>(core.substr(0, 20).size()) + 21;
  std::string buffer(edge, 'x');
  PLR_Version(buffer.data(), edge);
  EXPECT_EQ(std::string(buffer.c_str()), core.substr(0, 20));
  buffer.assign(edge + 1, 'x');
  PLR_Version(buffer.data(), edge + 1);
  EXPECT_EQ(std::string(buffer.c_str()), core.substr(0, 20) + " " + api);
}

TEST(ApiServices, ErrorTexts) {
  EXPECT_STREQ(PLR_ErrorMsg(1030), "Output buffer too short");
  EXPECT_STREQ(PLR_ErrorMsg(1120), "Thread-level storage has not been allocated");
}

TEST(ApiServices, SetLocalCcsidIsProcessWide) {
  const auto child = guard::testing::RunInChild([] {
    if (PLR_SetLocalCCSID(500) != 0) return 1;
    long seen = 0;
    std::thread([&] { seen = getLocalCCSID(); }).join();
    return seen == 500 && getLocalCCSID() == 500 ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

// Threads that end without destroying their context, as the threads of a
// pool the application does not control do, leave nothing behind: memory
// stays flat over thousands of them.
TEST(ApiServices, AThreadThatEndsWithoutDestroyingItsContextLeavesNothingBehind) {
  const auto child = guard::testing::RunInChild([] {
    guard::testing::TempDir dir;
    setenv("PLRSDIR", dir.path().c_str(), 1);
    const auto threads = [](int count) {
      for (int i = 0; i < count; ++i) {
        int created = -1;
        std::thread([&] {
          PLR_APICONTEXT context{};
          created = PLR_CreateAPIContext(&context);
        }).join();
        if (created != 0) return false;
      }
      return true;
    };
    if (!threads(100)) return 1;
    const size_t before = guard::testing::HeapInUse();
    if (!threads(2000)) return 1;
    const size_t grown = guard::testing::HeapInUse() > before ? guard::testing::HeapInUse() - before : 0;
    std::printf("grown by %zu bytes\n", grown);
    std::fflush(stdout);
    return grown < 512 * 1024 ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

}  // namespace
