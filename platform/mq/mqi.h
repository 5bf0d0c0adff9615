// The message-queuing interface as this system uses it: the numeric types,
// records and values of the MQI calls and of the channel-exit interface.
// Our own declarations; the embedded queue manager implements them.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t MQLONG;
typedef char MQCHAR;
typedef uint8_t MQBYTE;
typedef MQLONG* PMQLONG;

// Exit identifiers (MQCXP.ExitId).
enum : MQLONG {
  MQXT_CHANNEL_SEC_EXIT = 11,
  MQXT_CHANNEL_MSG_EXIT = 12,
  MQXT_CHANNEL_SEND_EXIT = 13,
  MQXT_CHANNEL_RCV_EXIT = 14,
  MQXT_CHANNEL_AUTO_DEF_EXIT = 16,
};

// Exit reasons (MQCXP.ExitReason).
enum : MQLONG {
  MQXR_INIT = 11,
  MQXR_TERM = 12,
  MQXR_MSG = 13,
  MQXR_XMIT = 14,
  MQXR_SEC_MSG = 15,
  MQXR_INIT_SEC = 16,
  MQXR_RETRY = 17,
  MQXR_AUTO_CLUSSDR = 18,
  MQXR_AUTO_RECEIVER = 19,
  MQXR_AUTO_SVRCONN = 27,
  MQXR_AUTO_CLUSRCVR = 28,
  MQXR_SEC_PARMS = 29,
};

enum : int {
  MQ_CHANNEL_NAME_LENGTH = 20,
  MQ_SECURITY_USER_DATA_LENGTH = 32,
};

// Channel definition, one per channel end, shared by all exits of that end.
// Completed with the rest of the exit interface by the queue manager layer.
struct MQCD {
  MQCHAR ChannelName[MQ_CHANNEL_NAME_LENGTH];
  MQCHAR SecurityUserData[MQ_SECURITY_USER_DATA_LENGTH];
};
typedef MQCD* PMQCD;

// Channel-exit parameters, one per exit, kept by the channel agent.
struct MQCXP {
  MQLONG ExitId;
  MQLONG ExitReason;
};
typedef MQCXP* PMQCXP;

}  // extern "C"
