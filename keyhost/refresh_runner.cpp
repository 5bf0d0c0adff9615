#include "keyhost/refresh_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/status.h"

namespace guard::keyhost {

RefreshRunner::RefreshRunner(Refresh refresh)
    : refresh_(std::move(refresh)), ended_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RefreshRunner::~RefreshRunner() {
  Finish();
  if (ended_ >= 0) close(ended_);
}

void RefreshRunner::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  StartLocked();
}

// One section under the lock: were the run asked for let go before it is
// marked asked, the thread could begin it as nobody's, and the ask would
// then stop the very run it waits for.
std::shared_future<int> RefreshRunner::Ask() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runningUnasked_) stop_ = true;
  StartLocked();
  nextAsked_ = true;
  return nextStatus_;
}

void RefreshRunner::StartLocked() {
  if (!next_) {
    next_.emplace();
    nextStatus_ = next_->get_future().share();
  }
  if (!thread_.joinable()) thread_ = std::thread(&RefreshRunner::Serve, this);
  asked_.notify_one();
}

void RefreshRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    stop_ = true;
  }
  asked_.notify_one();
}

void RefreshRunner::Finish() {
  Stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (next_) {
    next_->set_value(SystemError(ECANCELED));
    next_.reset();
  }
  nextAsked_ = false;
  finishing_ = false;
  stop_ = false;
}

void RefreshRunner::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return next_.has_value() || finishing_; });
    if (finishing_) return;
    std::promise<int> run = std::move(*next_);
    next_.reset();
    runningUnasked_ = !nextAsked_;
    nextAsked_ = false;
    stop_ = false;
    lock.unlock();
    run.set_value(refresh_(stop_));
    if (ended_ >= 0) {
      // Only a counter at its limit refuses, and that one is readable already.
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(ended_, &one, sizeof one);
    }
    lock.lock();
    runningUnasked_ = false;
  }
}

}  // namespace guard::keyhost
