// The refresh thread: one run at a time, and those who ask while a run is
// under way share the next one, which begins after they asked.
#include "keyhost/refresh_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace guard::keyhost {
namespace {

// A refresh that holds each run until the test lets it end; each run
// answers with its number.
class HeldRefresh {
 public:
  int Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int run = ++begun_;
    most_ = std::max(most_, ++running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --running_;
    return run;
  }
  void AwaitBegun(int runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return begun_ >= runs; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int begun() const { return begun_; }
  int most() const { return most_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int begun_ = 0;
  int running_ = 0;
  int most_ = 0;
};

TEST(RefreshRunner, AsksDuringARunShareTheNextRunAndRunsNeverOverlap) {
  HeldRefresh refresh;
  RefreshRunner runner([&] { return refresh.Run(); });
  const std::shared_future<int> first = runner.Ask();
  refresh.AwaitBegun(1);
  const std::shared_future<int> second = runner.Ask();
  const std::shared_future<int> third = runner.Ask();
  refresh.Release();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(third.get(), 2);
  runner.Finish();
  EXPECT_EQ(refresh.begun(), 2);
  EXPECT_EQ(refresh.most(), 1);
  pollfd ended{runner.endedEvent(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 1);
}

}  // namespace
}  // namespace guard::keyhost
