/*
 * Sets up two nodes with a queue manager each and runs the channel agents between them as child
 * processes, so that exits are loaded and called by a real agent. Messages put on QM1 wait on a
 * transmission queue until RunSender starts a channel to the listener on QM2, and Drain then
 * collects what arrived. SetUp must finish before channels are defined, because the sender's
 * connection uses the address that the listener reports.
 */
#include "tests/exits/exit_agents.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/mq/names.h"
#include "tests/exits/private_var.h"
#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mounts.h"

namespace guard::mq::testing {
namespace {

const std::string kAgent = GUARD_BINARY_DIR "/mqtools/plr_mqagent";
const std::string kMessageExit = "plr_exit(PLR_Exit)";

}  // namespace

const char* const kExitLibraryDir = GUARD_BINARY_DIR "/exits";

void ExitChannels::SetUp() {
  MqTest::SetUp();
  // Set in the test process so that every agent started later inherits it.
  setenv("PELORINE_MQ_EXIT_PATH", kExitLibraryDir, 1);
  a_ = std::make_unique<guard::testing::ExitNode>("adminA");
  b_ = std::make_unique<guard::testing::ExitNode>("adminB");
  const std::string var = a_->var();
  // Tried in a child, so the mounts of the test process itself stay as they are. It comes before
  // the queue managers are created, as agents cannot run without a private mount namespace.
  auto probe = guard::testing::RunInChild([&] { return guard::testing::UsePrivateVar(var) ? 0 : guard::testing::kNoPrivateMounts; });
  if (probe.exit_code == guard::testing::kNoPrivateMounts) GUARD_SKIP_WITHOUT("a private mount namespace");
  a_->Configure();
  b_->Configure();
  CreateQmgr("QM1");
  CreateQmgr("QM2");
  // Named after the remote queue manager, which makes it the default transmission queue for
  // messages addressed to QM2 without a route of their own.
  DefineLocal("QM1", "QM2", MQUS_TRANSMISSION);
  DefineLocal("QM1", "DLQ");
  DefineLocal("QM2", "SYSTEM.PELORINE.PROBLEMS");
  const std::string ready = dir().File("ready");
  std::vector<std::string> environment = ListenerEnvironment();
  // Port 0 lets the system pick a free port, so tests can run side by side. The port chosen is
  // known only from the ready file, which is why the address is read after the start.
  listener_ = StartAgent(*b_, {"listen", "QM2", "127.0.0.1(0)", "--ready-file=" + ready}, environment);
  address_ = WaitReady(ready);
  ASSERT_FALSE(address_.empty());
}

void ExitChannels::TearDown() {
  // The agents are ended and waited for before the nodes they run on are released below.
  for (pid_t other : others_) {
    kill(other, SIGTERM);
    WaitChild(other);
  }
  StopListener();
  b_.reset();
  a_.reset();
  unsetenv("PELORINE_MQ_EXIT_PATH");
  MqTest::TearDown();
}

void ExitChannels::StopListener(bool crash) {
  if (listener_ <= 0) return;
  // SIGKILL cannot be caught, so a crash leaves the listener no chance to end its channels in
  // order.
  kill(listener_, crash ? SIGKILL : SIGTERM);
  WaitChild(listener_);
  // Marks the listener as gone, so that the call from TearDown after a test has stopped it does
  // nothing.
  listener_ = -1;
}

std::string ExitChannels::Listen(const guard::testing::ExitNode& node, const std::string& qmgr) {
  // The queue manager's name keeps this file apart from the one SetUp uses, whose old contents
  // would give the wrong address.
  const std::string ready = dir().File("ready." + qmgr);
  others_.push_back(StartAgent(node, {"listen", qmgr, "127.0.0.1(0)", "--ready-file=" + ready}));
  return WaitReady(ready);
}

pid_t ExitChannels::StartAgent(const guard::testing::ExitNode& node, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, const std::string& errors) {
  return StartChild([&] {
    // The private var has to be in place before execv, since the agent inherits the mounts of this
    // child.
    if (!guard::testing::UsePrivateVar(node.var())) return guard::testing::kNoPrivateMounts;
    if (!errors.empty()) {
      // The descriptor made by dup2 does not carry the close-on-exec flag, so standard error stays
      // open in the agent while this first descriptor is closed.
      const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 127;
    }
    setenv("PLRSDIR", node.dataDir().c_str(), 1);
    // putenv keeps the pointer it is given, hence the copy. These entries come after PLRSDIR is
    // set and can therefore replace it.
    for (const auto& entry : environment) putenv(strdup(entry.c_str()));
    std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kAgent.c_str(), argv.data());
    // Reached only when execv fails; 127 then becomes the child's exit code.
    return 127;
  });
}

