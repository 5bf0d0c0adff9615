/*
 * Turns a host and port into a connected non-blocking socket, and waits on such a socket against a
 * fixed deadline. ConnectBy resolves the name once, then goes through the addresses in order until
 * Attempt connects one. Attempt reports failure through errno, which decides whether another round
 * is made.
 */
#include "platform/certs/ocsp_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace guard::certs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRetryPause{100};

struct AddressesFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesFree>;

int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Less than a millisecond left, or a deadline already past, gives 0; the upper bound keeps the
  // count within an int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// One attempt at one address: the socket, or -1 with errno set.
int Attempt(const addrinfo& address, Deadline deadline) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return -1;
  int error = 0;
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const int ready = AwaitReady(fd, POLLOUT, deadline);
      // Writable means only that the connect has ended; SO_ERROR tells how, and overwrites
      // EINPROGRESS with 0 on success.
      socklen_t len = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
      }
    }
  }
  if (error == 0) return fd;
  close(fd);
  // Set after close, which may change errno: ConnectBy reads it to recognise a refusal.
  errno = error;
  return -1;
}

}  // namespace

int AwaitReady(int fd, short events, Deadline deadline) {
  pollfd wait{fd, events, 0};
  int ready;
  do {
    // A peer that keeps something ready (an answer trickling in byte by
    // byte) gets no more time for it.
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return 0;
    ready = poll(&wait, 1, left);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int ConnectBy(const std::string& host, const std::string& port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  const Addresses addresses(found);
  for (;;) {
    bool refused = false;
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
      const int fd = Attempt(*address, deadline);
      if (fd >= 0) return fd;
      // One refusal is enough to try all the addresses again, even if the others failed
      // differently.
      refused = refused || errno == ECONNREFUSED;
    }
    // A responder that is starting again refuses for a moment.
    if (!refused || Clock::now() >= deadline) return -1;
    // With 30 ms left this sleeps 30, not 100, and a last round follows.
    std::this_thread::sleep_for(std::min<milliseconds>(kRetryPause, milliseconds(MillisecondsLeft(deadline))));
  }
}

}  // namespace guard::certs
