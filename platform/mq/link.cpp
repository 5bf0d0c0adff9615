#include "platform/mq/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace guard::mq {
namespace {

constexpr size_t kReadChunk = 1024 * 1024;
constexpr int kPollMs = 200;
// A frame that has begun must go on arriving: a partner silent this long in
// the middle of one is taken as gone.
constexpr int kFrameStallMs = 60000;
constexpr int kSendTimeoutSeconds = 30;

struct Address {
  bool unix_socket = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// "host(port)" or a path (anything with a '/').
bool ParseAddress(const std::string& text, Address& out) {
  if (text.find('/') != std::string::npos && text.find('(') == std::string::npos) {
    out.unix_socket = true;
    out.path = text;
    return text.size() < sizeof(sockaddr_un{}.sun_path);
  }
  size_t open = text.find('(');
  if (open == std::string::npos || text.back() != ')') return false;
  out.host = text.substr(0, open);
  std::string port = text.substr(open + 1, text.size() - open - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = std::stoul(port);
  if (n > 65535) return false;
  out.port = static_cast<uint16_t>(n);
  return true;
}

bool MakeUnixAddress(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A numeric address as it is; a host name through the resolver (its first
// IPv4 address), so that a partner or a client's server on another machine
// can be named.
bool MakeInetAddress(const Address& a, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  const std::string host = a.host.empty() ? "127.0.0.1" : a.host;
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  sa.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

void Configure(int fd) {
  timeval tv{kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on UNIX sockets
}

// Waits until `fd` is readable; false when `stop` was set or `limit_ms`
// (negative: no limit) passed first.
bool WaitReadable(int fd, const std::atomic<bool>& stop, int limit_ms = -1) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limit_ms, 0));
  pollfd p{fd, POLLIN, 0};
  while (!stop.load()) {
    int slice = kPollMs;
    if (limit_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      slice = static_cast<int>(std::min<int64_t>(left, kPollMs));
    }
    int n = poll(&p, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report it
  }
  return false;
}

// What is left of `limit_ms` since `start`; negative stays negative.
int Remaining(int limit_ms, std::chrono::steady_clock::time_point start) {
  if (limit_ms < 0) return -1;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<int>(std::max<int64_t>(limit_ms - spent, 0));
}

}  // namespace

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    failure_ = other.failure_;
    other.fd_ = -1;
  }
  return *this;
}

bool Link::Send(FrameType type, Bytes payload) {
  if (fd_ < 0 || payload.size() > kMaxFramePayload) return false;
  std::vector<uint8_t> frame(5 + payload.size());
  ByteWriter w(frame);
  if (!w.WriteU32(static_cast<uint32_t>(payload.size() + 1)) || !w.WriteU8(static_cast<uint8_t>(type)) ||
      !w.WriteBytes(payload)) {
    return false;
  }
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Link::ReadExactly(uint8_t* out, size_t size, const std::atomic<bool>& stop, int limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < size) {
    if (!WaitReadable(fd_, stop, Remaining(limit_ms, start))) return false;
    ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = LinkFailure::kGone;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

MQLONG Link::Failed(LinkFailure why) {
  failure_ = why;
  return MQRC_CONNECTION_BROKEN;
}

MQLONG Link::Receive(Frame& frame, const std::atomic<bool>& stop, FrameWait wait) {
  static const std::atomic<bool> kNever{false};
  failure_ = LinkFailure::kNone;
  if (fd_ < 0) return Failed(LinkFailure::kGone);
  const auto start = std::chrono::steady_clock::now();
  uint8_t header[5];
  if (!ReadExactly(header, sizeof header, stop, wait.limit_ms)) {
    if (failure_ != LinkFailure::kNone) return MQRC_CONNECTION_BROKEN;
    return stop.load() ? MQRC_NO_MSG_AVAILABLE : Failed(LinkFailure::kSilent);
  }
  uint32_t length = LoadBe32(header);
  uint8_t type = header[4];
  if (length < 1 || type < static_cast<uint8_t>(FrameType::kHello) ||
      type > static_cast<uint8_t>(FrameType::kHeartbeat)) {
    return Failed(LinkFailure::kMalformed);
  }
  if (length - 1 > std::min(wait.max_payload, kMaxFramePayload)) return Failed(LinkFailure::kTooLong);
  frame.type = static_cast<FrameType>(type);
  frame.payload.clear();
  // Once a frame has begun it is read to its end, within what is left of the
  // limit or, without one, with each part coming within the stall time: a
  // stop waits for it. The buffer grows only as bytes arrive, so an
  // announced length alone cannot make this end allocate the largest frame.
  const size_t size = length - 1;
  while (frame.payload.size() < size) {
    const size_t have = frame.payload.size();
    frame.payload.resize(have + std::min(size - have, kReadChunk));
    const int limit = wait.limit_ms < 0 ? kFrameStallMs : Remaining(wait.limit_ms, start);
    if (!ReadExactly(frame.payload.data() + have, frame.payload.size() - have, kNever, limit)) {
      return Failed(failure_ != LinkFailure::kNone ? failure_ : LinkFailure::kSilent);
    }
  }
  return MQRC_NONE;
}

bool Link::PeerGone() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  uint8_t byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

bool IsLinkAddress(const std::string& address) {
  Address a;
  return ParseAddress(address, a);
}

MQLONG ConnectLink(const std::string& address, Link& out) {
  Address a;
  if (!ParseAddress(address, a)) return MQRC_Q_MGR_NAME_ERROR;
  int fd = ::socket(a.unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MQRC_RESOURCE_PROBLEM;
  int rc;
  if (a.unix_socket) {
    sockaddr_un sa;
    MakeUnixAddress(a.path, sa);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa;
    if (!MakeInetAddress(a, sa)) {
      ::close(fd);
      return MQRC_Q_MGR_NAME_ERROR;
    }
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return MQRC_Q_MGR_NOT_AVAILABLE;
  }
  Configure(fd);
  out = Link(fd);
  return MQRC_NONE;
}

MQLONG LinkPair(Link& a, Link& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return MQRC_RESOURCE_PROBLEM;
  Configure(fds[0]);
  Configure(fds[1]);
  a = Link(fds[0]);
  b = Link(fds[1]);
  return MQRC_NONE;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

MQLONG Listener::Open(const std::string& address) {
  Address a;
  if (!ParseAddress(address, a)) return MQRC_Q_MGR_NAME_ERROR;
  fd_ = ::socket(a.unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return MQRC_RESOURCE_PROBLEM;
  int rc;
  if (a.unix_socket) {
    sockaddr_un sa;
    MakeUnixAddress(a.path, sa);
    ::unlink(a.path.c_str());
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) {
      path_ = a.path;
      bound_ = a.path;
    }
  } else {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    if (!MakeInetAddress(a, sa)) return MQRC_Q_MGR_NAME_ERROR;
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    if (rc == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      char host[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
      bound_ = std::string(host) + "(" + std::to_string(ntohs(sa.sin_port)) + ")";
    }
  }
  if (rc != 0 || ::listen(fd_, 16) != 0) return MQRC_RESOURCE_PROBLEM;
  return MQRC_NONE;
}

MQLONG Listener::Accept(Link& out, const std::atomic<bool>& stop) {
  for (;;) {
    if (!WaitReadable(fd_, stop)) return MQRC_NO_MSG_AVAILABLE;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Configure(fd);
      out = Link(fd);
      return MQRC_NONE;
    }
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return MQRC_RESOURCE_PROBLEM;
  }
}

}  // namespace guard::mq
