// The thread on which the key server refreshes its directory users, beside
// serving: a directory that is slow or does not answer holds up no request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace guard::keyhost {

class RefreshRunner {
 public:
  // Runs on the runner's thread, one run at a time; it ends early, leaving
  // the users it has not reached as they are, once `stop` is set.
  using Refresh = std::function<int(const std::atomic<bool>& stop)>;

  explicit RefreshRunner(Refresh refresh);
  ~RefreshRunner();  // as Finish
  RefreshRunner(const RefreshRunner&) = delete;
  RefreshRunner& operator=(const RefreshRunner&) = delete;

  // A run that nobody waits for (the refresh at the first request): it
  // begins as Ask's would, and gives way to a run that someone asks for.
  void Start();

  // The status of a run that begins after this call: one asked for and not
  // yet begun is shared by everyone who asks meanwhile, and it begins once
  // the run under way has ended. A run under way that nobody asked for is
  // stopped for it, so that an asker waits for one run, not two.
  std::shared_future<int> Ask();

  // Readable (an eventfd) once a run has ended; -1 when it could not be
  // made. Read it to clear it.
  int endedEvent() const { return ended_; }

  // Stops the run under way (its refresh sees its stop flag set) and lets
  // no other begin; returns at once.
  void Stop();

  // Stops as Stop does, waits for the run under way to end and ends the
  // thread. A run asked for and not yet begun does not run: its status is
  // 1280 plus ECANCELED. A later Ask starts the thread again.
  void Finish();

 private:
  void StartLocked();  // with mutex_ held
  void Serve();

  Refresh refresh_;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::optional<std::promise<int>> next_;  // asked for, not begun
  std::shared_future<int> nextStatus_;
  bool nextAsked_ = false;       // someone waits for the next run
  bool runningUnasked_ = false;  // the run under way is nobody's
  bool finishing_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int ended_;
};

}  // namespace guard::keyhost