int ExitChannels::RunSender(const std::vector<std::string>& channels, const std::vector<std::string>& environment,
                            std::string* said) {
  std::vector<std::string> args{"start", "QM1"};
  args.insert(args.end(), channels.begin(), channels.end());
  // Standard error goes to a file only if the caller asks for it. The file is truncated at each
  // start, so said holds the text of this run alone.
  const std::string errors = said != nullptr ? dir().File("sender.err") : std::string();
  const int rc = WaitChild(StartAgent(*a_, args, environment, errors));
  if (said != nullptr) *said = guard::testing::FileContents(errors);
  return rc;
}

void ExitChannels::UpdateQmgr(const std::string& qmgr, const std::function<void(QmgrInfo&)>& change) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(qmgr, store), 0);
  QmgrInfo info;
  // The whole record is read first and written back, so fields that change does not touch keep
  // their values. A failed assertion leaves only this function, and the caller goes on.
  ASSERT_EQ(store->ReadQmgr(info), 0);
  change(info);
  ASSERT_EQ(store->WriteQmgr(info), 0);
}

void ExitChannels::SetDeadLetterQueue(const std::string& qmgr, const std::string& queue) {
  UpdateQmgr(qmgr, [&](QmgrInfo& info) { info.dead_letter_queue = queue; });
}

void ExitChannels::SetAutoDefinitionExit(const std::string& qmgr, const std::string& exit) {
  UpdateQmgr(qmgr, [&](QmgrInfo& info) { info.chad_exit = exit; });
}

void ExitChannels::DefineChannel(const std::string& name, const std::string& xmitq, const std::string& securityExit,
                                 const std::string& senderData, const std::string& receiverData,
                                 const std::string& securityData) {
  // Both definitions need the same name, as MQ pairs the ends of a channel by it. The exits and
  // the security data are shared too; only the message exit's data differs by end.
  auto end = [&](MQLONG type, const std::string& messageData) {
    ChannelDef def;
    def.name = name;
    def.type = type;
    def.security_exit = securityExit;
    def.security_data = securityData;
    def.message_exit = kMessageExit;
    def.message_data = messageData;
    return def;
  };
  ChannelDef sdr = end(MQCHT_SENDER, senderData);
  sdr.connection = address_;
  sdr.xmit_queue = xmitq;
  MqTest::DefineChannel("QM1", sdr);
  MqTest::DefineChannel("QM2", end(MQCHT_RECEIVER, receiverData));
}

// With suffix A, a message put to TARGET.A on QM1 goes to XQ.A and ends in TARGET.A on QM2,
// provided that a channel is defined with XQ.A as its transmission queue.
void ExitChannels::DefineRoute(const std::string& suffix) {
  DefineLocal("QM1", "XQ." + suffix, MQUS_TRANSMISSION);
  QueueDef remote;
  remote.name = "TARGET." + suffix;
  remote.type = MQQT_REMOTE;
  remote.remote_name = "TARGET." + suffix;
  remote.remote_qmgr = "QM2";
  remote.xmit_queue = "XQ." + suffix;
  DefineQueue("QM1", remote);
  DefineLocal("QM2", "TARGET." + suffix);
}

void ExitChannels::Put(const std::string& queue, const std::string& body, const std::string& qmgr) {
  Connected c("QM1");
  ASSERT_EQ(c.reason(), 0);
  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.Format, MQFMT_STRING, 8);
  md.Report = kException | kConfirmations;
  SetField(md.UserIdentifier, "alice");
  // Without the identity context option the queue manager would fill in the user identifier itself
  // and alice would be lost. The connection is to QM1 in each case; qmgr only names the
  // destination.
  ASSERT_EQ(c.Put1(queue, body, &md, MQPMO_SET_IDENTITY_CONTEXT, qmgr), 0);
}

std::vector<Got> ExitChannels::Drain(const std::string& qmgr, const std::string& queue) {
  std::vector<Got> all;
  Connected c(qmgr);
  MQHOBJ q = c.Open(queue, MQOO_INPUT_AS_Q_DEF);
  for (;;) {
    // A new descriptor for each turn: MQGET returns the message and correlation identifiers in it,
    // and left there they could select the next message.
    Got got;
    got.md = {MQMD_DEFAULT};
    MQLONG length = 0;
    // Any non-zero reason ends the loop, normally the one for an empty queue, and the messages
    // read so far are returned.
    if (c.Get(q, 0, 65536, got.body, length, &got.md) != 0) break;
    all.push_back(got);
  }
  c.Close(q);
  return all;
}

}  // namespace guard::mq::testing
