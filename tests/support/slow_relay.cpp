#include "tests/support/slow_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tests/support/loopback.h"

namespace guard::testing {
namespace {

using Clock = std::chrono::steady_clock;


void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One client's connection and the server connection made for it, with the
// server's bytes that wait for their time.
struct Pair {
  int client = -1;
  int server = -1;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> held;
  bool serverDone = false;
  ~Pair() {
    close(client);
    close(server);
  }
};

}  // namespace

SlowRelay::SlowRelay(int serverPort)
    : serverPort_(serverPort), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Relay(); });
}

SlowRelay::~SlowRelay() {
  if (thread_.joinable()) {
    [[maybe_unused]] const ssize_t woken = write(stop_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void SlowRelay::Relay() {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (;;) {
    const auto now = Clock::now();
    int wait = -1;
    for (const auto& pair : pairs) {
      if (pair->held.empty()) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pair->held.front().first - now).count();
      const int due = static_cast<int>(std::max<long>(left, 0));
      wait = wait < 0 ? due : std::min(wait, due);
    }
    std::vector<pollfd> polled{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& pair : pairs) {
      polled.push_back({pair->client, POLLIN, 0});
      polled.push_back({pair->server, static_cast<short>(pair->serverDone ? 0 : POLLIN), 0});
    }
    poll(polled.data(), polled.size(), wait);
    if (polled[0].revents != 0) return;
    if (polled[1].revents != 0) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = client >= 0 ? ConnectToLoopback(serverPort_) : -1;
      if (server >= 0) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->client = client;
        pairs.back()->server = server;
      } else if (client >= 0) {
        close(client);
      }
    }
    uint8_t buffer[16384];
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < polled.size(); ++i) {
      Pair& pair = *pairs[i];
      bool ended = false;
      if (polled[2 + 2 * i].revents != 0) {
        const ssize_t n = recv(pair.client, buffer, sizeof buffer, 0);
        if (n > 0) WriteAll(pair.server, buffer, static_cast<size_t>(n));
        ended = n <= 0;
      }
      if (polled[3 + 2 * i].revents != 0) {
        const ssize_t n = recv(pair.server, buffer, sizeof buffer, 0);
        if (n > 0) pair.held.emplace_back(Clock::now() + std::chrono::milliseconds(delay_.load()),
                                          std::vector<uint8_t>(buffer, buffer + n));
        pair.serverDone = n <= 0;
      }
      const auto at = Clock::now();
      while (!pair.held.empty() && pair.held.front().first <= at) {
        WriteAll(pair.client, pair.held.front().second.data(), pair.held.front().second.size());
        pair.held.pop_front();
      }
      if (ended || (pair.serverDone && pair.held.empty())) pairs[i].reset();
    }
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& pair) { return pair == nullptr; });
  }
}

}  // namespace guard::testing
