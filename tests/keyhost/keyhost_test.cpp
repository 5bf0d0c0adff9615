// The database server program: start, files, access, frames, stop.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keyhost/connection.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/protocol.h"
#include "keystore/transport.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

using testing::KeyhostProcess;
using testing::KeyOf;
using testing::kNoPrivateMounts;
using testing::MakeReadOnly;
using testing::MountSmallDisk;
using testing::PrivateMountNamespace;
using testing::RecordOf;
using testing::RunInChild;
using testing::RunProgram;
using testing::TempDir;
using testing::TextOf;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode;
}

// Long enough for a server to start, far short of the clients' 200 retries.
constexpr unsigned kFewSeconds = 10;

// The server programs among the live children of this process (a server
// started by a client is adopted once its launcher ends).
std::vector<pid_t> LiveServerChildren() {
  std::vector<pid_t> servers;
  DIR* proc = opendir("/proc");
  for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    pid_t pid = 0, parent = 0;
    std::string name;
    char state = 0;
    if (!(stat >> pid >> name >> state >> parent)) continue;
    if (parent == getpid() && name == "(keyhost)" && state != 'Z') servers.push_back(pid);
  }
  if (proc != nullptr) closedir(proc);
  return servers;
}

// Reaps the servers that have ended until only one is left, for a few
// seconds at most; returns those still running.
std::vector<pid_t> SettleServers() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFewSeconds);
  std::vector<pid_t> live = LiveServerChildren();
  while (live.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    usleep(20 * 1000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    live = LiveServerChildren();
  }
  return live;
}

