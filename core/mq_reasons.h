// The names of the MQ reason codes (MQRC_...), for every message that shows
// a reason: the system's status texts, and the queue-manager tool's.
#pragma once

#include <string>
#include <vector>

#include "core/status.h"

namespace guard {

// The name of an MQ reason code, or NULL for a code that has none.
const char* MqReasonName(int reason);

// "2085 (MQRC_UNKNOWN_OBJECT_NAME)": the number, and its name when it has one.
std::string MqReasonText(int reason);

// Every MQ reason code that has a name, with it, in the order MqReasonName
// looks them up.
std::vector<StatusText> MqReasonTable();

}  // namespace guard
