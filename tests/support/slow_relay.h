// A loopback TCP relay in front of a server (a real slapd) that holds each
// answer of the server back for a while before the client gets it: a slow
// directory, for tests of what waits on one. The delay may change while the
// relay runs; every connection is relayed on the relay's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace guard::testing {

class SlowRelay {
 public:
  explicit SlowRelay(int serverPort);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  // The relay's port, or 0 when none could be bound.
  int port() const { return port_; }
  // How long each answer is held back from now on (0 at first).
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay.count(); }

 private:
  void Relay();

  int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<long> delay_{0};
  std::thread thread_;
};

}  // namespace guard::testing
