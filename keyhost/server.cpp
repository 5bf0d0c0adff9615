#include "keyhost/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/safe_open.h"
#include "core/status.h"
#include "keyhost/connection.h"
#include "keyhost/dispatcher.h"
#include "keystore/file_io.h"
#include "keystore/protocol.h"
#include "keystore/transport.h"

namespace guard::keyhost {
namespace {

// Half a second, in steps, for the single-server lock.
constexpr int kServerLockTries = 50;
constexpr useconds_t kServerLockPause = 10 * 1000;

volatile sig_atomic_t g_signal = 0;
sigset_t g_waitMask;  // the mask while waiting for a connection

void OnSignal(int signo) { g_signal = signo; }

using Connections = std::vector<std::unique_ptr<Connection>>;

// How long accepting rests when the process is out of descriptors.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

// Only the server's own user, root and members of the data directory's group
// may use the database.
bool PeerAllowed(int conn, gid_t group, ucred& peer) {
  socklen_t length = sizeof peer;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid == geteuid() || peer.uid == 0 || peer.gid == group) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
    if (errno != ERANGE) return false;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  groups.resize(length / sizeof(gid_t));
  for (gid_t g : groups) {
    if (g == group) return true;
  }
  return false;
}

Peer PeerOf(int conn, gid_t group) {
  Peer peer;
  peer.allowed = PeerAllowed(conn, group, peer.cred);
  if (peer.allowed) peer.owner = OwnerOf(peer.cred.pid);
  return peer;
}

// Binds the socket 0660. A socket file left by a killed server is removed
// once: holding the server lock, no live server can be behind it.
int BindSocket(int sock, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  mode_t oldMask = umask(0117);
  int rc = bind(sock, reinterpret_cast<const sockaddr*>(&address), length);
  int err = errno;
  if (rc != 0) {
    LogFormat("Server: failed to bind to <%s> (%d)\n", path.c_str(), err);
    if (err == EADDRINUSE) {
      LogFormat("Removing <%s> and retrying\n", path.c_str());
      if (unlink(path.c_str()) != 0) LogFormat("Removing <%s>, errno=%d\n", path.c_str(), errno);
      rc = bind(sock, reinterpret_cast<const sockaddr*>(&address), length);
      err = errno;
      if (rc != 0) LogFormat("Server: failed to bind to <%s> (%d)\n", path.c_str(), err);
    }
  }
  umask(oldMask);
  if (rc != 0) return SystemError(err);
  TakeDirectoryGroup(path.c_str());
  return chmod(path.c_str(), 0660) == 0 ? kOk : LastSystemError();
}

// The kept connection that has rested longest, or none: when every slot is
// taken, it makes room for a client that waits, so that no one waits for
// another client's idleness.
Connection* LongestResting(const Connections& connections) {
  Connection* found = nullptr;
  for (const auto& conn : connections) {
    if (!conn->Ended() && conn->Resting() && (found == nullptr || conn->deadline() < found->deadline())) {
      found = conn.get();
    }
  }
  return found;
}

// Whether a connection waiting in the listen queue can be taken now.
bool Room(const Connections& connections) {
  return connections.size() < kMaxConnections || LongestResting(connections) != nullptr;
}

// Takes the connections waiting in the listen queue, as many as there is
// room for, closing kept connections that rest for them once every slot is
// taken. Errors that concern one connection, or a passing shortage, leave
// the server serving; `rest` is set when accepting should pause a moment.
int AcceptWaiting(int sock, gid_t group, Connections& connections, Clock::time_point now, Clock::time_point& rest) {
  size_t open = connections.size();
  for (;;) {
    Connection* resting = open < kMaxConnections ? nullptr : LongestResting(connections);
    if (open >= kMaxConnections && resting == nullptr) return kOk;
    int conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) {
      if (resting != nullptr) {
        if (DebugLogging()) LogMsg("Server: all connections in use: the one resting longest is closed\n");
        resting->End();
      } else {
        ++open;
      }
      connections.push_back(std::make_unique<Connection>(conn, PeerOf(conn, group), now));
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return kOk;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      rest = now + kAcceptRest;
      return kOk;
    }
    LogFormat("Server: accept error %d: %s\n", err, strerror(err));
    return SystemError(err);
  }
}

