#include "keystore/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::RunInChild;
using testing::TempDir;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("db", std::string(4000, 'o'), 0660);
    db_ = dir_.File("db");
    journal_ = dir_.File("db.journal");
  }

  int OpenDb() { return open(db_.c_str(), O_RDWR | O_CLOEXEC); }

  // Overwrites 100 bytes in place and appends 3000: the shape of a slot
  // reuse plus an append.
  static int ApplyTwoChanges(WriteJournal& journal, int fd) {
    static const std::vector<uint8_t> in_place(100, 'n');
    static const std::vector<uint8_t> appended(3000, 'a');
    const WriteJournal::Change changes[] = {{50, in_place}, {4000, appended}};
    return journal.Apply(fd, changes);
  }

  // Runs ApplyTwoChanges in a child whose file size limit stops it in the
  // middle, as a crash would.
  void CrashDuringApply(rlim_t size_limit) {
    auto result = RunInChild([&] {
      signal(SIGXFSZ, SIG_DFL);
      WriteJournal journal;
      int fd = OpenDb();
      if (journal.Open(journal_) != 0) return 3;
      rlimit limit{size_limit, size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      ApplyTwoChanges(journal, fd);
      return 4;
    });
    ASSERT_EQ(result.signal, SIGXFSZ) << result.output;
  }

  // Recovery as the next open of the database runs it.
  WriteJournal::Found Recover() {
    WriteJournal journal;
    EXPECT_EQ(journal.Open(journal_), 0);
    int fd = OpenDb();
    WriteJournal::Found found = WriteJournal::Found::kNothing;
    EXPECT_EQ(journal.Recover(fd, found), 0);
    close(fd);
    EXPECT_EQ(dir_.Read("db.journal"), "");
    return found;
  }

  TempDir dir_;
  std::string db_;
  std::string journal_;
};

TEST_F(JournalTest, AppliedChangesStayAndTheJournalIsEmptied) {
  WriteJournal journal;
  ASSERT_EQ(journal.Open(journal_), 0);
  int fd = OpenDb();
  ASSERT_EQ(ApplyTwoChanges(journal, fd), 0);
  close(fd);
  std::string content = dir_.Read("db");
  EXPECT_EQ(content, std::string(50, 'o') + std::string(100, 'n') + std::string(3850, 'o') + std::string(3000, 'a'));
  std::string cleared = dir_.Read("db.journal");
  EXPECT_FALSE(cleared.empty());
  EXPECT_EQ(cleared, std::string(cleared.size(), '\0')) << "cleared in place, keeping its size";
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(JournalTest, CrashAfterJournalingIsRolledBackOnRecovery) {
  // The database may grow by 1000 bytes: the in-place change is written, the
  // append is cut off, and the process dies.
  CrashDuringApply(5000);
  ASSERT_NE(dir_.Read("db"), std::string(4000, 'o')) << "the crash must have hit the database";
  ASSERT_FALSE(dir_.Read("db.journal").empty());

  EXPECT_EQ(Recover(), WriteJournal::Found::kReplayed);
  EXPECT_EQ(dir_.Read("db"), std::string(4000, 'o'));
}

TEST_F(JournalTest, TornJournalLeavesTheDatabaseAlone) {
  // The journal itself is cut off after 60 bytes: the database was never
  // touched, and recovery must not write anything into it.
  CrashDuringApply(60);
  ASSERT_EQ(dir_.Read("db.journal").size(), 60u);

  EXPECT_EQ(Recover(), WriteJournal::Found::kNothing);
  EXPECT_EQ(dir_.Read("db"), std::string(4000, 'o'));
}

TEST_F(JournalTest, JournalOpenedForReadingIsOnlyLookedAt) {
  CrashDuringApply(5000);
  const std::string crashed = dir_.Read("db");
  const std::string journalBytes = dir_.Read("db.journal");

  WriteJournal journal;
  ASSERT_EQ(journal.Open(journal_, FileAccess::kReadOnly), 0);
  const int fd = open(db_.c_str(), O_RDONLY | O_CLOEXEC);
  WriteJournal::Found found = WriteJournal::Found::kNothing;
  EXPECT_EQ(journal.Recover(fd, found), 0);
  EXPECT_EQ(found, WriteJournal::Found::kPending);
  const std::vector<uint8_t> change(10, 'x');
  const WriteJournal::Change changes[] = {{0, change}};
  EXPECT_EQ(journal.Apply(fd, changes), 1280 + EBADF);
  close(fd);
  EXPECT_EQ(dir_.Read("db"), crashed);
  EXPECT_EQ(dir_.Read("db.journal"), journalBytes);

  // Without a journal there is nothing to look at, and nothing is created.
  ASSERT_EQ(unlink(journal_.c_str()), 0);
  EXPECT_EQ(journal.Open(journal_, FileAccess::kReadOnly), 0);
  EXPECT_EQ(access(journal_.c_str(), F_OK), -1);
}

TEST_F(JournalTest, JournalOfAnotherFileIsNotReplayed) {
  // What a crash left is replayed only into the file it was written for, as
  // the crash left it: not into a file put under its name since (another
  // inode), nor into one whose first bytes have changed since.
  struct Case {
    const char* what;
    void (*change)(const TempDir&);
  };
  const Case cases[] = {
      {"replaced under its name",
       [](const TempDir& dir) {
         const std::string crashed = dir.Read("db");
         ASSERT_EQ(unlink(dir.File("db").c_str()), 0);
         dir.Write("db", crashed, 0660);
       }},
      {"its first bytes rewritten",
       [](const TempDir& dir) {
         const int fd = open(dir.File("db").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(pwrite(fd, "new header!!", 12, 0), 12);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("db", std::string(4000, 'o'), 0660);
    CrashDuringApply(5000);
    ASSERT_NO_FATAL_FAILURE(c.change(dir_));
    const std::string before = dir_.Read("db");

    EXPECT_EQ(Recover(), WriteJournal::Found::kOtherFile);
    EXPECT_EQ(dir_.Read("db"), before);
  }
}

TEST_F(JournalTest, FailedWriteIsRolledBackAtOnce) {
  // With SIGXFSZ ignored the append fails with EFBIG instead of killing the
  // process, after the in-place change reached the file: Apply must undo it
  // before it returns.
  auto result = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    WriteJournal journal;
    int fd = OpenDb();
    if (journal.Open(journal_) != 0) return 3;
    rlimit limit{5000, 5000};
    setrlimit(RLIMIT_FSIZE, &limit);
    return ApplyTwoChanges(journal, fd) == 1280 + EFBIG ? 0 : 4;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(dir_.Read("db"), std::string(4000, 'o'));
  EXPECT_EQ(dir_.Read("db.journal"), "");
}

}  // namespace
}  // namespace guard
