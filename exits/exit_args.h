// The standard arguments of a channel-exit call, as the agent passes them.
#pragma once

#include "platform/mq/mqi.h"

namespace guard::exits {

struct ExitArgs {
  PMQCXP cxp;
  PMQCD cd;
  PMQLONG dataLength;
  PMQLONG agentBufferLength;
  PMQVOID agentBuffer;
  PMQLONG exitBufferLength;
  PMQPTR exitBufferAddr;

  // Whether the buffers a message call works on were all passed.
  bool HasBuffers() const {
    return dataLength != nullptr && agentBufferLength != nullptr && agentBuffer != nullptr &&
           exitBufferLength != nullptr && exitBufferAddr != nullptr;
  }
};

}  // namespace guard::exits
