// A server killed at random points of its writes leaves a consistent file
// that holds every write it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::FileImage;
using testing::KeyhostProcess;
using testing::KeyOf;
using testing::RecordOf;
using testing::TempDir;
using testing::TextOf;

using Contents = std::map<std::string, std::string>;  // user -> record text

constexpr int kRounds = 15;

struct Op {
  char kind;  // I insert, U update, D delete
  std::string user;
  std::string value;
};

void Apply(const Op& op, Contents& db) {
  if (op.kind == 'D') {
    db.erase(op.user);
  } else {
    db[op.user] = op.value;
  }
}

// Writes to the server until it is killed, announcing each operation on `out`
// before it is sent ("B") and once it is acknowledged ("A").
[[noreturn]] void Writer(Contents db, int out, uint32_t seed, int round) {
  FILE* log = fdopen(out, "w");
  setvbuf(log, nullptr, _IONBF, 0);
  std::mt19937 rng(seed);
  CLN_HND h = -1;
  if (int status = OpenPLRSDB(h); status != 0) {
    fprintf(log, "E %d\n", status);
    _exit(0);
  }
  for (int i = 0;; ++i) {
    Op op{'I', "K" + std::to_string(round) + "_" + std::to_string(i), "v" + std::to_string(round) + "_" + std::to_string(i)};
    int dice = static_cast<int>(rng() % 10);
    if (!db.empty() && dice >= 5) {
      auto victim = db.begin();
      std::advance(victim, static_cast<long>(rng() % db.size()));
      op.user = victim->first;
      op.kind = dice >= 8 ? 'D' : 'U';
    }
    fprintf(log, "B %c %s %s\n", op.kind, op.user.c_str(), op.value.c_str());
    int status = op.kind == 'I'   ? InsertRec(RecordOf(op.value), KeyOf(op.user), h)
                 : op.kind == 'U' ? UpdateRec(RecordOf(op.value), KeyOf(op.user), h)
                                  : DeleteRec(KeyOf(op.user), h);
    if (status != 0) {
      fprintf(log, "E %d\n", status);
      _exit(0);
    }
    fprintf(log, "A\n");
    Apply(op, db);
  }
}

// Replays the writer's announcements onto `db`; returns the operation that
// was sent but never acknowledged, if any.
std::optional<Op> Replay(const std::string& announcements, Contents& db) {
  std::istringstream lines(announcements);
  std::optional<Op> pending;
  std::string tag;
  while (lines >> tag) {
    if (tag == "B") {
      Op op;
      lines >> op.kind >> op.user >> op.value;
      pending = op;
    } else if (tag == "A") {
      Apply(*pending, db);
      pending.reset();
    } else {
      int status = 0;
      lines >> status;
      // Only the loss of the server may end the writer.
      EXPECT_TRUE(status == 1544 || (status > 1280 && status < 1536)) << "writer failed with " << status;
    }
  }
  return pending;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Opens the file as the next server would, then checks it slot by slot.
Contents ReopenAndRead(const std::string& path) {
  StorageEngine engine;
  EXPECT_EQ(engine.OpenDBFile(path), 0);
  engine.CloseDBFile();
  FileImage file;
  EXPECT_TRUE(testing::ReadDatabaseFile(path, file));
  EXPECT_EQ(file.size, 12 + file.slots.size() * kSlotSize);
  EXPECT_EQ(static_cast<size_t>(file.header.totRecs), file.slots.size());
  Contents live;
  for (const SRV_REC& slot : file.slots) {
    if (slot.sKey.aFlag != kSlotLive) {
      EXPECT_EQ(slot.sKey.aFlag, kSlotDeleted);
      continue;
    }
    std::string user(reinterpret_cast<const char*>(slot.sKey.key.keyBuf), static_cast<size_t>(slot.sKey.key.keyLen));
    EXPECT_TRUE(live.emplace(user, TextOf(slot.sRec)).second) << "two live slots for " << user;
  }
  EXPECT_EQ(static_cast<size_t>(file.header.nRecs), live.size());
  return live;
}

TEST(KeyhostCrash, KilledServerKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  setenv("PLRSDIR", dir.path().c_str(), 1);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Contents db;
  for (int round = 0; round < kRounds; ++round) {
    KeyhostProcess server;
    ASSERT_TRUE(server.Start(dir.path()));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const uint32_t writerSeed = rng();
    pid_t writer = fork();
    if (writer == 0) {
      close(pipeFds[0]);
      Writer(db, pipeFds[1], writerSeed, round);
    }
    close(pipeFds[1]);
    usleep(2000 + rng() % 60000);
    server.Stop(SIGKILL);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::string announcements = ReadAll(pipeFds[0]);
    close(pipeFds[0]);

    std::optional<Op> pending = Replay(announcements, db);
    Contents found = ReopenAndRead(dir.File("PLRS.USR"));
    if (pending) {
      // The write in flight when the server died is either absent or whole.
      Contents after = db;
      Apply(*pending, after);
      EXPECT_TRUE(found == db || found == after) << "round " << round << ": " << pending->kind << " " << pending->user;
      db = found == after ? after : db;
    } else {
      EXPECT_EQ(found, db) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace guard
