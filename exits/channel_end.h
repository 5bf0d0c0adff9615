// What an exit does when its channel end stops.
#pragma once

#include "platform/mq/mqi.h"

namespace guard::exits {

// Frees the exit's buffer, closes the channel log and releases the exit's
// share of the channel's data area (the last exit to end frees the area with
// its toolkit context and key caches); 0 or the area's status.
int DoTerm(MQCXP& cxp, PMQPTR pExitBufferAddr, PMQLONG pExitBufferLength, MQCD& cd);

}  // namespace guard::exits
