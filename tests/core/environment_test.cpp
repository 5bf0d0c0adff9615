#include "core/env/environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using guard::env::CallView;
using guard::env::Get;

std::string Value(const char* name) {
  const char* value = Get(name);
  return value == nullptr ? "(unset)" : value;
}

// A setting read in one call and changed by the program between calls, in
// each of the ways a program changes its environment, is read anew by the
// next call.
TEST(Environment, ChangeBetweenCallsIsSeen) {
  static char put[] = "PLR_ENV_TEST_A=put";
  const struct {
    const char* what;
    std::function<void()> change;
    const char* expected;
  } cases[] = {
      {"setenv", [] { setenv("PLR_ENV_TEST_A", "two", 1); }, "two"},
      {"setenv of another name", [] { setenv("PLR_ENV_TEST_B", "x", 1); }, "two"},
      {"putenv", [] { putenv(put); }, "put"},
      {"unsetenv", [] { unsetenv("PLR_ENV_TEST_A"); }, "(unset)"},
      {"setenv again", [] { setenv("PLR_ENV_TEST_A", "one", 1); }, "one"},
  };
  setenv("PLR_ENV_TEST_A", "one", 1);
  for (const auto& c : cases) {
    {
      CallView call;
      Value("PLR_ENV_TEST_A");
    }
    c.change();
    CallView call;
    EXPECT_EQ(Value("PLR_ENV_TEST_A"), c.expected) << c.what;
    EXPECT_EQ(Value("PLR_ENV_TEST_A"), c.expected) << c.what << ", read twice";
  }
  unsetenv("PLR_ENV_TEST_A");
  unsetenv("PLR_ENV_TEST_B");
}

// Within a call a change the system makes itself (a configuration file
// loaded) is seen at the next read, in nested calls too.
TEST(Environment, SystemsOwnChangeWithinACallIsSeen) {
  setenv("PLR_ENV_TEST_C", "before", 1);
  CallView outer;
  CallView inner;
  EXPECT_EQ(Value("PLR_ENV_TEST_C"), "before");
  {
    auto lock = guard::env::LockForWriting();
    setenv("PLR_ENV_TEST_C", "after", 1);
  }
  EXPECT_EQ(Value("PLR_ENV_TEST_C"), "after");
  unsetenv("PLR_ENV_TEST_C");
}

// Names the thread cannot remember (too long, or more than it keeps) are
// read every time and still give their own values.
TEST(Environment, ManyAndLongNamesGiveTheirOwnValues) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("PLR_ENV_TEST_MANY_" + std::to_string(i));
  names.push_back("PLR_ENV_TEST_" + std::string(80, 'L'));
  for (size_t i = 0; i < names.size(); ++i) setenv(names[i].c_str(), std::to_string(i).c_str(), 1);
  CallView call;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Value(names[i].c_str()), std::to_string(i)) << names[i];
  }
  EXPECT_EQ(Value((names.back() + "X").c_str()), "(unset)");
  EXPECT_EQ(Value("PLR_ENV_TEST_MANY_"), "(unset)");
  for (const std::string& name : names) unsetenv(name.c_str());
}

// A name found again at an address it was first read from gives that name's
// value only while the address still holds that name: one buffer that holds
// one name after another, shorter and longer, gives each its own value.
TEST(Environment, OneBufferOfSeveralNamesGivesEachItsValue) {
  setenv("PLR_ENV_TEST_D", "d", 1);
  setenv("PLR_ENV_TEST_DD", "dd", 1);
  setenv("PLR_ENV_TEST_E", "e", 1);
  char name[32];
  CallView call;
  for (const auto& [asked, expected] : {std::pair{"PLR_ENV_TEST_DD", "dd"}, std::pair{"PLR_ENV_TEST_D", "d"},
                                        std::pair{"PLR_ENV_TEST_E", "e"}, std::pair{"PLR_ENV_TEST_DD", "dd"},
                                        std::pair{"PLR_ENV_TEST_F", "(unset)"}}) {
    std::snprintf(name, sizeof name, "%s", asked);
    EXPECT_EQ(Value(name), expected) << asked;
  }
  unsetenv("PLR_ENV_TEST_D");
  unsetenv("PLR_ENV_TEST_DD");
  unsetenv("PLR_ENV_TEST_E");
}

// What a thread works out from a setting is worked out again once the
// setting changes, between calls or by the system's own write within one,
// and not while it stays.
TEST(Environment, WorkedOutValueFollowsTheSetting) {
  int derivations = 0;
  guard::env::Remembered<std::string> remembered;
  const auto worked = [&] {
    return remembered.Get([&] {
      ++derivations;
      return Value("PLR_ENV_TEST_G");
    });
  };
  setenv("PLR_ENV_TEST_G", "one", 1);
  {
    CallView call;
    EXPECT_EQ(worked(), "one");
    EXPECT_EQ(worked(), "one");
    EXPECT_EQ(derivations, 1);
  }
  setenv("PLR_ENV_TEST_G", "two", 1);
  {
    CallView call;
    EXPECT_EQ(worked(), "two");
    {
      auto lock = guard::env::LockForWriting();
      unsetenv("PLR_ENV_TEST_G");
    }
    EXPECT_EQ(worked(), "(unset)");
  }
  EXPECT_EQ(worked(), "(unset)");
  unsetenv("PLR_ENV_TEST_G");
}

}  // namespace
