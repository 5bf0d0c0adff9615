// A stored channel definition as the exits see it (MQCD), and as a cluster
// receiver hands it to the partner that auto-defines its cluster sender.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"
#include "platform/mq/mqi.h"
#include "platform/mq/store.h"

namespace guard::mq {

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
