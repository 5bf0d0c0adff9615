// The refresh thread: one run at a time, and those who ask while a run is
// under way share the next one, which begins after they asked.
#include "keyhost/refresh_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace guard::keyhost {
namespace {

// A refresh that holds each run until the test lets it end or its stop
// flag is set; each run answers with its number, or minus it when stopped.
class HeldRefresh {
 public:
  int Run(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int run = ++begun_;
    most_ = std::max(most_, ++running_);
    changed_.notify_all();
    while (!released_ && !stop) changed_.wait_for(lock, std::chrono::milliseconds(5));
    --running_;
    return stop ? -run : run;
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
  RefreshRunner runner([&](const std::atomic<bool>& stop) { return refresh.Run(stop); });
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

// The run at the first request is nobody's: one asked for meanwhile stops
// it and begins at once, so that the asker waits for one run, not two. A
// run someone asked for is never stopped so.
TEST(RefreshRunner, AnAskStopsTheRunNobodyAskedFor) {
  HeldRefresh refresh;
  RefreshRunner runner([&](const std::atomic<bool>& stop) { return refresh.Run(stop); });
  runner.Start();
  refresh.AwaitBegun(1);
  const std::shared_future<int> asked = runner.Ask();
  refresh.AwaitBegun(2);
  const std::shared_future<int> later = runner.Ask();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(refresh.begun(), 2) << "the asked run was stopped";
  refresh.Release();
  EXPECT_EQ(asked.get(), 2);
  EXPECT_EQ(later.get(), 3);
  EXPECT_EQ(refresh.most(), 1);
}

// A stop ends the run under way at once; a run asked for and not begun is
// cancelled.
TEST(RefreshRunner, FinishStopsTheRunUnderWay) {
  HeldRefresh refresh;
  RefreshRunner runner([&](const std::atomic<bool>& stop) { return refresh.Run(stop); });
  const std::shared_future<int> first = runner.Ask();
  refresh.AwaitBegun(1);
  const std::shared_future<int> second = runner.Ask();
  runner.Finish();
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), 1280 + ECANCELED);
  EXPECT_EQ(refresh.begun(), 1);
}

}  // namespace
}  // namespace guard::keyhost
