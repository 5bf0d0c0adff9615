/*
 * Probes the key server's socket by connecting and closing again, with no request sent.
 * AwaitKeyHost repeats the probe until it succeeds or the deadline has passed, and starts a server
 * at most once, when the connect error and the lock file both say that none is there.
 * KeyHostAnswers probes a single time.
 */
#include "keystore/server_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/status.h"
#include "keystore/transport.h"

namespace guard {
namespace {

// Whether a connection to the socket is taken; `err` says why not.
bool TakesConnections(const std::string& path, int& err) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    err = errno;
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Both callers get the path from MakeSocketPath, which refuses one that leaves no room here for
  // the ending zero.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int rc;
  while ((rc = connect(sock, reinterpret_cast<const sockaddr*>(&address), length)) != 0 && errno == EINTR) {
  }
  // Saved before close, which may change errno.
  err = rc == 0 ? 0 : errno;
  close(sock);
  return rc == 0;
}

// A server that is starting, serving or ending holds the lock beside the
// socket: it is not to be started again.
bool Serving(const std::string& path) {
  const int fd = open(ServerLockPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused with EWOULDBLOCK while another descriptor holds the exclusive one; if
  // granted, it goes with the close below.
  const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

}  // namespace

bool KeyHostAnswers() {
  std::string path;
  int err = 0;
  return MakeSocketPath(path) == kOk && TakesConnections(path, err);
}

int AwaitKeyHost(int limitSeconds) {
  std::string path;
  if (int rc = MakeSocketPath(path); rc != kOk) return rc;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool started = false;
  int err = 0;
  while (!TakesConnections(path, err)) {
    if (!started && (err == ENOENT || err == ECONNREFUSED) && !Serving(path)) {
      StartKeyHost();
      started = true;
      // StartKeyHost has already waited for the start report, so the next attempt needs no pause.
      continue;
    }
    // Tested only after a failed attempt, so a limit of 0 still gets one.
    if (std::chrono::steady_clock::now() >= deadline) {
      LogFormat("The key server does not answer at %s (%s) after %d seconds\n", path.c_str(), strerror(err),
                limitSeconds);
      return kServerNotStarted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return kOk;
}

}  // namespace guard
