#include "platform/mq/wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace guard::mq {
namespace {

struct ChangeSignal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;
};

ChangeSignal& Signal() {
  static ChangeSignal signal;
  return signal;
}

}  // namespace

void AnnounceChange() {
  ChangeSignal& s = Signal();
  {
    std::lock_guard lock(s.mutex);
    ++s.generation;
  }
  s.changed.notify_all();
}

MQLONG RetryWhile(MQLONG none, MQLONG wait_ms, const std::function<MQLONG()>& attempt,
                  const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<MQLONG>(wait_ms, 0));
  auto poll = std::chrono::milliseconds(2);
  ChangeSignal& s = Signal();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(s.mutex);
      seen = s.generation;
    }
    MQLONG rc = attempt();
    if (rc != none || (stop != nullptr && stop->load())) return rc;
    auto now = Clock::now();
    if (wait_ms != MQWI_UNLIMITED && now >= deadline) return rc;
    auto until = now + poll;
    if (wait_ms != MQWI_UNLIMITED) until = std::min(until, deadline);
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, until, [&] { return s.generation != seen; });
    poll = std::min(poll * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace guard::mq
