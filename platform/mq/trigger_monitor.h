// The trigger monitor: takes trigger messages from an initiation queue and
// starts the program each names, with the 732-byte character trigger
// message (MQTMC2) as its first argument.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

struct TriggerMonitorOptions {
  std::string qmgr;
  std::string initiation_queue;
  MQLONG idle_ms = MQWI_UNLIMITED;  // ends after this long without a trigger message
};

// What one run of the monitor did with the messages it took.
struct TriggerMonitorCounts {
  size_t started = 0;    // programs running
  size_t failed = 0;     // programs that could not be started
  size_t discarded = 0;  // messages that were no trigger message
};

// Runs until `stop` is set, the idle time has passed or the queue fails;
// returns 0 or the MQ reason that ended it. Each trigger message is logged
// on standard output and counted.
PLR_MQ_API MQLONG RunTriggerMonitor(const TriggerMonitorOptions& options, const std::atomic<bool>& stop,
                                    TriggerMonitorCounts& counts);

// Starts the program of a trigger message: ApplId is the program (searched
// on PATH when it names no directory), the character trigger message its
// first argument and EnvData, when not blank, its second. No shell is
// involved. Returns 0 once the program runs, else the error number that
// kept it from running.
PLR_MQ_API int StartTriggeredProgram(const MQTM& tm, std::string_view qmgr, pid_t& pid);

}  // namespace guard::mq
