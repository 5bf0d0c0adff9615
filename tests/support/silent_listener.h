// A loopback TCP port that takes connections (the kernel queues them) and
// never reads or answers: a server that hangs, for tests of time-outs.
#pragma once

namespace guard::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // The port, or 0 when none could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace guard::testing
