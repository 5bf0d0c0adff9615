// Names in the data directory that a member of its group replaced (it must
// be able to write there: the programs log into it). The server refuses what
// is not its own regular file and writes nothing through such a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keystore/journal.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::KeyhostProcess;
using testing::RunInChild;
using testing::TempDir;

constexpr uid_t kOtherUser = 65534;

// An empty database of the current format with one live slot.
std::string OneSlotDatabase() {
  return std::string("\x00\x30\x0A\x9C\0\0\0\x01\0\0\0\x01", 12) + std::string(2780, 'p');
}

// Leaves `db` as a server killed in the middle of a write leaves it: a slot
// half rewritten, a partial slot appended, and in `journal` the complete
// undo record that would put the old bytes back.
void CrashWhileWriting(const std::string& db, const std::string& journal) {
  const off_t size = static_cast<off_t>(OneSlotDatabase().size());
  auto result = RunInChild([&] {
    signal(SIGXFSZ, SIG_DFL);
    WriteJournal undo;
    const int fd = open(db.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || undo.Open(journal) != 0) return 3;
    rlimit limit{static_cast<rlim_t>(size + 100), static_cast<rlim_t>(size + 100)};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::vector<uint8_t> rewritten(100, 'E');
    const std::vector<uint8_t> appended(2780, 'a');
    const WriteJournal::Change changes[] = {{12 + 60, rewritten}, {static_cast<uint64_t>(size), appended}};
    undo.Apply(fd, changes);
    return 4;
  });
  ASSERT_EQ(result.signal, SIGXFSZ) << result.output;
}

struct Watched {
  std::string content;
  struct stat info {};
};

Watched Watch(const TempDir& dir, const std::string& name) {
  Watched w;
  EXPECT_EQ(lstat(dir.File(name).c_str(), &w.info), 0) << name;
  w.content = dir.Read(name);
  return w;
}

class Planted {
 public:
  Planted() { dir_.Write("target", "precious\n", 0640); }
  const TempDir& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Link(const std::string& name, const std::string& to) const {
    ASSERT_EQ(symlink(File(to).c_str(), File(name).c_str()), 0);
  }
  void Database(const std::string& name) const { dir_.Write(name, OneSlotDatabase(), 0660); }

 private:
  TempDir dir_;
};

struct Case {
  const char* label;
  void (*plant)(const Planted&);
  const char* watched;  // the file that must stay as it was
  const char* logged;   // what keyhost.log says, or "" when nothing is asked of it
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

const Case kCases[] = {
    {"database_link",
     [](const Planted& p) {
       p.Database("target");
       CrashWhileWriting(p.File("target"), p.File("PLRS.USR.journal"));
       p.Link("PLRS.USR", "target");
     },
     "target", "PLRS.USR>: a symbolic link"},
    {"journal_link",
     [](const Planted& p) {
       p.Database("PLRS.USR");
       p.Link("PLRS.USR.journal", "target");
     },
     "target", "PLRS.USR.journal>: a symbolic link"},
    {"journal_of_another_user",
     [](const Planted& p) {
       p.Database("PLRS.USR");
       CrashWhileWriting(p.File("PLRS.USR"), p.File("PLRS.USR.journal"));
       ASSERT_EQ(chown(p.File("PLRS.USR.journal").c_str(), kOtherUser, kOtherUser), 0);
     },
     "PLRS.USR", "PLRS.USR.journal>: owned by another user"},
    {"database_lock_link", [](const Planted& p) { p.Link("PLRS.USR.lock", "target"); }, "target", ""},
    {"socket_lock_link", [](const Planted& p) { p.Link("plr.keyhost.lock", "target"); }, "target", ""},
    {"socket_lock_of_another_user",
     [](const Planted& p) {
       p.dir().Write("plr.keyhost.lock", "precious\n", 0660);
       ASSERT_EQ(chown(p.File("plr.keyhost.lock").c_str(), kOtherUser, kOtherUser), 0);
     },
     "plr.keyhost.lock", "plr.keyhost.lock>: owned by another user"},
    {"server_log_link", [](const Planted& p) { p.Link("keyhost.log", "target"); }, "target", ""},
};

class PlantedFiles : public ::testing::TestWithParam<Case> {};

TEST_P(PlantedFiles, ServerWritesNothingThroughThem) {
  const Case& c = GetParam();
  Planted planted;
  ASSERT_NO_FATAL_FAILURE(c.plant(planted));
  const Watched before = Watch(planted.dir(), c.watched);
  {
    KeyhostProcess server;
    if (server.Start(planted.dir().path())) server.Stop();
  }
  const Watched after = Watch(planted.dir(), c.watched);
  EXPECT_TRUE(after.content == before.content) << "changed through a planted name";
  EXPECT_EQ(after.info.st_mode, before.info.st_mode);
  EXPECT_EQ(after.info.st_size, before.info.st_size);
  if (*c.logged != '\0') {
    const std::string log = planted.dir().Read("keyhost.log");
    EXPECT_NE(log.find("Refusing <" + planted.File(c.logged)), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace guard
