// The message exit's work on one message: on a sending channel it protects
// what leaves the transmission queue; on a receiving channel it checks and
// strips that protection, and reroutes what fails to the problem queue.
#pragma once

#include <cstdint>

#include "area/data_area.h"
#include "platform/mq/mqi.h"

namespace guard::exits {

inline constexpr char kProblemQueue[] = "SYSTEM.PELORINE.PROBLEMS";

// One call with reason MSG.
void ProcessMessage(MQCXP& cxp, MQCD& cd, PLRDAT& area, PMQLONG pDataLength, PMQLONG pAgentBufferLength,
                    PMQVOID pAgentBuffer, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr);

// Sends the message behind `header` (a transmission header) to `queueName`
// instead, with the report options that would answer its sender cleared; 0.
int ChangeDestQueue(const char* queueName, uint8_t* header);

}  // namespace guard::exits
