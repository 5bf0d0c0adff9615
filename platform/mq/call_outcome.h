// How an MQI call reports: the completion code that goes with its reason,
// and no exception ever crossing the call.
#pragma once

#include <functional>

#include "platform/mq/mqi.h"

namespace guard::mq {

// Completion code that goes with a reason: warnings for the reasons that
// report a call that did its work.
MQLONG CompletionFor(MQLONG reason);

// Runs the body of one MQI call, turns its reason into the completion code
// and reason, and keeps every exception inside.
void RunCall(PMQLONG pCompCode, PMQLONG pReason, const std::function<MQLONG()>& body);

}  // namespace guard::mq
