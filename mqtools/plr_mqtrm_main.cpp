// plr_mqtrm: the trigger monitor program.
//   plr_mqtrm QMGR INITQ [--idle=MS]
#include <csignal>
#include <cstdio>

#include "core/mq_reasons.h"
#include "core/program_options.h"
#include "platform/mq/command_line.h"
#include "platform/mq/trigger_monitor.h"
#include "platform/uncaught.h"

namespace {

// Set by the signal handler and passed to RunTriggerMonitor, which makes it the only link between
// a signal and the monitor.
std::atomic<bool> g_stop{false};

// Does nothing but store to an atomic, because a signal handler may interrupt the program at any
// point, where printing or allocating is not allowed.
void RequestStop(int) { g_stop.store(true); }

}  // namespace

constexpr const char* kUsage = "usage: plr_mqtrm QMGR INITQ [--idle=MS]\n";

int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, kUsage)) return 0;
  guard::mq::CommandLine args(argc, argv);
  guard::mq::TriggerMonitorOptions options;
  // Exactly two words are required, so a missing or extra name gives the usage text and status 1
  // before any signal handler is installed.
  if (args.words().size() != 2 || !args.Number("idle", options.idle_ms) || !args.Unknown({"idle"}).empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  options.qmgr = args.words()[0];
  options.initiation_queue = args.words()[1];
  // Zero initialisation leaves sa_flags without SA_RESTART, so a blocking system call that a
  // signal interrupts can return early instead of resuming.
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("plr_mqtrm: watching %s on %s\n", options.initiation_queue.c_str(), options.qmgr.c_str());
  // Output to a pipe or file is buffered, and without the flush this line could stay unseen for as
  // long as the monitor runs.
  std::fflush(stdout);
  guard::mq::TriggerMonitorCounts counts;
  MQLONG rc = guard::mq::RunTriggerMonitor(options, g_stop, counts);
  std::printf("plr_mqtrm: %zu program(s) started, %zu could not be started, %zu message(s) discarded\n",
              counts.started, counts.failed, counts.discarded);
  if (rc != MQRC_NONE) std::fprintf(stderr, "plr_mqtrm: ended with reason %s\n", guard::MqReasonText(rc).c_str());
  return rc == MQRC_NONE ? 0 : 1;
} catch (...) {
  return guard::ReportUncaught("plr_mqtrm", 1);
}
