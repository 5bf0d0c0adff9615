// The first two frames of every channel: the starting end says who it is
// and which channel it runs, the answering end accepts or refuses it. The
// two ends agree there on the segment length of a client channel and on the
// heartbeat interval, and a client learns the longest message the server
// end takes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/link.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

struct Hello {
  std::string channel;
  MQLONG type = 0;
  std::string qmgr;         // the starting end's queue manager (empty for a client)
  std::string target_qmgr;  // client connections: the queue manager asked for
  MQLONG max_segment_length = 0;
  MQLONG heartbeat_interval = 0;  // the starting end's
};

struct HelloReply {
  MQLONG reason = MQRC_NONE;
  std::string qmgr;
  MQLONG max_segment_length = 0;  // agreed: the shorter of the two ends'
  MQLONG max_msg_length = 0;      // the answering end's
  MQLONG heartbeat_interval = 0;  // agreed: the longer of the two ends'
  std::optional<ChannelDef> definition;  // a cluster receiver's, for auto-definition
};

// How long an end waits for the other's greeting or its answer: a
// partner silent that long is taken as not there, so that an address that
// takes connections and says nothing holds neither a client nor an agent.
inline constexpr int kGreetingWaitMs = 10000;
// Until the security exchange has completed, nothing is known of the other
// end: the greeting and the security messages are small, and a frame that
// announces more closes the connection before anything is read into memory.
inline constexpr size_t kUnprovedFrameLimit = 64 * 1024;
inline constexpr FrameWait kGreetingWait{kGreetingWaitMs, kUnprovedFrameLimit};

inline constexpr size_t kHelloWireSize = 4 + MQ_CHANNEL_NAME_LENGTH + 4 + 2 * MQ_Q_MGR_NAME_LENGTH + 4 + 4;
static_assert(kHelloWireSize == 132);

std::vector<uint8_t> WriteHello(const Hello& hello);
bool ReadHello(Bytes payload, Hello& out);

std::vector<uint8_t> WriteHelloReply(const HelloReply& reply);
bool ReadHelloReply(Bytes payload, HelloReply& out);

}  // namespace guard::mq
