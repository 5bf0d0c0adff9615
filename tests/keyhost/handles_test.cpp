// Which handles the server takes back: those of ended processes first, then
// the one idle longest past the limit, and a process's own beyond its share.
#include "keyhost/handles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace guard::keyhost {
namespace {

using Clock = HandleOwners::Clock;

// A process that has ended (and been reaped, or left a zombie).
HandleOwner EndedProcess(bool reap) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  HandleOwner owner = OwnerOf(child);
  kill(child, SIGKILL);
  if (reap) {
    waitpid(child, nullptr, 0);
  } else {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // dead, not reaped
  }
  return owner;
}

std::vector<CLN_HND> Sorted(std::vector<CLN_HND> handles) {
  std::sort(handles.begin(), handles.end());
  return handles;
}

TEST(HandleOwner, TellsLiveProcessesFromEndedOnes) {
  const HandleOwner self = OwnerOf(getpid());
  EXPECT_NE(self.started, 0u);
  EXPECT_EQ(OwnerOf(getpid()), self) << "the same process is the same owner";
  HandleOwner reused = self;
  ++reused.started;  // the number of a process that has ended, now another's
  struct Case {
    const char* what;
    HandleOwner owner;
    bool ended;
  };
  const HandleOwner zombie = EndedProcess(false);
  const Case cases[] = {
      {"this process", self, false},
      {"a number reused", reused, true},
      {"a reaped process", EndedProcess(true), true},
      {"a zombie", zombie, true},
      {"a peer the server cannot see", HandleOwner{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnerEnded(c.owner), c.ended) << c.what;
  waitpid(zombie.pid, nullptr, 0);
}

TEST(HandleOwners, TakesBackTheHandlesOfEndedProcessesFirst) {
  const auto start = Clock::now();
  const HandleOwner live = OwnerOf(getpid());
  HandleOwners owners;
  owners.Issued(1, live, start);  // long idle, but its process lives on
  owners.Issued(2, EndedProcess(true), start + std::chrono::seconds(1));
  owners.Issued(3, EndedProcess(true), start + std::chrono::seconds(2));
  owners.Issued(4, live, start + std::chrono::seconds(3));
  const auto later = start + HandleOwners::kIdleLimit + std::chrono::hours(1);
  EXPECT_EQ(Sorted(owners.Reclaimable(later)), (std::vector<CLN_HND>{2, 3}));
  owners.Released(2);
  owners.Released(3);
  EXPECT_EQ(owners.Reclaimable(later), std::vector<CLN_HND>{1}) << "then the one idle longest";
  owners.Used(1, later);
  EXPECT_EQ(owners.Reclaimable(later), std::vector<CLN_HND>{4});
  owners.Used(4, later - HandleOwners::kIdleLimit + std::chrono::seconds(1));
  EXPECT_TRUE(owners.Reclaimable(later).empty()) << "a handle used within the limit stays with its live process";
}

TEST(HandleOwners, AProcessAtItsShareGivesBackItsOwnOldestHandle) {
  const auto start = Clock::now();
  const HandleOwner leaker = OwnerOf(getpid());
  const HandleOwner other{leaker.pid + 1, leaker.started};
  HandleOwners owners;
  owners.Issued(0, other, start);
  for (CLN_HND h = 1; h < static_cast<CLN_HND>(HandleOwners::kPerProcess); ++h) {
    owners.Issued(h, leaker, start + std::chrono::seconds(h));
  }
  EXPECT_EQ(owners.OverShare(leaker), std::nullopt) << "one short of its share";
  owners.Issued(5000, leaker, start + std::chrono::hours(2));
  owners.Used(1, start + std::chrono::hours(1));
  EXPECT_EQ(owners.OverShare(leaker), std::optional<CLN_HND>(2)) << "its least recently used one";
  EXPECT_EQ(owners.OverShare(other), std::nullopt);
}

}  // namespace
}  // namespace guard::keyhost