class Keyhost : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PLRSDIR", dir_.path().c_str(), 1); }

  std::string Log() const { return dir_.Read("keyhost.log"); }
  std::string Socket() const { return dir_.File("plr.keyhost"); }

  // One raw exchange: the frame as given, then the reply record, or nothing
  // when the server closed the connection without one.
  std::optional<std::vector<uint8_t>> Raw(const std::vector<uint8_t>& frame, bool closeAfterSending = false) {
    int sock = Connect();
    EXPECT_EQ(send(sock, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    if (closeAfterSending) shutdown(sock, SHUT_WR);
    std::vector<uint8_t> reply(4 + kMaxReplySize);
    size_t got = 0;
    for (ssize_t n; (n = recv(sock, reply.data() + got, reply.size() - got, 0)) > 0;) got += static_cast<size_t>(n);
    close(sock);
    if (got < 4 || got != 4 + LoadBe32(reply.data())) return std::nullopt;
    return std::vector<uint8_t>(reply.begin() + 4, reply.begin() + static_cast<long>(got));
  }

  // A connection to the server, refused at once rather than left waiting
  // when the server takes no more; a reply that does not come within a few
  // seconds ends a receive.
  int Connect() {
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Socket().c_str());
    EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    fcntl(sock, F_SETFL, 0);
    timeval limit{kFewSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return sock;
  }

  TempDir dir_;
  KeyhostProcess server_;
};

// The next reply record on a connection, or nothing.
std::optional<OPEN_RPLY> ReadReplyHead(int sock) {
  std::vector<uint8_t> reply(4 + kMaxReplySize);
  if (ReadSocket(sock, reply.data(), 4) != 0 || LoadBe32(reply.data()) > kMaxReplySize) return std::nullopt;
  const size_t length = LoadBe32(reply.data());
  OPEN_RPLY head{};
  if (ReadSocket(sock, reply.data() + 4, length) != 0 || !ReadOpenReply(Bytes(reply).subspan(4, length), head)) {
    return std::nullopt;
  }
  return head;
}

// True when the server has ended the connection (not merely kept silent).
bool EndedByServer(int sock) {
  char byte;
  ssize_t n = recv(sock, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, size_t statedLength) {
  uint8_t length[4];
  StoreBe32(length, static_cast<uint32_t>(statedLength));
  std::vector<uint8_t> frame(length, length + sizeof length);
  for (uint8_t b : body) frame.push_back(b);
  return frame;
}

std::vector<uint8_t> Request(int16_t code, int16_t keyLen, bool withRecord = false, int16_t recLen = 0) {
  UPD_REQ req{};
  req.rqst.req_id = code;
  req.rqst.key = KeyOf("ANN");
  req.rqst.key.keyLen = keyLen;
  req.dbRec.recLen = recLen;
  std::vector<uint8_t> body(kUpdReqSize);
  size_t size = withRecord ? WriteUpdateRequest(body, req) : WriteRequest(body, req.rqst);
  body.resize(size);
  return body;
}

TEST_F(Keyhost, CreatesAMissingFileAndServesIt) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  EXPECT_EQ(dir_.Read("PLRS.USR"), std::string("\x00\x30\x0A\x9C\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(ModeOf(dir_.File("PLRS.USR")) & 0777, 0660u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(Socket())));
  EXPECT_EQ(ModeOf(Socket()) & 0777, 0660u);
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  EXPECT_EQ(InsertRec(RecordOf("r"), KeyOf("A"), h), 0);
}

// A start on a full disk creates nothing (before, it left a 0-byte file on
// which every later server failed); once there is room the next start
// creates the database and serves it. The disk is a small memory file
// system over the data directory, in a mount namespace of the test's own.
TEST_F(Keyhost, StartOnAFullDiskLeavesNoFileBehind) {
  auto result = RunInChild([&] {
    if (!PrivateMountNamespace() || !MountSmallDisk(dir_.path(), "64k", "0700")) return kNoPrivateMounts;
    const std::string filler = dir_.File("filler");
    {
      std::ofstream fill(filler, std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size()) && fill.flush()) {
      }
    }
    KeyhostProcess full;
    if (full.Start(dir_.path())) return printf("served on a full disk\n"), 1;
    if (access(dir_.File("PLRS.USR").c_str(), F_OK) == 0) {
      return printf("left PLRS.USR of %zu bytes\n", dir_.Read("PLRS.USR").size()), 2;
    }
    std::remove(filler.c_str());
    KeyhostProcess roomy;
    if (!roomy.Start(dir_.path())) return printf("did not serve with room:\n%s\n", Log().c_str()), 3;
    CLN_HND h = -1;
    if (OpenPLRSDB(h) != 0 || InsertRec(RecordOf("r"), KeyOf("A"), h) != 0) return 4;
    return 0;
  });
  if (result.exit_code == kNoPrivateMounts) GUARD_SKIP_WITHOUT("a private mount namespace");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// A file shorter than its header holds no record: the server says so and
// creates the database anew, where before it failed on every start.
TEST_F(Keyhost, FileShorterThanItsHeaderIsCreatedAnew) {
  for (const std::string& stub : {std::string(), std::string("\x00\x30\x0A", 3)}) {
    dir_.Write("PLRS.USR", stub);
    ASSERT_TRUE(server_.Start(dir_.path())) << Log();
    EXPECT_NE(Log().find("PLRS.USR> is shorter than its header and holds no record: it counts as missing\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(dir_.Read("PLRS.USR").size(), kHeaderSize);
    CLN_HND h = -1;
    ASSERT_EQ(OpenPLRSDB(h), 0);
    EXPECT_EQ(InsertRec(RecordOf("r"), KeyOf("A"), h), 0);
    server_.Stop();
    std::remove(dir_.File("PLRS.USR").c_str());
  }
}

TEST_F(Keyhost, ClientWithoutServerStartsIt) {
  testing::AdoptOrphans();
  auto client = RunInChild([&] {
    std::string path = std::string(GUARD_BINARY_DIR) + "/keyhost:" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    CLN_HND h = -1;
    int status = OpenPLRSDB(h);
    if (status != 0) return printf("open: %d\n", status), 1;
    if (InsertRec(RecordOf("started"), KeyOf("ANN"), h) != 0) return 2;
    // The server was started detached: no child of the client is left, not
    // even a zombie.
    int ignored;
    if (waitpid(-1, &ignored, WNOHANG) != -1 || errno != ECHILD) return 3;
    return 0;
  });
  ASSERT_EQ(client.exit_code, 0) << client.output;
  ASSERT_TRUE(server_.Adopt(dir_.path()));
  CLN_REC rec{};
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  ASSERT_EQ(RetrieveRec(rec, KeyOf("ANN"), h), 0);
  EXPECT_EQ(TextOf(rec), "started");
}

// A killed server leaves its socket file behind; the clients that find it
// refused start a new server at once instead of retrying for minutes, and of
// the servers racing clients start only one stays to serve.
TEST_F(Keyhost, ClientsRestartAKilledServer) {
  testing::AdoptOrphans();
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  ASSERT_EQ(InsertRec(RecordOf("kept"), KeyOf("ANN"), h), 0);
  server_.Stop(SIGKILL);
  ASSERT_TRUE(S_ISSOCK(ModeOf(Socket()))) << "the killed server left its socket file";

  constexpr int kClients = 4;
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string path = std::string(GUARD_BINARY_DIR) + "/keyhost:" + getenv("PATH");
      setenv("PATH", path.c_str(), 1);
      alarm(kFewSeconds);  // a client left to its retries dies here
      CLN_HND mine = -1;
      CLN_REC rec{};
      if (OpenPLRSDB(mine) != 0) _exit(1);
      _exit(RetrieveRec(rec, KeyOf("ANN"), mine) == 0 && TextOf(rec) == "kept" ? 0 : 2);
    }
    clients.push_back(pid);
  }
  for (pid_t pid : clients) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "still waiting after a few seconds" : "failed");
  }
  std::vector<pid_t> live = SettleServers();
  ASSERT_TRUE(server_.Adopt(dir_.path()));
  EXPECT_EQ(live, std::vector<pid_t>{server_.pid()}) << "one server serves, the one holding the lock";
  ASSERT_EQ(OpenPLRSDB(h), 0);
  EXPECT_EQ(EmptyPLRSDB(h), 1);
}

// A server killed while it starts (before it listens) is started again
// within the client's bound, where the call used to fail with 1544.
TEST_F(Keyhost, AServerThatDiesWhileItStartsIsStartedAgain) {
  testing::AdoptOrphans();
  TempDir bin;
  // A keyhost that dies the first time before it can listen, and is the
  // real one after that.
  bin.Write("keyhost",
            "#!/bin/sh\nif [ ! -e " + bin.File("died") + " ]; then : >" + bin.File("died") +
                "; kill -9 $$; fi\nexec " + testing::KeyhostProgram() + " \"$@\"\n",
            0755);
  auto client = RunInChild([&] {
    setenv("PATH", (bin.path() + ":" + getenv("PATH")).c_str(), 1);
    alarm(kFewSeconds);
    CLN_HND h = -1;
    const int status = OpenPLRSDB(h);
    printf("open: %d\n", status);
    return status == 0 ? 0 : 1;
  });
  EXPECT_EQ(client.exit_code, 0) << client.output;
  EXPECT_EQ(access(bin.File("died").c_str(), F_OK), 0) << "the first start did not die";
  ASSERT_TRUE(server_.Adopt(dir_.path()));
}

// Each thread keeps its connection. With more threads than the server has
// connections, the server closes the kept connection that has rested
// longest for a client that waits: every thread's first request, and an
// unrelated client's, are served at once (they used to wait for a kept
// connection's 60 seconds of idleness), and a thread whose connection was
// closed connects again for its next request without noticing.
TEST_F(Keyhost, KeptConnectionsShutNoOneOut) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  constexpr int kThreads = 500;
  constexpr auto kBound = std::chrono::seconds(kFewSeconds);
  std::mutex mutex;
  std::condition_variable changed;
  int firstDone = 0;
  bool released = false;
  std::atomic<int> firstServed{0};
  std::atomic<int> secondServed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (EmptyPLRSDB(0) == 0) ++firstServed;
      std::unique_lock<std::mutex> lock(mutex);
      ++firstDone;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      lock.unlock();
      if (EmptyPLRSDB(0) == 0) ++secondServed;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 3 * kBound, [&] { return firstDone == kThreads; }))
        << firstDone << " of " << kThreads << " threads served";
  }
  const auto began = std::chrono::steady_clock::now();
  auto other = RunInChild([] {
    alarm(60);
    CLN_HND h = -1;
    return OpenPLRSDB(h) == 0 && EmptyPLRSDB(h) == 0 ? 0 : 1;
  });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(other.exit_code, 0) << other.output;
  EXPECT_LT(took, kBound) << "another client waited for the kept connections";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(firstServed, kThreads);
  EXPECT_EQ(secondServed, kThreads);
}