// Answers a whole request frame: the dispatcher's reply, or a refusal for a
// peer that may not use the database (whose connection then ends). A
// directory refresh may wait for a directory that does not answer: its
// connection is parked until the refresh thread has done it.
void Answer(Connection& conn, Clock::time_point now) {
  Bytes request = conn.Request();
  const Peer& peer = conn.peer();
  size_t length;
  if (peer.allowed && IsRefreshRequest(request)) {
    conn.Park(AskRefresh());
    return;
  }
  if (peer.allowed) {
    length = Dispatch(request, conn.ReplyRoom(), peer.owner);
  } else {
    LogFormat("Server: refused a client with uid %u, gid %u, pid %d\n", peer.cred.uid, peer.cred.gid, peer.cred.pid);
    length = WriteOpenReply(conn.ReplyRoom(), OPEN_RPLY{RequestCodeOf(request), SystemError(EACCES), 0});
  }
  conn.Reply(length, !peer.allowed, now);
}

// Moves a connection on by what the wait reported for it. Requests are served
// one at a time, in this one thread: the store has a single writer. Whole
// requests that a client sent ahead are answered in the same pass, as long as
// their replies go out at once.
void Advance(Connection& conn, short revents, Clock::time_point now) {
  if (conn.Parked()) {
    // A client that went while it waited has no one to answer.
    if ((revents & (POLLHUP | POLLERR)) != 0) {
      conn.End();
    } else if (std::optional<int> status = conn.Outcome()) {
      conn.Reply(RefreshReply(conn.ReplyRoom(), *status), false, now);
    }
  } else if (conn.Writing()) {
    if (revents != 0) conn.Send(now);
  } else if (revents != 0) {
    conn.Receive(now);
  }
  while (conn.HasRequest()) {
    // A shutdown served before this frame ends the serving.
    if (!KeepServing()) {
      conn.End();
      break;
    }
    Answer(conn, now);
  }
  conn.Expire(now);
}

// The connections the loop waits on, the listening socket and the end of a
// directory refresh, watched through epoll: a wait costs the same however
// many connections rest idle or stall. A connection's poll events are
// epoll's.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLHUP == POLLHUP && EPOLLERR == POLLERR);

