#include "tests/platform/mq/wire_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace guard::mq::testing {
namespace {

constexpr size_t kFrameHead = 5;  // length (type and payload, big-endian), type

std::string CopyFile(const std::string& dir, size_t connection, const char* side) {
  return dir + "/connection-" + std::to_string(connection) + "." + side;
}

// "host(port)" as a loopback-style IPv4 address.
bool ParseAddress(const std::string& address, sockaddr_in& out) {
  const size_t open = address.find('(');
  if (open == std::string::npos || address.back() != ')') return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(open + 1))));
  return inet_pton(AF_INET, address.substr(0, open).c_str(), &out.sin_addr) == 1;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

constexpr uint8_t kSecurityFrame = 3;
constexpr char kDoneFrame[] = {0, 0, 0, 1, 4};

// Both ends of one relayed connection and where each side's bytes are kept.
struct Relayed {
  int fd[2];    // the client's, the target's
  int copy[2];  // what each of them sent
  bool tampering = false;    // the target's frames are held until the change is made
  std::vector<char> held;    // the target's bytes not yet passed on
};

// Passes the target's whole frames held so far, the first security message
// as "done"; once that is done, everything passes as it comes.
bool PassTampered(Relayed& r) {
  size_t at = 0;
  while (r.tampering && r.held.size() - at >= kFrameHead) {
    const auto* head = reinterpret_cast<const uint8_t*>(r.held.data() + at);
    const size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
    if (r.held.size() - at - 4 < length) break;
    const bool security = head[4] == kSecurityFrame;
    const bool passed = security ? WriteAll(r.fd[0], kDoneFrame, sizeof kDoneFrame)
                                 : WriteAll(r.fd[0], r.held.data() + at, 4 + length);
    if (!passed) return false;
    r.tampering = !security;
    at += 4 + length;
  }
  if (!r.tampering && !WriteAll(r.fd[0], r.held.data() + at, r.held.size() - at)) return false;
  r.held.erase(r.held.begin(), r.tampering ? r.held.begin() + static_cast<std::ptrdiff_t>(at) : r.held.end());
  return true;
}

// Moves what one side sent to the other, a copy first; false when that side
// is done.
bool Pass(Relayed& r, int from) {
  char buffer[65536];
  const ssize_t n = read(r.fd[from], buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  const size_t size = static_cast<size_t>(n);
  if (!WriteAll(r.copy[from], buffer, size)) return false;
  if (from == 1 && r.tampering) {
    r.held.insert(r.held.end(), buffer, buffer + size);
    return PassTampered(r);
  }
  return WriteAll(r.fd[1 - from], buffer, size);
}

void End(Relayed& r) {
  for (int i = 0; i < 2; ++i) {
    close(r.fd[i]);
    close(r.copy[i]);
  }
}

[[noreturn]] void Relay(int listener, const sockaddr_in& target, const std::string& dir, Tamper tamper) {
  std::vector<Relayed> relayed;
  for (size_t count = 0;;) {
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    for (const Relayed& r : relayed) {
      for (int fd : r.fd) watched.push_back({fd, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (size_t i = relayed.size(); i-- > 0;) {
      const bool done = (watched[1 + 2 * i].revents != 0 && !Pass(relayed[i], 0)) ||
                        (watched[2 + 2 * i].revents != 0 && !Pass(relayed[i], 1));
      if (done) {
        End(relayed[i]);
        relayed.erase(relayed.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (watched[0].revents == 0) continue;
    Relayed r{};
    r.tampering = tamper == Tamper::kFirstSecurityMessageAsDone;
    r.fd[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (r.fd[0] < 0) continue;
    r.fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.fd[1] < 0 || connect(r.fd[1], reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      close(r.fd[0]);
      if (r.fd[1] >= 0) close(r.fd[1]);
      continue;
    }
    const size_t n = count++;
    r.copy[0] = open(CopyFile(dir, n, "client").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    r.copy[1] = open(CopyFile(dir, n, "server").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    relayed.push_back(r);
  }
}

std::vector<WireFrame> ReadFrames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<WireFrame> frames;
  for (size_t at = 0; bytes.size() - at >= kFrameHead;) {
    const size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) |
                          bytes[at + 3];
    if (length == 0 || bytes.size() - at - 4 < length) break;
    WireFrame& frame = frames.emplace_back();
    frame.type = bytes[at + 4];
    frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + kFrameHead),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return frames;
}

}  // namespace

WireTap::WireTap(const std::string& target, const std::string& dir, Tamper tamper) : dir_(dir) {
  sockaddr_in to{};
  if (!ParseAddress(target, to)) return;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof here;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
    if (listener >= 0) close(listener);
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) Relay(listener, to, dir_, tamper);
  close(listener);
  if (pid_ > 0) address_ = "127.0.0.1(" + std::to_string(ntohs(here.sin_port)) + ")";
}

WireTap::~WireTap() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::vector<TappedConnection> WireTap::Connections() const {
  std::vector<TappedConnection> all;
  for (size_t n = 0; access(CopyFile(dir_, n, "client").c_str(), F_OK) == 0; ++n) {
    all.push_back({ReadFrames(CopyFile(dir_, n, "client")), ReadFrames(CopyFile(dir_, n, "server"))});
  }
  return all;
}

}  // namespace guard::mq::testing