// The lock file names the server only while it runs: an id left behind
// would name whatever process is given it next.
TEST_F(Keyhost, LockFileNamesTheServerOnlyWhileItRuns) {
  for (int signo : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(server_.Start(dir_.path()));
    EXPECT_EQ(dir_.Read("plr.keyhost.lock"), std::to_string(server_.pid()) + "\n");
    const int status = server_.Stop(signo);
    EXPECT_TRUE(WIFEXITED(status)) << signo;
    EXPECT_EQ(dir_.Read("plr.keyhost.lock"), "") << signo;
  }
}

// While another process holds the database (as plr_adm -k does), each
// server a client starts ends at once; the client starts one again after a
// pause, and is served within seconds once the database is free, where it
// used to wait out its 200 retries.
TEST_F(Keyhost, WaitingClientStartsTheServerAgainOnceTheDatabaseIsFree) {
  testing::AdoptOrphans();
  ASSERT_EQ(StorageEngine::CreateDBFile(dir_.File("PLRS.USR")), 0);
  auto holder = std::make_unique<StorageEngine>();
  ASSERT_EQ(holder->OpenDBFile(dir_.File("PLRS.USR")), 0);
  pid_t client = fork();
  if (client == 0) {
    holder->CloseDBFile();  // the lock stays the test's alone
    std::string path = std::string(GUARD_BINARY_DIR) + "/keyhost:" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    alarm(60);  // a client left to its retries dies here
    CLN_HND h = -1;
    _exit(OpenPLRSDB(h) == 0 && InsertRec(RecordOf("served"), KeyOf("ANN"), h) == 0 ? 0 : 1);
  }
  // Long enough for the client to have started a server that gave up.
  sleep(3);
  EXPECT_NE(Count(Log(), "Another keyhost serves"), 0u) << Log();
  const auto released = std::chrono::steady_clock::now();
  holder.reset();
  int status;
  waitpid(client, &status, 0);
  const auto waited = std::chrono::steady_clock::now() - released;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "still waiting after a minute" : "failed");
  EXPECT_LT(waited, std::chrono::seconds(15));
  ASSERT_TRUE(server_.Adopt(dir_.path()));
}

