// A server killed at random points of its writes leaves a consistent file
// that holds every write it acknowledged.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/status.h"
#include "keystore/db_client.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::KeyhostProcess;
using testing::KeyOf;
using testing::RecordOf;
using testing::TempDir;

using Contents = std::map<std::string, std::string>;  // user -> record text

constexpr int kRounds = 15;
// Generous: a server that answers nothing by then is broken, not slow.
constexpr auto kFirstAnswer = std::chrono::seconds(30);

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

// What a client sees when the server dies under it; anything else is a
// refusal by a live server.
bool LostTheServer(int status) {
  return status == kServerNotStarted || status == SystemError(ECONNRESET) || status == SystemError(EPIPE) ||
         status == SystemError(ECONNREFUSED);
}

struct Replayed {
  std::optional<Op> pending;  // sent but never acknowledged
  int acknowledged = 0;
};

// Replays the writer's announcements onto `db`.
Replayed Replay(const std::string& announcements, Contents& db) {
  std::istringstream lines(announcements);
  Replayed replayed;
  std::string tag;
  while (lines >> tag) {
    if (tag == "B") {
      Op op;
      lines >> op.kind >> op.user >> op.value;
      replayed.pending = op;
    } else if (tag == "A") {
      Apply(*replayed.pending, db);
      replayed.pending.reset();
      ++replayed.acknowledged;
    } else {
      int status = 0;
      lines >> status;
      EXPECT_TRUE(LostTheServer(status)) << "writer failed with " << status;
    }
  }
  return replayed;
}

bool Announced(const std::string& announcements, const std::string& tag) {
  return announcements.rfind(tag, 0) == 0 || announcements.find("\n" + tag) != std::string::npos;
}

// Reads what the writer announced until the pipe ends or, when asked to,
// until it has had its first answer (an acknowledgement or a failure).
std::string ReadAnnouncements(int fd, bool untilFirstAnswer) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kFirstAnswer;
  while (!untilFirstAnswer || (!Announced(out, "A\n") && !Announced(out, "E "))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The database file read as its layout describes it, with none of the
// store's own code: a 12-byte header (key size, record size, live slots,
// all slots; big-endian), then 2780-byte slots (flag, 2 reserved bytes,
// slot number, key length and 48 key bytes, 2 reserved, record length and
// 2716 record bytes, 2 reserved). Checks that header and slots agree and
// returns the live records.
class IndependentReader {
 public:
  static constexpr size_t kHeader = 12;
  static constexpr size_t kSlot = 2780;
  static constexpr size_t kKeyBytes = 48;
  static constexpr size_t kRecordBytes = 2716;

  explicit IndependentReader(std::string bytes) : bytes_(std::move(bytes)) {}

  Contents Live() const {
    Contents live;
    if (bytes_.size() < kHeader) {
      ADD_FAILURE() << "only " << bytes_.size() << " bytes";
      return live;
    }
    EXPECT_EQ(U16(0), kKeyBytes);
    EXPECT_EQ(U16(2), kRecordBytes);
    const uint32_t stated = U32(4);
    const uint32_t total = U32(8);
    EXPECT_EQ(bytes_.size(), kHeader + size_t{total} * kSlot) << "the file is whole slots, as many as the header says";
    const size_t slots = (bytes_.size() - kHeader) / kSlot;
    for (size_t i = 0; i < slots; ++i) {
      const size_t at = kHeader + i * kSlot;
      const uint16_t flag = U16(at);
      EXPECT_TRUE(flag == 10 || flag == 20) << "slot " << i << " flag " << flag;
      if (flag != 10) continue;
      const uint16_t keyLen = U16(at + 8);
      const uint16_t recLen = U16(at + 60);
      if (keyLen < 1 || keyLen > kKeyBytes || recLen > kRecordBytes) {
        ADD_FAILURE() << "slot " << i << ": key length " << keyLen << ", record length " << recLen;
        continue;
      }
      const std::string user = bytes_.substr(at + 10, keyLen);
      EXPECT_TRUE(live.emplace(user, bytes_.substr(at + 62, recLen)).second) << "two live slots for " << user;
    }
    EXPECT_EQ(stated, live.size()) << "the header's count of live slots";
    return live;
  }

 private:
  uint16_t U16(size_t at) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes_[at]) << 8 | static_cast<uint8_t>(bytes_[at + 1]));
  }
  uint32_t U32(size_t at) const { return uint32_t{U16(at)} << 16 | U16(at + 2); }

  std::string bytes_;
};

TEST(KeyhostCrash, KilledServerKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  setenv("PLRSDIR", dir.path().c_str(), 1);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Contents db;
  int acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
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
    std::string announcements = ReadAnnouncements(pipeFds[0], true);
    EXPECT_TRUE(Announced(announcements, "A\n")) << "no write acknowledged: " << announcements;
    usleep(rng() % 60000);
    server.Stop(SIGKILL);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    announcements += ReadAnnouncements(pipeFds[0], false);
    close(pipeFds[0]);
    Replayed replayed = Replay(announcements, db);
    acknowledged += replayed.acknowledged;

    // The next server repairs what the kill left as it opens the file; once
    // it has stopped, the file is read as it lies on the disk.
    KeyhostProcess next;
    ASSERT_TRUE(next.Start(dir.path()));
    ASSERT_EQ(next.Stop(), 0);
    Contents found = IndependentReader(dir.Read("PLRS.USR")).Live();
    if (replayed.pending) {
      // The write in flight when the server died is either absent or whole.
      Contents after = db;
      Apply(*replayed.pending, after);
      EXPECT_TRUE(found == db || found == after) << replayed.pending->kind << " " << replayed.pending->user;
      db = found == after ? after : db;
    } else {
      EXPECT_EQ(found, db);
    }
  }
  EXPECT_GE(acknowledged, kRounds);
  // The journal alone must have kept the file consistent: a header put right
  // by counting the slots, or a cut slot dropped, means it did not.
  const std::string log = dir.Read("keyhost.log");
  EXPECT_EQ(log.find("recounted"), std::string::npos) << log;
  EXPECT_EQ(log.find("incomplete slot"), std::string::npos) << log;
}

}  // namespace
}  // namespace guard
