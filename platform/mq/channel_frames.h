// The frames of a message channel once its security exchange is done: the
// sequence numbers the two ends compare at every start, each message with
// its sequence number, and the receiving end's report on it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/mqi.h"

namespace guard::mq {

inline constexpr size_t kSequenceWireSize = 12;  // number, transfer id (big-endian)
inline constexpr size_t kReportWireSize = 8;     // number, reason

// The kSequence frame: the sending end's last committed message, and the
// receiving end's in answer.
std::vector<uint8_t> WriteSequence(const ChannelSequence& sequence);
bool ReadSequence(Bytes payload, ChannelSequence& out);

// The kMessage frame: the message's sequence, then the transmission header
// and the message; `data` is a view into `payload`.
std::vector<uint8_t> WriteMessageFrame(const ChannelSequence& sequence, Bytes data);
bool ReadMessageFrame(Bytes payload, ChannelSequence& sequence, Bytes& data);

// The kMessageReply frame: which message, and what became of it.
struct DeliveryReport {
  uint32_t number = 0;
  MQLONG reason = MQRC_NONE;
};
std::vector<uint8_t> WriteReport(const DeliveryReport& report);
bool ReadReport(Bytes payload, DeliveryReport& out);

}  // namespace guard::mq