// A server that cannot be run, or cannot use its data directory, fails the
// client's call within seconds, with a message that names the data
// directory, the cause and where the server's own lines are; it used to be
// silent for 3 minutes 22 seconds.
TEST_F(Keyhost, ServerThatCannotServeFailsTheClientAtOnceWithTheCause) {
  TempDir elsewhere;
  const std::string errorFile = elsewhere.File("error");
  const struct {
    const char* name;
    bool readOnly;
    std::string path;
    std::string cause;
  } cases[] = {
      {"keyhost not on PATH", false, elsewhere.path(), "keyhost: No such file or directory"},
      {"read-only data directory", true, std::string(GUARD_BINARY_DIR) + "/keyhost",
       "cannot serve: Read-only file system; see its log <" + errorFile + ">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunInChild([&] {
      if (c.readOnly && !(PrivateMountNamespace() && MakeReadOnly(dir_.path()))) return kNoPrivateMounts;
      setenv("PATH", c.path.c_str(), 1);
      setenv("PELORINE_ERROR_FILE", errorFile.c_str(), 1);
      const auto began = std::chrono::steady_clock::now();
      CLN_HND h = -1;
      const int status = OpenPLRSDB(h);
      const auto took = std::chrono::steady_clock::now() - began;
      printf("[status %d]\n", status);
      return took < std::chrono::seconds(15) ? 0 : 1;
    });
    if (result.exit_code == kNoPrivateMounts) {
      ADD_FAILURE() << "no private mount namespace here";
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << "not within 15 s: " << result.output;
    EXPECT_NE(result.output.find("[status 1544]"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("the DB server for <" + dir_.path() + ">"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.cause), std::string::npos) << result.output;
  }
}

TEST_F(Keyhost, StaleSocketFileIsReplaced) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Socket().c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND h = -1;
  EXPECT_EQ(OpenPLRSDB(h), 0);
  EXPECT_EQ(Count(Log(), "Removing <" + Socket() + "> and retrying"), 1u) << Log();
}

TEST_F(Keyhost, SecondServerLeavesTheLiveOneAlone) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  // Other ways to the same files: a linked data directory, and a data
  // directory whose database is a hard link to this one's.
  TempDir other;
  const std::string linked = other.File("linked");
  ASSERT_EQ(symlink(dir_.path().c_str(), linked.c_str()), 0);
  TempDir hardLinked;
  ASSERT_EQ(link(dir_.File("PLRS.USR").c_str(), hardLinked.File("PLRS.USR").c_str()), 0);
  struct Second {
    std::string dataDir;
    std::vector<std::string> args;
    std::string refused;  // what the second one says it found taken
  };
  const Second seconds[] = {
      {dir_.path(), {}, Socket()},
      {other.path(), {"FILE=" + dir_.File("PLRS.USR")}, dir_.File("PLRS.USR")},
      {linked, {}, linked + "/plr.keyhost"},
      {other.path(), {"FILE=" + linked + "/PLRS.USR"}, linked + "/PLRS.USR"},
      {hardLinked.path(), {}, hardLinked.File("PLRS.USR")},
  };
  for (const Second& second : seconds) {
    KeyhostProcess refused;
    EXPECT_FALSE(refused.Start(second.dataDir, second.args)) << "a second server serves " << second.refused;
    std::ifstream in(second.dataDir + "/keyhost.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Count(log, "Another keyhost serves <" + second.refused + ">"), 1u) << log;
  }
  EXPECT_EQ(kill(server_.pid(), 0), 0);
  CLN_HND h = -1;
  EXPECT_EQ(OpenPLRSDB(h), 0) << "the first server still serves its socket";
}

