// The protection letters of an exit's data turned into steps on one message:
// MakeSecure applies them left to right, CheckSecure undoes them right to
// left. The message starts behind a header that passes untouched (a
// transmission header, a segment header, or nothing). On success the exit
// buffer holds the header and the result, the data length is updated and
// ExitResponse2 says to use the exit buffer; on failure the data length is
// what it was when the call began.
#pragma once

#include "platform/mq/mqi.h"

namespace guard::exits {

// What a call's steps follow instead of the exit's own data and the channel's
// partner: the security exchange protects its messages 2 to 4 with letters of
// its own, for the partner it is still proving.
struct StepPlan {
  const char* letters = nullptr;    // kStepPositions characters; NULL: the exit data
  const char* recipient = nullptr;  // the envelope's recipient; NULL: the channel's partner
};

// `mqFormat` (8 characters, or NULL) is recorded in the innermost trailer.
int MakeSecure(MQCXP& cxp, PMQLONG pDataLength, PMQLONG pAgentBufferLength, const void* agentBuffer,
               const void* message, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, const char* mqFormat,
               const MQCD& cd, const StepPlan& plan = {});

// `mqFormat` (8 characters, or NULL) receives the format the innermost
// trailer recorded; `signer` (48 characters, or NULL) the user id of a
// signed trailer.
int CheckSecure(MQCXP& cxp, PMQLONG pDataLength, PMQLONG pAgentBufferLength, const void* agentBuffer,
                const void* message, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, char* mqFormat,
                const MQCD& cd, char* signer, const StepPlan& plan = {});

}  // namespace guard::exits