class Readiness {
 public:
  Readiness(int listener, int refreshEnded)
      : fd_(epoll_create1(EPOLL_CLOEXEC)), listener_(listener), refreshEnded_(refreshEnded) {
    epoll_event event{};  // data.ptr stays NULL: the listener
    if (fd_ >= 0) epoll_ctl(fd_, EPOLL_CTL_ADD, listener_, &event);
    epoll_event ended{EPOLLIN, {.ptr = &refreshEnded_}};
    if (fd_ >= 0 && (refreshEnded_ < 0 || epoll_ctl(fd_, EPOLL_CTL_ADD, refreshEnded_, &ended) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Readiness() {
    if (fd_ >= 0) close(fd_);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Watches the listener for connections while `accepting`, and each
  // connection for what it now waits for.
  int Track(bool accepting, const Connections& connections) {
    const uint32_t listening = accepting ? uint32_t{EPOLLIN} : 0;
    if (accepting != accepting_ && Change(listener_, nullptr, listening) != 0) return LastSystemError();
    accepting_ = accepting;
    for (const auto& conn : connections) {
      const auto wanted = static_cast<uint32_t>(conn->Events());
      auto [it, added] = watched_.try_emplace(conn.get(), wanted);
      if (added) {
        epoll_event event{wanted, {.ptr = conn.get()}};
        if (epoll_ctl(fd_, EPOLL_CTL_ADD, conn->fd(), &event) != 0) return LastSystemError();
      } else if (it->second != wanted) {
        if (Change(conn->fd(), conn.get(), wanted) != 0) return LastSystemError();
        it->second = wanted;
      }
    }
    return kOk;
  }

  // Waits until something is ready, `limit` passes or a signal comes; then
  // `ready` holds the connections' events and `listenerReady` the listener's.
  // The end of a refresh only wakes the wait: the parked connections find
  // their outcome themselves.
  int Wait(std::optional<timespec> limit, std::unordered_map<const Connection*, short>& ready, bool& listenerReady) {
    ready.clear();
    listenerReady = false;
    int n = epoll_pwait(fd_, events_.data(), static_cast<int>(events_.size()), TimeoutMs(limit), &g_waitMask);
    if (n < 0) return errno == EINTR ? kOk : LastSystemError();
    for (int i = 0; i < n; ++i) {
      if (events_[i].data.ptr == nullptr) {
        listenerReady = true;
      } else if (events_[i].data.ptr == &refreshEnded_) {
        uint64_t ended;
        [[maybe_unused]] const ssize_t cleared = read(refreshEnded_, &ended, sizeof ended);
      } else {
        ready[static_cast<const Connection*>(events_[i].data.ptr)] = static_cast<short>(events_[i].events);
      }
    }
    return kOk;
  }

  // A connection about to be closed (its socket leaves the set with it).
  void Forget(const Connection* conn) { watched_.erase(conn); }

 private:
  int Change(int fd, void* ptr, uint32_t events) {
    epoll_event event{events, {.ptr = ptr}};
    return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event);
  }

  // Rounded up, so that a deadline is never waited short of.
  static int TimeoutMs(std::optional<timespec> limit) {
    if (!limit) return -1;
    const int64_t ms = int64_t{limit->tv_sec} * 1000 + (limit->tv_nsec + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
  }

  int fd_;
  int listener_;
  int refreshEnded_;
  bool accepting_ = false;
  std::unordered_map<const Connection*, uint32_t> watched_;
  std::array<epoll_event, 64> events_{};
};

// Drops the connections that have ended, logging those that failed; once a
// shutdown is asked, only replies still being sent keep theirs.
void Sweep(Connections& connections, Readiness& readiness) {
  const bool serving = KeepServing();
  std::erase_if(connections, [serving, &readiness](const std::unique_ptr<Connection>& conn) {
    if (!conn->Ended() && (serving || conn->Writing())) return false;
    if (conn->failure() != kOk) LogFormat("Server: Error %d from ProcessClient()\n", conn->failure());
    readiness.Forget(conn.get());
    return true;
  });
}

// How long the wait may last: until the nearest deadline, or for ever.
std::optional<timespec> WaitLimit(const Connections& connections, Clock::time_point rest, Clock::time_point now) {
  std::optional<Clock::time_point> until;
  if (rest > now) until = rest;
  for (const auto& conn : connections) {
    if (!until || conn->deadline() < *until) until = conn->deadline();
  }
  if (!until) return std::nullopt;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*until - now, Clock::duration::zero()));
  return timespec{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
}

// The event loop: accepts connections while it serves, reads their frames
// as they come, and answers each whole one. Signals get in only while it
// waits. After a shutdown request the replies still under way are finished.
int ServeConnections(int sock, gid_t group) {
  Connections connections;
  Readiness readiness(sock, RefreshEndedEvent());
  if (!readiness.ok()) return LastSystemError();
  std::unordered_map<const Connection*, short> ready;
  Clock::time_point rest;
  int status = kOk;
  while (g_signal == 0 && status == kOk && (KeepServing() || !connections.empty())) {
    Clock::time_point now = Clock::now();
    const bool accepting = KeepServing() && now >= rest && Room(connections);
    if (int rc = readiness.Track(accepting, connections); rc != kOk) return rc;
    bool listenerReady = false;
    if (int rc = readiness.Wait(WaitLimit(connections, rest, now), ready, listenerReady); rc != kOk) return rc;
    now = Clock::now();
    for (const auto& conn : connections) {
      auto found = ready.find(conn.get());
      Advance(*conn, found == ready.end() ? 0 : found->second, now);
    }
    Sweep(connections, readiness);
    if (listenerReady && accepting) status = AcceptWaiting(sock, group, connections, now, rest);
  }
  if (g_signal != 0) {
    // Stopped before it is logged: nothing the log shows after this line
    // changed the database.
    StopServing();
    LogTime();
    LogFormat("\nSignal %d received: Shutting down KeyHost\n", static_cast<int>(g_signal));
  }
  return status;
}

// A client asking whether a server runs holds the lock shared for a moment;
// a server starting just then waits that out rather than give up. False
// with errno set (EWOULDBLOCK: another server holds it).
bool TakeServerLock(int fd) {
  for (int tries = 0; tries < kServerLockTries; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    usleep(kServerLockPause);
  }
  errno = EWOULDBLOCK;
  return false;
}

}  // namespace

namespace {

// The lock file's descriptor: holding it open is holding the lock.
int g_serverLock = -1;

}  // namespace

int LockServerSocket(const std::string& socketPath, std::string& refused) {
  const std::string lockPath = ServerLockPath(socketPath);
  const char* refusal = nullptr;
  int fd = OpenSharedFile(lockPath.c_str(), O_RDWR | O_CREAT, 0660, refusal);
  if (fd < 0) {
    const int status = LastSystemError();
    if (refusal != nullptr) {
      const std::string why = RefusalText(lockPath.c_str(), refusal);
      refused = "<" + lockPath + "> is " + why;
      LogFormat("Refusing <%s>: %s\n", lockPath.c_str(), why.c_str());
    }
    return status;
  }
  int status = SetOwnFileMode(fd, 0660) == 0 ? kOk : LastSystemError();
  if (status == kOk && !TakeServerLock(fd)) status = LastSystemError();
  if (status != kOk) {
    close(fd);
    return status;
  }
  char pid[32];
  int length = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) == 0) WriteFullyAt(fd, Bytes(reinterpret_cast<const uint8_t*>(pid), static_cast<size_t>(length)), 0);
  g_serverLock = fd;  // the descriptor stays open: it is the lock
  return kOk;
}