TEST_F(Keyhost, ShutdownRequestAndSignalsStopIt) {
  struct Stop {
    const char* how;
    std::string logged;
  };
  for (const Stop& stop : {Stop{"request", "Shutdown request received"}, Stop{"SIGTERM", "Signal 15 received"},
                           Stop{"SIGINT", "Signal 2 received"}}) {
    ASSERT_TRUE(server_.Start(dir_.path()));
    int status;
    if (std::string(stop.how) == "request") {
      CLN_HND h = 5;
      ASSERT_EQ(ShutDownPLRSDB(h), 0);
      EXPECT_EQ(h, 0);
      status = server_.Wait();
    } else {
      status = server_.Stop(std::string(stop.how) == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stop.how;
    EXPECT_EQ(access(Socket().c_str(), F_OK), -1) << stop.how << ": the socket file is removed";
    EXPECT_EQ(Count(Log(), stop.logged), 1u) << Log();
  }
  EXPECT_EQ(Count(Log(), "Closing DB file"), 3u);
}

TEST_F(Keyhost, LogHoldsTheBannerAndEveryMessageOnALineOfItsOwn) {
  ASSERT_TRUE(server_.Start(dir_.path(), {"DEBUG"}));
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  ASSERT_EQ(InsertRec(RecordOf("r"), KeyOf("ANN"), h), 0);
  CLN_REC rec{};
  ASSERT_EQ(RetrieveRec(rec, KeyOf("ANN"), h), 0);
  EXPECT_TRUE(Raw(Frame(Request(REQID_GET, 3), 60)).has_value());
  ASSERT_EQ(ShutDownPLRSDB(h), 0);
  ASSERT_EQ(server_.Wait(), 0);

  const std::string log = Log();
  std::set<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.insert(log.substr(at, end - at));
  }
  for (const char* line : {"Lumivar Secure - message-level security for MQ", "Log Mode Set to On",
                           "Refreshing local keys from LDAP", "Open request received, returning cHnd=0",
                           "Insert request received", "Retrieve request received", "KeyMatch() return value = 0",
                           "Invalid request received: 82", "Shutdown request received", "Closing DB file"}) {
    EXPECT_EQ(lines.count(line), 1u) << line << " has no line of its own in:\n" << log;
  }
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(Keyhost, MalformedFramesGetTheirStatusAndServingGoesOn) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  struct Malformed {
    const char* what;
    std::vector<uint8_t> frame;
    int rcode;  // -1: the server closes without a reply
  };
  std::vector<uint8_t> longer = Request(REQID_RETRIEVE, 3);
  longer.push_back(0);
  const Malformed cases[] = {
      {"code 82", Frame(Request(REQID_GET, 3), 60), kInvalidRequest},
      {"unknown code", Frame(Request(200, 3), 60), kInvalidRequest},
      {"one byte too many", Frame(longer, 61), kInvalidRequest},
      {"insert without record", Frame(Request(REQID_INSERT, 3), 60), kInvalidRequest},
      {"code cut in half", Frame({0}, 1), kInvalidRequest},
      {"key length 0", Frame(Request(REQID_RETRIEVE, 0), 60), kInvalidKeySize},
      {"key length 49", Frame(Request(REQID_DELETE, 49), 60), kInvalidKeySize},
      {"record length 2717", Frame(Request(REQID_INSERT, 3, true, 2717), 2780), kBufferTooLarge},
      {"record length -1", Frame(Request(REQID_UPDATE, 3, true, -1), 2780), kInvalidRecordSize},
      {"short frame", Frame(std::vector<uint8_t>(10), 60), -1},
      {"huge length", Frame({0, 84}, 100000), -1},
  };
  for (const Malformed& c : cases) {
    auto reply = Raw(c.frame, /*closeAfterSending=*/true);
    if (c.rcode < 0) {
      EXPECT_FALSE(reply.has_value()) << c.what;
    } else {
      ASSERT_TRUE(reply.has_value()) << c.what;
      OPEN_RPLY head{};
      ASSERT_EQ(reply->size(), kOpenRplySize) << c.what;
      ASSERT_TRUE(ReadOpenReply(*reply, head));
      EXPECT_EQ(head.rcode, c.rcode) << c.what;
    }
    EXPECT_EQ(EmptyPLRSDB(h), 0) << "still serving after " << c.what;
  }
  EXPECT_EQ(Count(Log(), "Invalid request received: 82"), 1u) << Log();
}

// A client that stalls in the middle of a frame, or trickles it byte by byte,
// holds no one up, and the server ends its connection once the frame's
// deadline has passed, however steadily the bytes come.
TEST_F(Keyhost, SlowClientsHoldNoOneAndEndAtTheFrameDeadline) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(server_.Start(dir_.path()));
  struct Slow {
    const char* what;
    size_t bytes;                     // sent of the frame
    std::chrono::milliseconds pause;  // after each byte
  };
  const std::vector<uint8_t> frame = Frame(Request(REQID_NRECORDS, 3), 60);
  for (const Slow& slow : {Slow{"stalled", 2, 0ms}, Slow{"trickling", frame.size(), 300ms}}) {
    int sock = Connect();
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      for (size_t i = 0; i < slow.bytes && !done; ++i) {
        if (send(sock, &frame[i], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(slow.pause);
      }
    });
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(1s);
      const auto asked = Clock::now();
      CLN_HND h = -1;
      EXPECT_EQ(OpenPLRSDB(h), 0) << slow.what;
      EXPECT_LT(Clock::now() - asked, 1s) << slow.what << ": another client waits";
    }
    EXPECT_TRUE(EndedByServer(sock)) << slow.what;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(keyhost::kFrameDeadline) + 2s) << slow.what;
    done = true;
    sender.join();
    close(sock);
  }
}

// Many connections at once, each carrying several requests in turn, while
// other clients come and go.
TEST_F(Keyhost, ServesManyConnectionsEachForSeveralRequests) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  constexpr size_t kConnections = 100;
  constexpr size_t kBegun = 10;  // bytes of the first frame sent at first
  const std::vector<uint8_t> count = Frame(Request(REQID_NRECORDS, 3), 60);
  std::vector<int> socks;
  for (size_t i = 0; i < kConnections; ++i) {
    socks.push_back(Connect());
    ASSERT_EQ(send(socks.back(), count.data(), kBegun, MSG_NOSIGNAL), static_cast<ssize_t>(kBegun));
  }
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  ASSERT_EQ(InsertRec(RecordOf("r"), KeyOf("ANN"), h), 0);
  for (int sock : socks) {
    ASSERT_EQ(send(sock, count.data() + kBegun, count.size() - kBegun, MSG_NOSIGNAL),
              static_cast<ssize_t>(count.size() - kBegun));
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        ASSERT_EQ(send(sock, count.data(), count.size(), MSG_NOSIGNAL), static_cast<ssize_t>(count.size()));
      }
      std::optional<OPEN_RPLY> head = ReadReplyHead(sock);
      ASSERT_TRUE(head.has_value()) << "round " << round;
      EXPECT_EQ(head->rply_id, REQID_NRECORDS);
      EXPECT_EQ(head->rcode, 1);
    }
    close(sock);
  }
}

