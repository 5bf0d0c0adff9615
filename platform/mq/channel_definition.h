// A channel definition: as a queue manager stores it or a client is given
// it, as the exits see it (MQCD), and as a cluster receiver hands it to the
// partner that auto-defines its cluster sender.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

struct ChannelDef {
  std::string name;
  MQLONG type = MQCHT_SENDER;
  std::string description;
  std::string connection;  // "host(port)", a socket path, or a queue manager under this root
  std::string xmit_queue;  // sending ends: the transmission queue they drain
  std::string qmgr;        // client connections: the server's queue manager
  std::string security_exit, security_data;
  std::string message_exit, message_data;
  std::string send_exit, send_data;
  std::string receive_exit, receive_data;
  MQLONG max_msg_length = 4 * 1024 * 1024;
  MQLONG max_segment_length = 32768;  // client segments
  MQLONG put_authority = MQPA_DEFAULT;
  std::string mca_user;
  MQLONG disc_interval = 0;  // seconds an idle sending end waits; 0 stops when empty
  // Seconds between the heartbeats of an idle sending end; an end waits
  // this long and kHeartbeatMarginSeconds more for its partner's next frame.
  MQLONG heartbeat_interval = 300;
  bool auto_defined = false;
};

inline constexpr MQLONG kHeartbeatMarginSeconds = 10;
// A day: an interval a definition cannot push past what a wait holds.
inline constexpr MQLONG kLongestHeartbeat = 86400;

// A message of a message channel: its sequence number on the channel, and
// the id the sending queue manager's transmission queue gave it. What a
// channel end keeps is the last one it committed.
struct ChannelSequence {
  uint32_t number = 0;  // 0: none yet
  int64_t transfer = 0;
};

// The number after `n`: 1 to 999999999, then 1 again, as MQ counts.
uint32_t NextSequence(uint32_t n);

// A heartbeat interval within 1 second and kLongestHeartbeat.
MQLONG HeartbeatWithinBounds(MQLONG seconds);
// How long an end waits for its partner's next frame with this heartbeat
// interval, in milliseconds.
int PartnerWaitMs(MQLONG heartbeat_interval);

// The MQCD of one channel end; `qmgr` is this end's queue manager (a client
// connection's names the server's when its definition gives one).
std::unique_ptr<MQCD> MakeChannelDefinition(const ChannelDef& def, const std::string& qmgr);

// `base` with the exit names, exit data and agent settings an
// auto-definition exit may have rewritten in `cd`.
ChannelDef DefinitionFromMqcd(const MQCD& cd, const ChannelDef& base);

// Wire form: fixed character fields (zero-padded) and big-endian numbers.
bool WriteChannelDef(ByteWriter& out, const ChannelDef& def);
bool ReadChannelDef(ByteReader& in, ChannelDef& def);

// Checks that the names and data fit the MQCD fields.
MQLONG CheckChannelDef(const ChannelDef& def);

}  // namespace guard::mq
