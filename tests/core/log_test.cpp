#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "area/data_area.h"
#include "core/status.h"
#include "tests/core/exit_records.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using guard::testing::ChannelDefinition;
using guard::testing::ExitParms;
using guard::testing::RunInChild;
using guard::testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

struct NameCase {
  const char* label;
  const char* channel;  // NULL: no channel name
  const char* file;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class ChannelLogName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ChannelLogName, FollowsTheChannelName) {
  char name[guard::kLogNameSize];
  guard::ChannelLogName(GetParam().channel, name, sizeof name);
  EXPECT_STREQ(name, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ChannelLogName,
    ::testing::Values(NameCase{"slash_and_blanks", "TO.QM2/A            ", "plr_exit.TO.QM2&A.log"},
                      NameCase{"twenty_four_characters", "ABCDEFGHIJKLMNOPQRSTUVWX", "plr_exit.ABCDEFGHIJKLMNOPQRST.log"},
                      NameCase{"blank_inside", "CH1 REST", "plr_exit.CH1.log"},
                      NameCase{"no_name", nullptr, "plr_exit.log"},
                      NameCase{"all_blank", "                    ", "plr_exit.log"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// The program log and the exit-mode switch are process-wide: every test
// below runs its logging in a child process.

TEST(ProgramLog, StandardOutputUntilALogIsOpen) {
  TempDir dir;
  auto result = RunInChild([&] {
    setenv("PLRSDIR", dir.path().c_str(), 1);
    LogMsg("to standard output\n");
    LogMsg(nullptr);
    if (OpenLog("plr_read.log") != 0) return 1;
    LogMsg("to the log %d %s\n");  // written as it stands, never as a format
    CloseLog();
    LogMsg("\nback to standard output\n");
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "to standard output\n(null)\nback to standard output\n");
  EXPECT_EQ(dir.Read("plr_read.log"), "to the log %d %s\n");
  EXPECT_EQ(ModeOf(dir.File("plr_read.log")) & 07777, 0660u);
}

TEST(ProgramLog, RotatesPastTheLimitReplacingTheOldBackup) {
  TempDir dir;
  dir.Write("keyhost.log1", "an older backup\n");
  const std::string full = dir.File("keyhost.log");
  auto result = RunInChild([&] {
    umask(077);
    setenv("PLRSDIR", dir.path().c_str(), 1);
    if (OpenLog("keyhost.log") != 0) return 1;
    CheckAndLog("first line\n");  // under the limit: no rotation
    LogMsg(std::string(guard::kLogSizeLimit, 'x').c_str());
    CheckAndLog("after rotation\n");
    CloseLog();
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string backup = dir.Read("keyhost.log1");
  EXPECT_EQ(backup.size(), std::strlen("first line\n") + guard::kLogSizeLimit);
  EXPECT_EQ(backup.substr(0, 11), "first line\n");
  EXPECT_EQ(dir.Read("keyhost.log"),
            "File " + full + " exceeds the size limit. It is renamed to " + full + "1.\nafter rotation\n");
  EXPECT_EQ(ModeOf(full) & 07777, 0660u);
}

// The thread in an exit call writes its channel's log, and nothing once that
// is closed; the program's other threads, and the thread itself once the
// call is over, write the program's.
TEST(ExitLog, OneLogPerChannelAndTheProgramsOwnOutsideTheExitCall) {
  TempDir dir;
  auto result = RunInChild([&] {
    umask(022);
    setenv("PLRSDIR", dir.path().c_str(), 1);
    MQCD definition = ChannelDefinition("TO.QM2/A", "");
    MQCXP parms = ExitParms(MQXT_CHANNEL_MSG_EXIT, MQXR_INIT);
    int rc = 0;
    std::thread channel([&] {
      {
        const guard::ExitModeScope call;
        PPLRDAT thread = nullptr;
        SetStaticArea(&thread, 0);
        thread->pChannelDefinition = &definition;
        thread->pChannelExitParms = &parms;
        rc = OpenExitLog(definition.ChannelName);
        LogMsg("channel line\n");
        CheckAndLog("checked line\n");
        CloseLog();
        LogMsg("after close\n");
        parms.ExitReason = MQXR_TERM;
        FreePLRDataStg(&thread->pChannelDefinition, &parms);
      }
      LogMsg("after the call\n");
    });
    channel.join();
    std::thread other([] { LogMsg("no channel here\n"); });
    other.join();
    LogMsg("main thread\n");
    return rc;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "after the call\nno channel here\nmain thread\n");
  const std::string log = dir.Read("plr_exit.TO.QM2&A.log");
  EXPECT_EQ(log, "channel line\nchecked line\n");
  EXPECT_EQ(ModeOf(dir.File("plr_exit.TO.QM2&A.log")) & 07777, 0660u);
}

TEST(ExitLog, RefusedControlRecordIsReportedToTheFallbackFile) {
  TempDir dir;
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, dir.File("pelorine_error").c_str(), 1);
    setenv("PLRSDIR", dir.path().c_str(), 1);
    MQCD definition = ChannelDefinition("CH1", "OWN DATA OF ANOTHER PRODUCT HERE");
    MQCXP parms = ExitParms(MQXT_CHANNEL_SEC_EXIT, MQXR_INIT);
    PPLRDAT thread = nullptr;
    SetStaticArea(&thread, 0);
    thread->pChannelDefinition = &definition;
    thread->pChannelExitParms = &parms;
    const int rc = OpenExitLog(definition.ChannelName);
    CheckAndLog("dropped\n");
    return rc == guard::kGetPlrDataPtrFailed ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string text = dir.Read("pelorine_error");
  EXPECT_THAT(text, HasSubstr(" OpenLog: SetStaticArea failed with rc=1108\n"));
  EXPECT_THAT(text, HasSubstr(" CheckAndLog: SetStaticArea failed with rc=1108\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("plr_exit.CH1.log")));
}

struct TooLongCase {
  const char* label;
  size_t dirLength;
  size_t nameLength;
  const char* message;
};

void PrintTo(const TooLongCase& c, std::ostream* out) { *out << c.label; }

class LogNameTooLong : public ::testing::TestWithParam<TooLongCase> {};

TEST_P(LogNameTooLong, Gives1110AndTellsTheFallbackFile) {
  const TooLongCase& c = GetParam();
  TempDir dir;
  const std::string errorFile = dir.File("pelorine_error");
  const std::string dataDir = "/" + std::string(c.dirLength - 1, 'd');
  const std::string name = std::string(c.nameLength - 4, 'n') + ".log";
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, errorFile.c_str(), 1);
    setenv("PLRSDIR", dataDir.c_str(), 1);
    return OpenLog(name.c_str()) == guard::kFilenameTooLong ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string text = dir.Read("pelorine_error");
  EXPECT_THAT(text, HasSubstr(c.message));
  EXPECT_THAT(text, EndsWith(" >= 255 characters\n"));
  EXPECT_EQ(ModeOf(errorFile) & 07777, 0660u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LogNameTooLong,
    ::testing::Values(TooLongCase{"directory", 255, 11, " Unable to open Pelorine Log - log's pathname (/ddd"},
                      TooLongCase{"full_name", 200, 56, " Unable to open Pelorine Log -  log's full name (/ddd"}),
    [](const ::testing::TestParamInfo<TooLongCase>& info) { return std::string(info.param.label); });

// A name in the data directory that a member of its group replaced: the log
// is refused, and what the name leads to is left exactly as it was.
struct PlantedCase {
  const char* label;
  const char* log;
  enum { kLink, kForeignFile, kPipe } plant;
  const char* reason;
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.label; }

class PlantedLog : public ::testing::TestWithParam<PlantedCase> {};

struct FileState {
  std::string content;
  struct stat info {};
};

FileState StateOf(const TempDir& dir, const std::string& name) {
  FileState state;
  lstat(dir.File(name).c_str(), &state.info);
  if (S_ISREG(state.info.st_mode)) state.content = dir.Read(name);
  return state;
}

TEST_P(PlantedLog, IsRefusedAndLeavesItsTargetAlone) {
  const PlantedCase& c = GetParam();
  TempDir dir;
  const std::string log = dir.File(c.log);
  std::string target = c.log;
  switch (c.plant) {
    case PlantedCase::kLink:
      target = "target";
      dir.Write(target, "precious\n", 0640);
      ASSERT_EQ(symlink(dir.File(target).c_str(), log.c_str()), 0);
      break;
    case PlantedCase::kForeignFile:
      dir.Write(target, "planted\n", 0666);
      ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
      break;
    case PlantedCase::kPipe:
      ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
      break;
  }
  const FileState before = StateOf(dir, target);
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, dir.File("pelorine_error").c_str(), 1);
    setenv("PLRSDIR", dir.path().c_str(), 1);
    const int rc = OpenLog(c.log);
    LogMsg("must not reach the planted name\n");
    return rc == 0 ? 1 : 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "must not reach the planted name\n") << "written to standard output instead";
  const FileState after = StateOf(dir, target);
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.info.st_mode, before.info.st_mode);
  EXPECT_EQ(after.info.st_uid, before.info.st_uid);
  EXPECT_THAT(dir.Read("pelorine_error"),
              HasSubstr(": Unable to open Pelorine Log - <" + log + "> - (" + c.reason + ")\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLog,
    ::testing::Values(PlantedCase{"server_log_link", "keyhost.log", PlantedCase::kLink, "a symbolic link"},
                      PlantedCase{"reader_log_link", "plr_read.log", PlantedCase::kLink, "a symbolic link"},
                      PlantedCase{"channel_log_link", "plr_exit.CH1.log", PlantedCase::kLink, "a symbolic link"},
                      PlantedCase{"reader_log_of_another_user", "plr_read.log", PlantedCase::kForeignFile,
                                  "owned by another user"},
                      PlantedCase{"server_log_pipe", "keyhost.log", PlantedCase::kPipe, "not a regular file"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.label); });

TEST(FallbackFile, OpenFailureIsReportedThere) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, dir.File("pelorine_error").c_str(), 1);
    setenv("PLRSDIR", missing.c_str(), 1);
    return OpenLog("keyhost.log") == guard::SystemError(ENOENT) ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(dir.Read("pelorine_error"),
              HasSubstr(": Unable to open Pelorine Log - <" + missing + "/keyhost.log> - (No such file or directory)\n"));
}

TEST(FallbackFile, PlantedSymlinkIsNotFollowed) {
  TempDir dir;
  dir.Write("victim", "untouched\n", 0644);
  const std::string link = dir.File("pelorine_error");
  ASSERT_EQ(symlink(dir.File("victim").c_str(), link.c_str()), 0);
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, link.c_str(), 1);
    ErrOpenFile("must not arrive\n");
    guard::ErrorFileFormat(" nor this %d\n", 1);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(dir.Read("victim"), "untouched\n");
  EXPECT_EQ(ModeOf(dir.File("victim")) & 07777, 0644u);
  EXPECT_TRUE(S_ISLNK(ModeOf(link)));
}

TEST(FallbackFile, PlantedPipeIsNotWritten) {
  TempDir dir;
  const std::string fifo = dir.File("pelorine_error");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, fifo.c_str(), 1);
    ErrOpenFile("must not block\n");
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
}

TEST(FallbackFile, AppendsTextAsItStands) {
  TempDir dir;
  auto result = RunInChild([&] {
    setenv(guard::kErrorFileSetting, dir.File("pelorine_error").c_str(), 1);
    ErrOpenFile("one %s\n");
    ErrOpenFile("two\n");
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(dir.Read("pelorine_error"), "one %s\ntwo\n");
  EXPECT_THAT(result.output, Not(HasSubstr("one")));
}

}  // namespace