// Handles that clients leave open, whether a live client keeps leaking them or
// crashed clients left them behind, shut no one else out, and a handle a
// live client uses stays its own.
TEST_F(Keyhost, LeakedHandlesShutNoOneOut) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND kept = -1;
  ASSERT_EQ(OpenPLRSDB(kept), 0);
  ASSERT_EQ(InsertRec(RecordOf("mine"), KeyOf("ANN"), kept), 0);
  struct Leak {
    const char* what;
    int processes;
    int handles;  // each opens and never closes
    bool crash;
  };
  for (const Leak& leak : {Leak{"a live client leaking", 1, 5000, false}, Leak{"crashed clients", 5, 1000, true}}) {
    std::vector<pid_t> leakers;
    int ready[2];
    int hold[2];  // a live leaker lives until this closes
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    for (int p = 0; p < leak.processes; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        char failed = 0;
        for (int i = 0; i < leak.handles; ++i) {
          CLN_HND h = -1;
          if (OpenPLRSDB(h) != 0) failed = 1;
        }
        if (write(ready[1], &failed, 1) != 1 || leak.crash) raise(SIGKILL);
        char ignored;
        while (read(hold[0], &ignored, 1) > 0) {
        }
        _exit(0);
      }
      leakers.push_back(pid);
      // One after another, so that the crashed ones have ended before the
      // next one fills the table.
      char failed = 1;
      ASSERT_EQ(read(ready[0], &failed, 1), 1);
      EXPECT_EQ(failed, 0) << leak.what << ": a leaker was refused a handle";
      if (leak.crash) waitpid(pid, nullptr, 0);
    }
    close(ready[1]);
    close(hold[0]);
    auto other = RunInChild([] {
      CLN_HND h = -1;
      int status = OpenPLRSDB(h);
      printf("open: %d\n", status);
      return status == 0 ? 0 : 1;
    });
    EXPECT_EQ(other.exit_code, 0) << leak.what << ": " << other.output;
    CLN_REC rec{};
    EXPECT_EQ(RetrieveRec(rec, KeyOf("ANN"), kept), 0) << leak.what << ": the live client's handle was taken";
    close(hold[1]);
    close(ready[0]);
    for (pid_t pid : leakers) waitpid(pid, nullptr, 0);
  }
}

TEST_F(Keyhost, RefusesUsersOutsideItsGroup) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  // Let any user reach the socket, so that the server's own check decides.
  chmod(dir_.path().c_str(), 0711);
  chmod(Socket().c_str(), 0666);
  struct Caller {
    gid_t gid;
    int expected;
  };
  struct stat st {};
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  const gid_t dataGroup = st.st_gid;
  ASSERT_NE(dataGroup, 65534u);
  for (const Caller& caller : {Caller{65534, 1280 + EACCES}, Caller{dataGroup, 0}}) {
    auto result = RunInChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(caller.gid) != 0 || setuid(65534) != 0) return 10;
      CLN_HND h = -1;
      int status = OpenPLRSDB(h);
      printf("status %d\n", status);
      return status == caller.expected ? 0 : 1;
    });
    EXPECT_EQ(result.exit_code, 0) << "gid " << caller.gid << ": " << result.output;
  }
  EXPECT_EQ(Count(Log(), "refused a client with uid 65534, gid 65534"), 1u) << Log();
}

TEST_F(Keyhost, RefreshesFromTheDirectoryOnTheFirstRequestOnly) {
  for (bool refreshFirst : {false, true}) {
    TempDir dir;
    setenv("PLRSDIR", dir.path().c_str(), 1);
    KeyhostProcess server;
    ASSERT_TRUE(server.Start(dir.path()));
    if (refreshFirst) {
      // Without the directory settings there is no refresh to run.
      EXPECT_EQ(ImportUsersFromLDAP(), kLdapNotConfigured);
    }
    CLN_HND h = -1;
    ASSERT_EQ(OpenPLRSDB(h), 0);
    EXPECT_EQ(EmptyPLRSDB(h), 0);
    EXPECT_EQ(Count(dir.Read("keyhost.log"), "Refreshing local keys from LDAP"), refreshFirst ? 0u : 1u);
  }
}

TEST_F(Keyhost, ServesTheFileNamedOnItsCommandLine) {
  struct Run {
    std::vector<std::string> args;
    bool debugLines;
  };
  const std::string file = dir_.File("other.usr");
  for (const Run& run : {Run{{"FILE=" + file}, false}, Run{{"DEBUG", "file=" + file}, true}}) {
    ASSERT_TRUE(server_.Start(dir_.path(), run.args));
    CLN_HND h = -1;
    ASSERT_EQ(OpenPLRSDB(h), 0);
    ASSERT_EQ(server_.Stop(), 0);
    EXPECT_EQ(dir_.Read("other.usr").size(), 12u);
    EXPECT_EQ(access(dir_.File("PLRS.USR").c_str(), F_OK), -1);
    std::string log = Log();
    EXPECT_EQ(Count(log, "DB FileName <" + file + ">") == 1, run.debugLines) << log;
    EXPECT_EQ(Count(log, "Open request received, returning cHnd=0") == 1, run.debugLines) << log;
  }
}

