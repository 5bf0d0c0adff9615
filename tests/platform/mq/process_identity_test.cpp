/*
 * Checks that IsRunning accepts a process only when both its pid and its start time fit, so that a
 * reused pid does not pass for the process that had it before. EndedChild supplies dead processes
 * for the table of cases, which also covers impossible pids.
 */
#include "platform/mq/process_identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace guard::mq {
namespace {

// A child that has ended: left a zombie, or reaped.
ProcessIdentity EndedChild(bool reap) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid still exists as a zombie until the waitpid
  // that closes the test.
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (reap ? 0 : WNOWAIT));
  return {pid, 0};
}

TEST(ProcessIdentity, OnlyTheSameProcessStillRunningCounts) {
  const ProcessIdentity self = ThisProcess();
  ASSERT_EQ(self.pid, getpid());
  // A start time of 0 would make the case with another start time meaningless.
  ASSERT_NE(self.started, 0);
  const ProcessIdentity zombie = EndedChild(false);
  const struct {
    std::string process;
    ProcessIdentity identity;
    bool running;
  } cases[] = {
      {"this process", self, true},
      {"this pid, started at another time", {self.pid, self.started + 1}, false},
      {"an ended child not yet reaped", zombie, false},
      {"a reaped child", EndedChild(true), false},
      {"no pid", {0, 0}, false},
      {"a pid beyond any process", {int64_t{1} << 40, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRunning(c.identity), c.running) << c.process;
  waitpid(static_cast<pid_t>(zombie.pid), nullptr, 0);
}

}  // namespace
}  // namespace guard::mq
