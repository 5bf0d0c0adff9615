// The list of other systems' administrators beside the database.
#include "keystore/foreign_admins.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/status.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

class ForeignAdmins : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PLRSDIR", dir_.path().c_str(), 1); }

  bool Listed(const std::string& id) {
    bool listed = true;
    EXPECT_EQ(IsForeignAdmin(id, listed), kOk);
    return listed;
  }
  std::string File() const { return dir_.File(kForeignAdminsFile); }

  testing::TempDir dir_;
};

std::string Entry(const std::string& id) { return id + std::string(48 - id.size(), '\0'); }

TEST_F(ForeignAdmins, KeptAsCountAndFixedWidthIds) {
  EXPECT_FALSE(Listed("adminA"));
  ASSERT_EQ(AddForeignAdmin("adminA"), kOk);
  ASSERT_EQ(AddForeignAdmin("adminC"), kOk);
  ASSERT_EQ(AddForeignAdmin("adminA"), kOk);
  EXPECT_EQ(dir_.Read(kForeignAdminsFile), std::string("PLRA\0\0\0\2", 8) + Entry("adminA") + Entry("adminC"));
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(Listed("adminA"));
  EXPECT_FALSE(Listed("admin"));

  ASSERT_EQ(RemoveForeignAdmin("adminA"), kOk);
  EXPECT_FALSE(Listed("adminA"));
  EXPECT_TRUE(Listed("adminC"));
  ASSERT_EQ(ClearForeignAdmins(), kOk);
  EXPECT_FALSE(Listed("adminC"));
  EXPECT_EQ(access(File().c_str(), F_OK), -1);
}

TEST_F(ForeignAdmins, UnusableIdsAreRefused) {
  for (const std::string& id : {std::string(), std::string(48, 'x'), std::string("a\0b", 3)}) {
    EXPECT_EQ(AddForeignAdmin(id), kInvalidParameters) << id.size();
  }
  EXPECT_EQ(access(File().c_str(), F_OK), -1);
}

TEST_F(ForeignAdmins, DamagedListsNameNobody) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"other magic", std::string("PLRX\0\0\0\1", 8) + Entry("adminA")},
      {"count above the entries", std::string("PLRA\0\0\0\2", 8) + Entry("adminA")},
      {"count below the entries", std::string("PLRA\0\0\0\1", 8) + Entry("adminA") + Entry("adminC")},
      {"huge count", std::string("PLRA\xff\xff\xff\xff", 8) + Entry("adminA")},
      {"empty entry", std::string("PLRA\0\0\0\1", 8) + Entry("")},
      {"entry without terminator", std::string("PLRA\0\0\0\1", 8) + std::string(48, 'a')},
      {"bytes behind the terminator", std::string("PLRA\0\0\0\1", 8) + "adminA" + std::string(41, '\0') + "x"},
  };
  for (const auto& c : cases) {
    dir_.Write(kForeignAdminsFile, c.bytes, 0660);
    bool listed = true;
    EXPECT_EQ(IsForeignAdmin("adminA", listed), kInvalidUserInfoBuffer) << c.what;
    EXPECT_FALSE(listed) << c.what;
    // A change keeps the damaged file as it is; a clearing removes it.
    EXPECT_EQ(AddForeignAdmin("adminB"), kInvalidUserInfoBuffer) << c.what;
    EXPECT_EQ(dir_.Read(kForeignAdminsFile), c.bytes) << c.what;
    EXPECT_EQ(ClearForeignAdmins(), kOk) << c.what;
  }
}

TEST_F(ForeignAdmins, SymbolicLinksAreNotFollowed) {
  dir_.Write("elsewhere", std::string("PLRA\0\0\0\1", 8) + Entry("adminA"), 0660);
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), File().c_str()), 0);
  bool listed = true;
  EXPECT_EQ(IsForeignAdmin("adminA", listed), SystemError(ELOOP));
  EXPECT_FALSE(listed);

  ASSERT_EQ(unlink(File().c_str()), 0);
  ASSERT_EQ(AddForeignAdmin("adminB"), kOk);
  EXPECT_EQ(dir_.Read("elsewhere"), std::string("PLRA\0\0\0\1", 8) + Entry("adminA"));
}

// A name planted where the new list is written, a symbolic or a hard link to
// another file, is replaced by a file of our own; its target stays as it was.
TEST_F(ForeignAdmins, PlantedTemporaryNamesAreNeverWrittenThrough) {
  const std::string before = std::string("PLRA\0\0\0\1", 8) + Entry("adminA");
  dir_.Write("elsewhere", before, 0660);
  const std::string temporary = File() + ".tmp";
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), temporary.c_str()), 0);
  ASSERT_EQ(AddForeignAdmin("adminB"), kOk);
  ASSERT_EQ(link(dir_.File("elsewhere").c_str(), temporary.c_str()), 0);
  ASSERT_EQ(AddForeignAdmin("adminC"), kOk);
  EXPECT_EQ(dir_.Read("elsewhere"), before);
  EXPECT_TRUE(Listed("adminB"));
  EXPECT_TRUE(Listed("adminC"));
  EXPECT_FALSE(Listed("adminA"));
}

// Every administrator in the directory's group takes the list's lock.
TEST_F(ForeignAdmins, TheLockIsOpenToTheGroupWhateverTheUmask) {
  const mode_t old = umask(022);
  const int rc = AddForeignAdmin("adminA");
  umask(old);
  ASSERT_EQ(rc, kOk);
  struct stat st {};
  ASSERT_EQ(stat((File() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
}  // namespace guard