void ReleaseServerLock() {
  if (g_serverLock < 0) return;
  // Emptied while still held: an id left behind would name whatever process
  // gets it next, and a server taking the lock after us writes its own.
  if (ftruncate(g_serverLock, 0) != 0) LogFormat("Clearing the server lock, errno=%d\n", errno);
  close(g_serverLock);
  g_serverLock = -1;
}

void InstallSignalHandlers() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &g_waitMask);
  sigdelset(&g_waitMask, SIGINT);
  sigdelset(&g_waitMask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait must end
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int PipeManager(const std::string& socketPath, const std::function<void()>& listening) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    LogMsg("Server: failed to open stream socket\n");
    return LastSystemError();
  }
  if (DebugLogging()) LogFormat("Binding to <%s>\n", socketPath.c_str());
  int status = BindSocket(sock, socketPath);
  if (status == kOk && listen(sock, SOMAXCONN) != 0) status = LastSystemError();
  if (status == kOk) {
    listening();
    struct stat dir;
    std::string directory = SiblingPath(socketPath, ".");
    gid_t group = stat(directory.c_str(), &dir) == 0 ? dir.st_gid : getegid();
    status = ServeConnections(sock, group);
    if (unlink(socketPath.c_str()) != 0) LogFormat("Removing <%s>, errno=%d\n", socketPath.c_str(), errno);
  }
  close(sock);
  return status;
}

}  // namespace guard::keyhost
