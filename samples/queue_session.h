// The queue a sample program works on: connected and opened once for the run,
// closed and disconnected at its end. Header-only so that each program binds
// to the MQ library it is linked with (server or client).
#pragma once

#include <cstring>

#include "core/log.h"
#include "guard_api.h"
#include "platform/mq/mqi.h"
#include "plr_api.h"  // the problem queue

namespace guard::samples {

// MQ object names are blank-padded fields, not terminated strings.
inline void SetObjectName(MQOD& od, const char* name) {
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, name, strnlen(name, sizeof od.ObjectName));
}

// Connects to `qmgr` (empty: the default), opens `queue` for getting or
// putting and runs process(hconn, hobj) when the open succeeded. The first
// failure: the reason of a failed MQCONN or MQOPEN, else what process
// returned, else the reason of a failed MQCLOSE or MQDISC; 0 when none.
template <typename Process>
int OnQueue(const char* qmgr, const char* queue, bool forGet, Process&& process) {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG connCc = MQCC_OK;
  MQLONG connReason = MQRC_NONE;
  MQCONN(qmgr, &hconn, &connCc, &connReason);
  if (connCc == MQCC_FAILED) {
    LogFormat("\nMQCONN Failed (%s)", PLR_ErrorMsg(connReason));
    return connReason;
  }
  MQOD od = {MQOD_DEFAULT};
  SetObjectName(od, queue);
  const MQLONG options = forGet ? MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING : MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  int status = 0;
  MQOPEN(hconn, &od, options, &hobj, &cc, &reason);
  if (reason != MQRC_NONE) LogFormat("\nMQOPEN Failed (%s)", PLR_ErrorMsg(reason));
  if (cc != MQCC_FAILED) {
    status = process(hconn, hobj);
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
    if (reason != MQRC_NONE) LogFormat("\nMQCLOSE Failed (%s)", PLR_ErrorMsg(reason));
  } else {
    LogMsg(forGet ? "\nUnable to open queue for input" : "\nUnable to open queue for output");
    status = reason;
  }
  if (status == 0 && cc == MQCC_FAILED) status = reason;
  // A connection that was already there belongs to someone else.
  if (connReason != MQRC_ALREADY_CONNECTED) {
    MQDISC(&hconn, &cc, &reason);
    if (reason != MQRC_NONE) LogFormat("\nMQDISC Failed (%s)", PLR_ErrorMsg(reason));
    if (status == 0 && cc == MQCC_FAILED) status = reason;
  }
  return status;
}

// A message that could not be analysed was already taken off the queue:
// hand it to the problem queue, or back to its own queue, so it is not lost.
inline void KeepUnanalysed(MQHCONN hconn, const char* queue, MQMD& md, unsigned char* message, MQLONG length) {
  for (const char* target : {PLRS_PROBLEM_QUEUE, queue}) {
    MQOD od = {MQOD_DEFAULT};
    SetObjectName(od, target);
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQPUT1(hconn, &od, &md, &pmo, length, message, &cc, &reason);
    if (cc != MQCC_FAILED) {
      LogFormat("\nMessage kept on %s", target);
      return;
    }
    LogFormat("\nMQPUT1 to %s Failed (%s)", target, PLR_ErrorMsg(reason));
  }
}

}  // namespace guard::samples
