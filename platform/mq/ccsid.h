// The queue manager's coded character set, as the exits, the put and get
// wrappers and the command-queue reader take their local CCSID.
#pragma once

#include "platform/mq/mqi.h"

extern "C" {
// The CCSID of the queue manager behind `hConn`, or minus the MQ reason of
// the call that failed (for example -2018 for a handle that is not valid).
__attribute__((visibility("default"))) MQLONG InqQmgrCCSID(MQHCONN hConn);
}
