// Two systems, each with its own database, server and configuration file,
// whose queue managers QM1 and QM2 are joined by the project's channel agent
// over loopback TCP, with the exit library at the channel ends. An agent of
// system B listens for QM2 from the start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/exits/exit_node.h"
#include "tests/platform/mq/mq_fixture.h"

namespace guard::mq::testing {

extern const char* const kExitLibraryDir;
inline constexpr MQLONG kException = 0x01000000;  // a report option a rerouted message keeps
inline constexpr MQLONG kConfirmations = 0x6300;  // those it loses

struct Got {
  MQMD md{};
  std::string body;
};

class ExitChannels : public MqTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Settings of the listening agent beside those of this process.
  virtual std::vector<std::string> ListenerEnvironment() { return {}; }

  // The agent program in `node`'s own /var, so that its exits load that
  // node's configuration file, and with the node's data directory, where
  // its channel logs go from the start.
  pid_t StartAgent(const guard::testing::ExitNode& node, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, const std::string& errors = {});
  // Runs QM1's agent on these channels until they end; its exit code, and
  // what it wrote to its standard error in `said` when given.
  int RunSender(const std::vector<std::string>& channels, const std::vector<std::string>& environment = {},
                std::string* said = nullptr);
  // Ends the listening agent, as a crash would when `crash`.
  void StopListener(bool crash = false);
  // Another agent of `node` listening for `qmgr` until the test ends; the
  // address it listens on.
  std::string Listen(const guard::testing::ExitNode& node, const std::string& qmgr);

  void UpdateQmgr(const std::string& qmgr, const std::function<void(QmgrInfo&)>& change);
  void SetDeadLetterQueue(const std::string& qmgr, const std::string& queue);
  void SetAutoDefinitionExit(const std::string& qmgr, const std::string& exit);
  // A channel from QM1 to QM2 with exits at both ends, draining `xmitq`.
  void DefineChannel(const std::string& name, const std::string& xmitq, const std::string& securityExit,
                     const std::string& senderData, const std::string& receiverData,
                     const std::string& securityData = "");
  // A remote queue TARGET.<suffix> on QM1 for the local queue of that name on
  // QM2, through the transmission queue XQ.<suffix>.
  void DefineRoute(const std::string& suffix);
  // Puts a string message for `queue` (on `qmgr`, or as its definition on
  // QM1 routes it), as user alice.
  void Put(const std::string& queue, const std::string& body, const std::string& qmgr = "QM2");
  // Takes every message off a queue.
  std::vector<Got> Drain(const std::string& qmgr, const std::string& queue);

  std::unique_ptr<guard::testing::ExitNode> a_;
  std::unique_ptr<guard::testing::ExitNode> b_;
  pid_t listener_ = -1;
  std::string address_;  // where the listening agent takes connections
  std::vector<pid_t> others_;  // the agents Listen started
};

}  // namespace guard::mq::testing