TEST_F(Keyhost, ParallelClientsLoseAndDuplicateNothing) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  constexpr int kClients = 20;
  constexpr int kUsers = 10;
  std::vector<pid_t> children;
  for (int c = 0; c < kClients; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      CLN_HND h = -1;
      if (OpenPLRSDB(h) != 0) _exit(1);
      for (int u = 0; u < kUsers; ++u) {
        std::string user = "P" + std::to_string(c) + "U" + std::to_string(u);
        if (InsertRec(RecordOf("rec-" + user), KeyOf(user), h) != 0) _exit(2);
        CLN_REC rec{};
        if (RetrieveRec(rec, KeyOf(user), h) != 0 || TextOf(rec) != "rec-" + user) _exit(3);
      }
      _exit(ClosePLRSDB(h) == 0 ? 0 : 4);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  std::multiset<std::string> seen;
  CLN_REC rec{};
  for (int status = GetFirst(rec, h); status == 0; status = GetNext(rec, h)) seen.insert(TextOf(rec));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kClients * kUsers));
  for (int c = 0; c < kClients; ++c) {
    for (int u = 0; u < kUsers; ++u) {
      EXPECT_EQ(seen.count("rec-P" + std::to_string(c) + "U" + std::to_string(u)), 1u);
    }
  }
}

