#include "keyhost/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/status.h"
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

// The buffers of one connection, cleared for each.
std::array<uint8_t, kMaxRequestSize> g_request;
std::array<uint8_t, kMaxReplySize> g_reply;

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

int ProcessClient(int conn, gid_t group) {
  timeval timeout{kConnectionTimeout, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  g_request.fill(0);
  g_reply.fill(0);
  uint8_t length[4];
  if (ReadSocket(conn, length, sizeof length) != 0) return LastSystemError();
  uint32_t size = LoadBe32(length);
  if (size > g_request.size()) return SystemError(EMSGSIZE);
  if (ReadSocket(conn, g_request.data(), size) != 0) return LastSystemError();
  Bytes request = Bytes(g_request).first(size);

  size_t replyLen;
  ucred peer{};
  if (PeerAllowed(conn, group, peer)) {
    replyLen = Dispatch(request, g_reply);
  } else {
    LogFormat("Server: refused a client with uid %u, gid %u, pid %d\n", peer.uid, peer.gid, peer.pid);
    replyLen = WriteOpenReply(g_reply, OPEN_RPLY{RequestCodeOf(request), SystemError(EACCES), 0});
  }
  g_request.fill(0);
  StoreBe32(length, static_cast<uint32_t>(replyLen));
  int status = kOk;
  if (WriteSocket(conn, length, sizeof length) != 0 || WriteSocket(conn, g_reply.data(), replyLen) != 0) {
    status = LastSystemError();
  }
  g_reply.fill(0);
  return status;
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
  return chmod(path.c_str(), 0660) == 0 ? kOk : LastSystemError();
}

// Errors of accept that concern one connection, not the server.
bool TransientAcceptError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
         err == ENOBUFS || err == ENOMEM || err == EMFILE || err == ENFILE || err == EPERM;
}

int ServeConnections(int sock, gid_t group) {
  pollfd waiting{sock, POLLIN, 0};
  while (KeepServing() && g_signal == 0) {
    int ready = ppoll(&waiting, 1, nullptr, &g_waitMask);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return LastSystemError();
    int conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (TransientAcceptError(err)) {
        if (err == EMFILE || err == ENFILE) usleep(100 * 1000);
        continue;
      }
      LogFormat("Server: accept error %d: %s\n", err, strerror(err));
      return SystemError(err);
    }
    if (int status = ProcessClient(conn, group); status != kOk) {
      LogFormat("Server: Error %d from ProcessClient()\n", status);
    }
    close(conn);
  }
  if (g_signal != 0) {
    LogTime();
    LogFormat("\nSignal %d received: Shutting down KeyHost\n", static_cast<int>(g_signal));
  }
  return kOk;
}

// A client asking whether a server runs holds the lock shared for a moment;
// a server starting just then waits that out rather than give up.
bool TakeServerLock(int fd) {
  for (int tries = 0; tries < kServerLockTries; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    usleep(kServerLockPause);
  }
  return false;
}

}  // namespace

bool LockServerSocket(const std::string& socketPath) {
  int fd = open(ServerLockPath(socketPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0 || fchmod(fd, 0660) != 0 || !TakeServerLock(fd)) {
    if (fd >= 0) close(fd);
    return false;
  }
  char pid[32];
  int length = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) == 0) WriteFullyAt(fd, Bytes(reinterpret_cast<const uint8_t*>(pid), static_cast<size_t>(length)), 0);
  return true;  // the descriptor stays open: it is the lock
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

int PipeManager(const std::string& socketPath) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    LogMsg("Server: failed to open stream socket\n");
    return LastSystemError();
  }
  if (DebugLogging()) LogFormat("Binding to <%s>\n", socketPath.c_str());
  int status = BindSocket(sock, socketPath);
  if (status == kOk && listen(sock, 2) != 0) status = LastSystemError();
  if (status == kOk) {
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
