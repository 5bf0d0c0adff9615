// What a channel end's exits do when they start: the once-per-channel set-up
// of the shared data area, and each exit's own part of it.
#pragma once

#include "platform/mq/mqi.h"

namespace guard::exits {

// Called by the security, message, send and receive exits with reason INIT;
// sets ExitResponse (0, or -6 when the channel must not start).
int DoInit(MQCXP& cxp, MQCD& cd);

// The CCSID the channel converts text in: PELORINE_CCSID, else the local
// queue manager's; 0 when there is none.
long getLocalCodePage();

}  // namespace guard::exits
