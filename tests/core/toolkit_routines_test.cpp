#include "core/toolkit_routines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/banner.h"

namespace {

TEST(ToolkitRoutines, ZeroLengthsTouchNothing) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(T_memset(buffer, 'x', 0), buffer);
  EXPECT_EQ(T_memcpy(buffer, nullptr, 0), buffer);
  EXPECT_EQ(T_memmove(buffer, nullptr, 0), buffer);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(T_memcpy(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(T_memcmp(nullptr, buffer, 0), 0);
  EXPECT_EQ(T_memcmp("abc", "abd", 0), 0);
}

TEST(ToolkitRoutines, BehaveAsTheLibraryOtherwise) {
  char buffer[8] = "abcdef";
  EXPECT_EQ(T_memmove(buffer + 1, buffer, 5), buffer + 1);
  EXPECT_STREQ(buffer, "aabcde");
  EXPECT_EQ(T_memset(buffer, 'z', 2), buffer);
  EXPECT_LT(T_memcmp("abc", "abd", 3), 0);
  char copy[8];
  EXPECT_EQ(T_strcpy(copy, "xyz"), copy);
  EXPECT_EQ(T_strlen(copy), 3u);
  EXPECT_EQ(T_strcmp(copy, "xyz"), 0);
  time_t stored = 0;
  const time_t returned = T_time(&stored);
  EXPECT_EQ(returned, stored);
}

TEST(ToolkitRoutines, AllocationsAreNeverEmpty) {
  auto* one = static_cast<unsigned char*>(T_malloc(0));
  ASSERT_NE(one, nullptr);
  one[0] = 0xA5;  // the one byte is usable
  auto* grown = static_cast<unsigned char*>(T_realloc(one, 0));
  ASSERT_NE(grown, nullptr);
  grown[0] = 0x5A;
  T_free(grown);

  auto* fresh = static_cast<char*>(T_realloc(nullptr, 10));
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 'q', 10);
  fresh = static_cast<char*>(T_realloc(fresh, 20));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::string(fresh, 10), std::string(10, 'q'));
  T_free(fresh);
  T_free(nullptr);
}

TEST(Banner, NamesTheProductAndBuild) {
  ::testing::internal::CaptureStdout();
  print_copyright();
  const std::string banner = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(banner, ::testing::HasSubstr("Lumivar Secure"));
  EXPECT_THAT(banner, ::testing::HasSubstr(GUARD_BUILD_ID));
}

}  // namespace
