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
  bool auto_defined = false;
};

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
