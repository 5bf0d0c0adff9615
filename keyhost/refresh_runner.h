// The thread on which the key server refreshes its directory users, beside
// serving: a directory that is slow or does not answer holds up no request.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace guard::keyhost {

class RefreshRunner {
 public:
  // `refresh` runs on the runner's thread, one run at a time.
  explicit RefreshRunner(std::function<int()> refresh);
  ~RefreshRunner();  // as Finish
  RefreshRunner(const RefreshRunner&) = delete;
  RefreshRunner& operator=(const RefreshRunner&) = delete;

  // The status of a run that begins after this call: one asked for and not
  // yet begun is shared by everyone who asks meanwhile, and it begins once
  // the run under way has ended.
  std::shared_future<int> Ask();

  // Readable (an eventfd) once a run has ended; -1 when it could not be
  // made. Read it to clear it.
  int endedEvent() const { return ended_; }

  // Waits for the run under way and ends the thread. A run asked for and
  // not yet begun does not run: its status is 1280 plus ECANCELED. A later
  // Ask starts the thread again.
  void Finish();

 private:
  void Serve();

  std::function<int()> refresh_;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::optional<std::promise<int>> next_;  // asked for, not begun
  std::shared_future<int> nextStatus_;
  bool finishing_ = false;
  std::thread thread_;
  int ended_;
};

}  // namespace guard::keyhost
