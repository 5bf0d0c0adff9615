/*
 * Starts the agent with fork and exec, learns its address from the ready file and ends it again.
 * The constructor blocks until WaitReady has an address or gives up; Stop signals, polls and at
 * last kills, leaving pid_ at -1 so that a second call does nothing.
 */
#include "tests/platform/mq/serving_agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace guard::mq::testing {
namespace {

const std::string kAgent = GUARD_BINARY_DIR "/mqtools/plr_mqagent";

}  // namespace

std::string WaitReady(const std::string& file, pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    std::string address;
    // The file may exist before its line does, so an empty read means another try, up to 1000 of
    // them 10 ms apart.
    if (std::getline(in, address) && !address.empty()) return address;
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

ServingAgent::ServingAgent(const std::string& root, const std::string& qmgr, const std::string& ready_file,
                           const std::vector<std::string>& environment) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setenv("PELORINE_MQ_ROOT", root.c_str(), 1);
    // putenv keeps the pointer itself; the strings outlive it here because execl follows.
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    const std::string ready = "--ready-file=" + ready_file;
    // Port 0 lets the system pick a free port.
    execl(kAgent.c_str(), kAgent.c_str(), "listen", qmgr.c_str(), "127.0.0.1(0)", ready.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ > 0) address_ = WaitReady(ready_file, pid_);
}

ServingAgent::~ServingAgent() { Stop(SIGTERM); }

void ServingAgent::Kill() { Stop(SIGKILL); }

void ServingAgent::Stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  for (int i = 0; i < 1000; ++i) {
    pid_t done = waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace guard::mq::testing
