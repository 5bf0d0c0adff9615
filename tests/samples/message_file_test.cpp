#include "samples/message_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using guard::samples::ReadData;
using guard::samples::SaveData;
using guard::testing::TempDir;

std::string Record(int n, const std::string& body) {
  return "\r\nMessage #" + std::to_string(n) + " start\r\n" + body + "\r\nMessage #" +
         std::to_string(n) + " end";
}

TEST(SampleFiles, SavedRecordsReplaceThenAppend) {
  TempDir dir;
  const std::string file = dir.File("saved");
  dir.Write("saved", "old contents");
  const std::string first("first\0body", 10);
  testing::internal::CaptureStdout();
  // A run whose first saved message is number 3 (earlier gets failed) still
  // replaces what an earlier run left.
  ASSERT_EQ(SaveData(3, file.c_str(), first.data(), static_cast<long>(first.size()), true), 0);
  ASSERT_EQ(SaveData(4, file.c_str(), "second", 6, false), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir.Read("saved"), Record(3, first) + Record(4, "second"));
  EXPECT_EQ(out, "\nSaving message 3 into " + file + "\nSaving message 4 into " + file);

  ASSERT_EQ(SaveData(1, file.c_str(), "x", 1, true), 0);
  EXPECT_EQ(dir.Read("saved"), Record(1, "x"));
}

TEST(SampleFiles, SaveIntoAMissingDirectoryFails) {
  TempDir dir;
  const std::string file = dir.File("none/saved");
  testing::internal::CaptureStdout();
  EXPECT_EQ(SaveData(1, file.c_str(), "x", 1, true), ENOENT);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\nError opening " + file + " (errno=2) for writing"),
            std::string::npos);
}

TEST(SampleFiles, ReadWholeFileOrFail) {
  TempDir dir;
  const std::string body("line one\r\n\0\xff", 12);
  dir.Write("msg", body);
  std::vector<unsigned char> data;
  ASSERT_EQ(ReadData(dir.File("msg").c_str(), data), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), body);

  struct Case {
    std::string name;
    int status;
    std::string message;
  };
  dir.Write("empty", "");
  mkdir(dir.File("adir").c_str(), 0700);
  const Case cases[] = {
      {"missing", ENOENT, "\nError opening " + dir.File("missing") + " (errno=2) for reading"},
      {"empty", -1, "returned by ftell(" + dir.File("empty") + ")"},
      {"adir", EISDIR, "\nError opening " + dir.File("adir") + " (errno=21) for reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadData(dir.File(c.name).c_str(), data), c.status);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_TRUE(data.empty());
  }
}

}  // namespace
