#include "platform/mq/trigger_monitor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/mq/names.h"
#include "platform/mq/records.h"

namespace guard::mq {
namespace {

constexpr MQLONG kPollMs = 200;

void ReapChildren() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// One trigger message, or the reason the get ended.
MQLONG NextTrigger(MQHCONN hconn, MQHOBJ hobj, MQLONG wait_ms, std::vector<uint8_t>& body) {
  MQMD md = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = MQGMO_WAIT | MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_FAIL_IF_QUIESCING;
  gmo.WaitInterval = wait_ms;
  body.assign(kTmWireSize, 0);
  MQLONG length = 0, cc, reason;
  MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(body.size()), body.data(), &length, &cc, &reason);
  if (cc == MQCC_FAILED) return reason;
  if (std::memcmp(md.Format, MQFMT_TRIGGER, MQ_FORMAT_LENGTH) != 0 || length != static_cast<MQLONG>(kTmWireSize)) {
    body.clear();  // not a trigger message: taken off the queue and ignored
  }
  return MQRC_NONE;
}

void HandleTrigger(const std::vector<uint8_t>& body, const std::string& qmgr, TriggerMonitorCounts& counts) {
  MQTM tm;
  ByteReader in(body);
  if (body.empty() || !ReadTm(in, tm)) {
    std::printf("plr_mqtrm: a message that is no trigger message was discarded\n");
    ++counts.discarded;
  } else {
    pid_t pid = -1;
    std::string program = FieldText(tm.ApplId);
    std::string queue = FieldText(tm.QName);
    if (int error = StartTriggeredProgram(tm, qmgr, pid); error == 0) {
      std::printf("plr_mqtrm: started %s (pid %d) for queue %s\n", program.c_str(), static_cast<int>(pid),
                  queue.c_str());
      ++counts.started;
    } else {
      std::printf("plr_mqtrm: could not start %s for queue %s: %s\n", program.c_str(), queue.c_str(),
                  std::strerror(error));
      ++counts.failed;
    }
  }
  std::fflush(stdout);
}

}  // namespace

int StartTriggeredProgram(const MQTM& tm, std::string_view qmgr, pid_t& pid) {
  std::string program = FieldText(tm.ApplId);
  if (program.empty()) return ENOENT;
  std::string tmc2(kTmc2Size, ' ');
  ByteWriter w(tmc2.data(), tmc2.size());
  if (!WriteTmc2(w, MakeTmc2(tm, qmgr))) return EINVAL;
  std::string env_data = FieldText(tm.EnvData);
  std::vector<char*> argv{program.data(), tmc2.data()};
  if (!env_data.empty()) argv.push_back(env_data.data());
  argv.push_back(nullptr);
  // posix_spawnp answers only once the exec has happened, with its error
  // when it failed, so a program that never ran is never reported started.
  return posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

MQLONG RunTriggerMonitor(const TriggerMonitorOptions& options, const std::atomic<bool>& stop,
                         TriggerMonitorCounts& counts) {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc, reason;
  char name[MQ_Q_MGR_NAME_LENGTH];
  SetField(name, options.qmgr);
  MQCONN(name, &hconn, &cc, &reason);
  if (cc == MQCC_FAILED) return reason;
  bool disconnect = reason != MQRC_ALREADY_CONNECTED;
  MQOD od = {MQOD_DEFAULT};
  SetField(od.ObjectName, options.initiation_queue);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQOPEN(hconn, &od, MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING, &hobj, &cc, &reason);
  MQLONG result = reason;
  if (cc != MQCC_FAILED) {
    std::string qmgr = options.qmgr;
    auto idle_since = std::chrono::steady_clock::now();
    std::vector<uint8_t> body;
    result = MQRC_NONE;
    while (!stop.load()) {
      ReapChildren();
      MQLONG rc = NextTrigger(hconn, hobj, kPollMs, body);
      if (rc == MQRC_NONE) {
        HandleTrigger(body, qmgr, counts);
        idle_since = std::chrono::steady_clock::now();
        continue;
      }
      if (rc != MQRC_NO_MSG_AVAILABLE) {
        result = rc;
        break;
      }
      auto idle = std::chrono::steady_clock::now() - idle_since;
      if (options.idle_ms != MQWI_UNLIMITED && idle >= std::chrono::milliseconds(options.idle_ms)) break;
    }
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
  }
  if (disconnect) MQDISC(&hconn, &cc, &reason);
  ReapChildren();
  return result;
}

}  // namespace guard::mq