// The frames of several requests, one after the other.
std::vector<uint8_t> Frames(std::initializer_list<int16_t> codes) {
  std::vector<uint8_t> stream;
  for (int16_t code : codes) {
    const std::vector<uint8_t> frame = Frame(Request(code, 3), 60);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// True when the next reply on the connection answers `code`.
bool Answers(int sock, int16_t code) {
  const std::optional<OPEN_RPLY> head = ReadReplyHead(sock);
  return head.has_value() && head->rply_id == code;
}

// Requests a client sends before it reads their replies, all in one write or
// byte by byte, are each answered, in order.
TEST_F(Keyhost, RequestsSentAheadAreEachAnsweredInOrder) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  ASSERT_EQ(InsertRec(RecordOf("r"), KeyOf("ANN"), h), 0);
  // A request of the largest size among them fills the server's buffer.
  std::vector<uint8_t> stream = Frames({REQID_NRECORDS, REQID_GET});
  const std::vector<uint8_t> largest = Frame(Request(REQID_UPDATE, 3, true, -1), kUpdReqSize);
  const std::vector<uint8_t> last = Frames({REQID_OPEN, REQID_NRECORDS});
  stream.insert(stream.end(), largest.begin(), largest.end());
  stream.insert(stream.end(), last.begin(), last.end());
  const struct {
    int16_t code;
    int rcode;
  } replies[] = {{REQID_NRECORDS, 1}, {REQID_GET, kInvalidRequest}, {REQID_UPDATE, kInvalidRecordSize},
                 {REQID_OPEN, 0}, {REQID_NRECORDS, 1}};
  for (size_t piece : {stream.size(), size_t{1}}) {
    int sock = Connect();
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t size = std::min(piece, stream.size() - at);
      ASSERT_EQ(send(sock, stream.data() + at, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
      if (piece == 1 && at % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    for (const auto& expected : replies) {
      const std::optional<OPEN_RPLY> head = ReadReplyHead(sock);
      ASSERT_TRUE(head.has_value()) << "pieces of " << piece;
      EXPECT_EQ(head->rply_id, expected.code) << "pieces of " << piece;
      EXPECT_EQ(head->rcode, expected.rcode) << "pieces of " << piece;
    }
    close(sock);
  }
}

// A request begun behind an answered one, in the same write, keeps the
// deadline it began with: the server ends it then, not after the idle limit.
TEST_F(Keyhost, ARequestBegunAheadEndsAtItsFrameDeadline) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(server_.Start(dir_.path()));
  std::vector<uint8_t> stream = Frames({REQID_NRECORDS, REQID_NRECORDS});
  stream.resize(stream.size() - 20);
  int sock = Connect();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(send(sock, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
  EXPECT_TRUE(Answers(sock, REQID_NRECORDS));
  EXPECT_TRUE(EndedByServer(sock));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GT(took, std::chrono::seconds(keyhost::kFrameDeadline) - 1s);
  EXPECT_LT(took, std::chrono::seconds(keyhost::kFrameDeadline) + 2s);
  close(sock);
}

// A full server makes room by closing a kept connection that rests, never one
// that holds part of a next request already read.
TEST_F(Keyhost, AFullServerKeepsAConnectionThatHoldsARequest) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  const std::vector<uint8_t> frame = Frames({REQID_NRECORDS});
  const std::vector<uint8_t> stream = Frames({REQID_NRECORDS, REQID_NRECORDS});
  constexpr size_t kHeld = 10;  // bytes of the next request sent at once
  const int holder = Connect();
  ASSERT_EQ(send(holder, stream.data(), frame.size() + kHeld, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() + kHeld));
  ASSERT_TRUE(Answers(holder, REQID_NRECORDS));
  std::vector<int> kept;
  for (size_t i = 0; i <= keyhost::kMaxConnections; ++i) {
    kept.push_back(Connect());
    ASSERT_EQ(send(kept.back(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(Answers(kept.back(), REQID_NRECORDS)) << "client " << i;
  }
  const size_t rest = stream.size() - frame.size() - kHeld;
  ASSERT_EQ(send(holder, stream.data() + frame.size() + kHeld, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest));
  EXPECT_TRUE(Answers(holder, REQID_NRECORDS));
  EXPECT_TRUE(EndedByServer(kept.front())) << "the connection that rested longest made room";
  for (int sock : kept) close(sock);
  close(holder);
}

// Records the server finds in the file at its start, and those it appends,
// changes or puts into a freed slot while it serves (the file growing well
// past what it held), are read back as written, and as the file holds them.
TEST_F(Keyhost, RecordsWrittenWhileItServesAreReadAsWritten) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  CLN_HND h = -1;
  ASSERT_EQ(OpenPLRSDB(h), 0);
  for (const char* user : {"OLD0", "OLD1", "OLD2"}) ASSERT_EQ(InsertRec(RecordOf(user), KeyOf(user), h), 0);
  ASSERT_EQ(server_.Stop(), 0);
  ASSERT_TRUE(server_.Start(dir_.path()));
  ASSERT_EQ(OpenPLRSDB(h), 0);
  std::map<std::string, std::string> expected = {{"OLD1", "OLD1 changed"}, {"OLD2", "OLD2"}, {"REUSED", "REUSED"}};
  constexpr int kAppended = 60;  // over 160 KB of slots
  for (int i = 0; i < kAppended; ++i) {
    const std::string user = "NEW" + std::to_string(i);
    ASSERT_EQ(InsertRec(RecordOf(user), KeyOf(user), h), 0);
    expected[user] = user;
  }
  ASSERT_EQ(UpdateRec(RecordOf("OLD1 changed"), KeyOf("OLD1"), h), 0);
  ASSERT_EQ(DeleteRec(KeyOf("OLD0"), h), 0);
  ASSERT_EQ(InsertRec(RecordOf("REUSED"), KeyOf("REUSED"), h), 0);
  for (const auto& [user, text] : expected) {
    CLN_REC rec{};
    ASSERT_EQ(RetrieveRec(rec, KeyOf(user), h), 0) << user;
    EXPECT_EQ(TextOf(rec), text) << user;
  }
  CLN_REC gone{};
  EXPECT_EQ(RetrieveRec(gone, KeyOf("OLD0"), h), kUserNotFound);
  testing::FileImage file;
  ASSERT_TRUE(testing::ReadDatabaseFile(dir_.File("PLRS.USR"), file));
  std::vector<std::string> scanned, stored;
  CLN_REC rec{};
  for (int status = GetFirst(rec, h); status == 0; status = GetNext(rec, h)) scanned.push_back(TextOf(rec));
  for (const SRV_REC& slot : file.slots) {
    if (slot.sKey.aFlag == kSlotLive) stored.push_back(TextOf(slot.sRec));
  }
  EXPECT_EQ(scanned.size(), expected.size());
  EXPECT_EQ(scanned, stored);
  EXPECT_EQ(scanned.front(), "REUSED");
}

// A file cut short or replaced under a running server (only a program that
// ignores the server's lock can do it) never brings the server down: every
// record asked for is answered as written or with a status.
TEST_F(Keyhost, AFileCutOrReplacedUnderTheServerNeverStopsIt) {
  const std::string path = dir_.File("PLRS.USR");
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"cut to its header", [&] { ASSERT_EQ(truncate(path.c_str(), kHeaderSize), 0); }},
      {"cut within a record", [&] { ASSERT_EQ(truncate(path.c_str(), kHeaderSize + kSlotSize + 100), 0); }},
      {"replaced", [&] {
         const std::string other = dir_.File("other.usr");
         ASSERT_EQ(StorageEngine::CreateDBFile(other), 0);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& change : changes) {
    std::remove(path.c_str());
    ASSERT_TRUE(server_.Start(dir_.path())) << change.what;
    CLN_HND h = -1;
    ASSERT_EQ(OpenPLRSDB(h), 0);
    std::vector<std::string> users = {"U0", "U1", "U2", "U3"};
    for (const std::string& user : users) ASSERT_EQ(InsertRec(RecordOf(user), KeyOf(user), h), 0);
    change.change();
    ASSERT_EQ(InsertRec(RecordOf("AFTER"), KeyOf("AFTER"), h), 0) << change.what;
    users.push_back("AFTER");
    for (const std::string& user : users) {
      CLN_REC rec{};
      const int status = RetrieveRec(rec, KeyOf(user), h);
      ASSERT_EQ(waitpid(server_.pid(), nullptr, WNOHANG), 0) << change.what << ": the server ended at " << user;
      if (status == 0) {
        EXPECT_EQ(TextOf(rec), user) << change.what;
      } else {
        EXPECT_EQ(status, SystemError(EIO)) << change.what << ": " << user;
      }
    }
    EXPECT_EQ(EmptyPLRSDB(h), static_cast<int>(users.size())) << change.what;
    EXPECT_EQ(server_.Stop(), 0) << change.what;
  }
}

}  // namespace
}  // namespace guard
