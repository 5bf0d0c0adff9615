// A channel agent process that listens on loopback for one queue manager,
// so that clients in other processes reach it over client channels. It is
// told to stop when it goes, and killed should it not end in time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace guard::mq::testing {

// The address a listening agent wrote to its ready file, once it is there
// ("" when it does not come, or the agent `pid` ended first).
std::string WaitReady(const std::string& file, pid_t pid = -1);

class ServingAgent {
 public:
  // `root` is the agent's queue-manager root; `environment` holds extra
  // NAME=value settings for it. `ready` is false when it did not listen.
  ServingAgent(const std::string& root, const std::string& qmgr, const std::string& ready_file,
               const std::vector<std::string>& environment = {});
  ~ServingAgent();
  ServingAgent(const ServingAgent&) = delete;
  ServingAgent& operator=(const ServingAgent&) = delete;

  bool ready() const { return !address_.empty(); }
  // The MQSERVER value that names `channel` at this agent.
  std::string Server(const std::string& channel) const { return channel + "/TCP/" + address_; }
  // Ends the agent at once, as a crash would.
  void Kill();

 private:
  void Stop(int signal);

  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace guard::mq::testing
