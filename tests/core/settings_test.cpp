#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "core/status.h"
#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using guard::testing::BindOver;
using guard::testing::kNoPrivateMounts;
using guard::testing::PrivateMountNamespace;
using guard::testing::RunInChild;
using guard::testing::TempDir;

// Prints "[NAME=value]" or "[NAME unset]" for the parent to check.
void Show(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr) {
    std::printf("[%s=%s]\n", name, value);
  } else {
    std::printf("[%s unset]\n", name);
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Configuration, LinesAreAppliedByTheLineRules) {
  TempDir dir;
  dir.Write("pelorine.conf",
            "# a comment without an equals sign\n"
            "PELORINE_SIGNING_ALGORITHM=HMACSHA1   \n"
            "  PELORINE_CCSID=819\n"
            "#x=1\n"
            "\n"
            "=no name\n"
            "PLRTEST_EQUALS=a=b\n"
            "PLRTEST_LAST=no line end");
  const std::string path = dir.File("pelorine.conf");
  auto result = RunInChild([&] {
    setenv("PELORINE_SIGNING_ALGORITHM", "RSAMD5", 1);
    const int first = guard::LoadConfiguration(path.c_str(), true);
    std::printf("[first=%d]\n", first);
    const int second = guard::LoadConfiguration(path.c_str(), false);
    std::printf("[second=%d]\n", second);
    for (const char* name : {"PELORINE_SIGNING_ALGORITHM", "  PELORINE_CCSID", "PELORINE_CCSID", "#x",
                             "# a comment without an equals sign", "PLRTEST_EQUALS", "PLRTEST_LAST"}) {
      Show(name);
    }
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  EXPECT_THAT(out, HasSubstr("[first=0]"));
  EXPECT_THAT(out, HasSubstr("[second=0]"));
  EXPECT_THAT(out, HasSubstr("[PELORINE_SIGNING_ALGORITHM=HMACSHA1]"));
  EXPECT_THAT(out, HasSubstr("[  PELORINE_CCSID=819]"));
  EXPECT_THAT(out, HasSubstr("[PELORINE_CCSID unset]"));
  EXPECT_THAT(out, HasSubstr("[#x=1]"));
  EXPECT_THAT(out, HasSubstr("[PLRTEST_EQUALS=a=b]"));
  EXPECT_THAT(out, HasSubstr("[PLRTEST_LAST=no line end]"));
  // The debug run says where it starts and ends; each file load names the file.
  EXPECT_THAT(out, HasSubstr("Start of SetEnvir\nSetting environment strings from " + path + "\n"));
  EXPECT_EQ(Count(out, "End of SetEnvir\n"), 1u);
  EXPECT_EQ(Count(out, "Setting environment strings from " + path + "\n"), 2u);
  // Applied lines are logged once: the second load changes nothing.
  EXPECT_EQ(Count(out, "\nPELORINE_SIGNING_ALGORITHM=HMACSHA1\n"), 1u);
  EXPECT_EQ(Count(out, "\n  PELORINE_CCSID=819\n"), 1u);
}

struct PathCase {
  const char* label;
  const char* name;
  const char* before;  // NULL: unset
  const char* line;
  const char* after;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.label; }

class PathRule : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathRule, SearchPathsAreExtendedOthersReplaced) {
  const PathCase& c = GetParam();
  TempDir dir;
  dir.Write("pelorine.conf", std::string(c.line) + "\n");
  const std::string path = dir.File("pelorine.conf");
  auto result = RunInChild([&] {
    if (c.before != nullptr) {
      setenv(c.name, c.before, 1);
    } else {
      unsetenv(c.name);
    }
    // Loading the same file again leaves the value as it is.
    for (int i = 0; i < 2; ++i) {
      if (guard::LoadConfiguration(path.c_str(), false) != 0) return 1;
    }
    Show(c.name);
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[" + std::string(c.name) + "=" + c.after + "]\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PathRule,
    ::testing::Values(PathCase{"appended", "PATH", "/usr/bin", "PATH=/opt/x/bin", "/usr/bin:/opt/x/bin"},
                      PathCase{"substring_kept", "PATH", "/usr/bin", "PATH=/usr", "/usr/bin"},
                      PathCase{"unset_taken", "LD_LIBRARY_PATH", nullptr, "LD_LIBRARY_PATH=/opt/lib", "/opt/lib"},
                      PathCase{"empty_taken", "LIBPATH", "", "LIBPATH=/opt/lib", "/opt/lib"},
                      PathCase{"shlib_appended", "SHLIB_PATH", "/a", "SHLIB_PATH=/b", "/a:/b"},
                      PathCase{"other_replaced", "PLRTEST_DIR", "/a", "PLRTEST_DIR=/b", "/b"},
                      PathCase{"case_matters", "path", "/a", "path=/b", "/b"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

TEST(Configuration, PasswordNeverReachesTheLog) {
  TempDir dir;
  dir.Write("pelorine.conf",
            "PELORINE_CERTDB_PASSWORD=Sekr1t-Value\n"
            "ldap_password_x=Other-Secret\n"
            "PELORINE_CCSID=819\n");
  const std::string path = dir.File("pelorine.conf");
  auto result = RunInChild([&] {
    const int rc = guard::LoadConfiguration(path.c_str(), true);
    const char* value = std::getenv("PELORINE_CERTDB_PASSWORD");
    const char* other = std::getenv("ldap_password_x");
    const bool applied = value != nullptr && std::string(value) == "Sekr1t-Value" && other != nullptr &&
                         std::string(other) == "Other-Secret";
    std::printf("[rc=%d applied=%d]\n", rc, applied ? 1 : 0);
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[rc=0 applied=1]"));
  EXPECT_THAT(result.output, HasSubstr("PELORINE_CERTDB_PASSWORD=********\n"));
  EXPECT_THAT(result.output, HasSubstr("ldap_password_x=********\n"));
  EXPECT_THAT(result.output, HasSubstr("PELORINE_CCSID=819\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Sekr1t")));
  EXPECT_THAT(result.output, Not(HasSubstr("Other-Secret")));
}

class WritableConfiguration : public ::testing::TestWithParam<int> {};

TEST_P(WritableConfiguration, IsRefused) {
  TempDir dir;
  dir.Write("pelorine.conf", "PLRTEST_REFUSED=yes\n", GetParam());
  const std::string path = dir.File("pelorine.conf");
  auto result = RunInChild([&] {
    const int rc = guard::LoadConfiguration(path.c_str(), false);
    std::printf("[rc=%d]\n", rc);
    Show("PLRTEST_REFUSED");
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[rc=" + std::to_string(guard::SystemError(EACCES)) + "]"));
  EXPECT_THAT(result.output, HasSubstr("[PLRTEST_REFUSED unset]"));
  EXPECT_THAT(result.output, HasSubstr("Configuration file " + path + " is writable by group or others"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WritableConfiguration, ::testing::Values(0666, 0620, 0602));

TEST(Configuration, OwnerWritableFileIsRead) {
  TempDir dir;
  dir.Write("pelorine.conf", "PLRTEST_READ=yes\n", 0644);
  const std::string path = dir.File("pelorine.conf");
  auto result = RunInChild([&] { return guard::LoadConfiguration(path.c_str(), false); });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(Configuration, MissingFileGivesSystemError) {
  TempDir dir;
  const std::string path = dir.File("absent.conf");
  auto result = RunInChild([&] {
    std::printf("[rc=%d]\n", guard::LoadConfiguration(path.c_str(), false));
    return 0;
  });
  EXPECT_THAT(result.output, HasSubstr("Unable to open " + path + ", No such file or directory\n"));
  EXPECT_THAT(result.output, HasSubstr("[rc=" + std::to_string(guard::SystemError(ENOENT)) + "]"));
}

// The fixed path is tried in a private mount namespace with a temporary
// directory bound over /var.
TEST(Configuration, SetEnvirReadsTheFixedPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("pelorine"));
  dir.Write("pelorine/pelorine.conf", "PLRTEST_FIXED=from the fixed path\n");
  auto result = RunInChild([&] {
    if (!PrivateMountNamespace() || !BindOver(dir.path(), "/var")) return kNoPrivateMounts;
    std::printf("[rc=%d]\n", SetEnvir(0, nullptr));
    Show("PLRTEST_FIXED");
    return 0;
  });
  if (result.exit_code == kNoPrivateMounts) GUARD_SKIP_WITHOUT("a private mount namespace");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Setting environment strings from /var/pelorine/pelorine.conf\n"));
  EXPECT_THAT(result.output, HasSubstr("[rc=0]\n[PLRTEST_FIXED=from the fixed path]\n"));
}

TEST(Settings, UnsetVariableGivesNullAndClearedCodes) {
  auto result = RunInChild([] {
    unsetenv("PLRTEST_NOT_SET");
    setenv("PLRTEST_SET", "value", 1);
    long index = 7;
    int returnCode = 7;
    long reasonCode = 7;
    const char* unset = TvdGetEnv("PLRTEST_NOT_SET", nullptr, &index, &returnCode, &reasonCode);
    const char* set = TvdGetEnv("PLRTEST_SET", nullptr, nullptr, nullptr, nullptr);
    std::printf("[%d %ld %d %ld %s]\n", unset == nullptr, index, returnCode, reasonCode, set);
    return 0;
  });
  EXPECT_THAT(result.output, HasSubstr("[1 0 0 0 value]"));
}

TEST(Settings, DataDirectoryDefaultsWhenUnsetOrEmpty) {
  auto result = RunInChild([] {
    unsetenv("PLRSDIR");
    std::printf("[%s]", guard::DataDirectory());
    setenv("PLRSDIR", "", 1);
    std::printf("[%s]", guard::DataDirectory());
    setenv("PLRSDIR", "/srv/plr", 1);
    std::printf("[%s]", guard::DataDirectory());
    return 0;
  });
  EXPECT_EQ(result.output, "[/var/pelorine][/var/pelorine][/srv/plr]");
}

}  // namespace
