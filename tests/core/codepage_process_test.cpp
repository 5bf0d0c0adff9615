// The local CCSID and the fixed table directory are kept per process, so
// each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/codepage.h"
#include "core/status.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::RunInChild;
using testing::TempDir;

// Exit codes of the children name the first check that failed.
#define CHECK_OR_EXIT(condition, code) \
  if (!(condition)) return code

TEST(LocalCcsid, FallsBackToTheEnvironmentUntilSet) {
  auto result = RunInChild([] {
    unsetenv("PELORINE_CCSID");
    CHECK_OR_EXIT(getLocalCCSID() == 0, 1);
    setenv("PELORINE_CCSID", "not a number", 1);
    CHECK_OR_EXIT(getLocalCCSID() == 0, 2);
    setenv("PELORINE_CCSID", "819", 1);
    CHECK_OR_EXIT(getLocalCCSID() == 819, 3);
    setenv("PELORINE_CCSID", "1208", 1);
    CHECK_OR_EXIT(getLocalCCSID() == 819, 4);  // kept once found
    setLocalCCSID(37);
    CHECK_OR_EXIT(getLocalCCSID() == 37, 5);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(LocalCcsid, ThreadValueWinsOnlyOnItsThread) {
  auto result = RunInChild([] {
    unsetenv("PELORINE_CCSID");
    setLocalCCSID(819);
    setThreadLocalCCSID(500);
    CHECK_OR_EXIT(getLocalCCSID() == 500, 1);
    long seen_elsewhere = 0;
    std::thread([&] { seen_elsewhere = getLocalCCSID(); }).join();
    CHECK_OR_EXIT(seen_elsewhere == 819, 2);
    setLocalCCSID(37);
    CHECK_OR_EXIT(getLocalCCSID() == 500, 3);
    clearThreadLocalCCSID();
    CHECK_OR_EXIT(getLocalCCSID() == 37, 4);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// Runs `body` in a child whose /var is a private copy holding the shipped
// tables in /var/pelorine/conv, so the fixed directory is ours alone.
testing::ChildResult RunWithShippedTables(const std::function<int()>& body) {
  TempDir root;
  std::filesystem::create_directories(root.File("pelorine/conv"));
  std::filesystem::copy(GUARD_SOURCE_DIR "/data/conv", root.File("pelorine/conv"));
  return RunInChild([&] {
    CHECK_OR_EXIT(testing::PrivateMountNamespace(), 100);
    CHECK_OR_EXIT(testing::BindOver(root.path(), "/var"), 102);
    return body();
  });
}

TEST(ConvertStringUsingCCSID, UsesTheFixedDirectoryAndTheLocalCcsid) {
  auto result = RunWithShippedTables([] {
    unsetenv("PELORINE_CCSID");
    std::string text = "\xC1\x81\x4A";
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 500) == kLocalCcsidNotSet, 1);
    CHECK_OR_EXIT(text == "\xC1\x81\x4A", 2);
    setenv("PELORINE_CCSID", "819", 1);
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 500) == kOk, 3);
    CHECK_OR_EXIT(text == "Aa[", 4);
    // A new local CCSID: 500 to 37 has no table, 819 to 37 has.
    setLocalCCSID(37);
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 500) == kConversionTablesNotFound, 5);
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 500) == kConvertInternalError, 6);
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 819) == kOk, 7);
    CHECK_OR_EXIT(text == "\xC1\x81\xBA", 8);
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), -1, 819) == kInvalidParameters, 9);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// A tree installed elsewhere (a user's own data directory) is named by
// PELORINE_CONV_DIR; tables that are missing are said once, not on every
// conversion.
TEST(ConvertStringUsingCCSID, ReadsTheTablesWhereTheSettingSaysAndLogsMissingOnesOnce) {
  auto shipped = RunInChild([] {
    setenv("PELORINE_CONV_DIR", GUARD_SOURCE_DIR "/data/conv", 1);
    setenv("PELORINE_CCSID", "819", 1);
    std::string text = "\xC1\x81\x4A";
    CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 3, 500) == kOk, 1);
    CHECK_OR_EXIT(text == "Aa[", 2);
    setLocalCCSID(37);
    for (int i = 0; i < 3; ++i) ConvertStringUsingCCSID(text.data(), 3, 500);
    return 0;
  });
  EXPECT_EQ(shipped.exit_code, 0) << shipped.output;
  EXPECT_EQ(shipped.output, "No usable code-page conversion table from CCSID 500 to CCSID 37 in " GUARD_SOURCE_DIR
                            "/data/conv: text fields are not converted\n");

  TempDir empty;
  auto missing = RunInChild([&] {
    setenv("PELORINE_CONV_DIR", empty.File("none").c_str(), 1);
    setenv("PELORINE_CCSID", "819", 1);
    std::string text = "\xC1";
    for (int i = 0; i < 3; ++i) CHECK_OR_EXIT(ConvertStringUsingCCSID(text.data(), 1, 500) != kOk, 1);
    CHECK_OR_EXIT(text == "\xC1", 2);
    return 0;
  });
  EXPECT_EQ(missing.exit_code, 0) << missing.output;
  EXPECT_EQ(missing.output, "Code-page conversion tables not found in " + empty.File("none") +
                                " (No such file or directory): text fields are not converted; PELORINE_CONV_DIR "
                                "names where they were installed\n");
}

}  // namespace
}  // namespace guard
