/*
 * Turns the two greeting frames of a channel into bytes and back. Each reader takes the fields in
 * the order its writer put them, so the pair must change together. A reader succeeds when every
 * field was there and nothing was left over; after a failure its output may be partly filled.
 */
#include "platform/mq/channel_greeting.h"

#include <vector>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

// Both ends of a channel run the same build: a greeting of another version
// is refused rather than guessed at.
constexpr uint32_t kProtocolVersion = 3;
// Everything up to the flag that tells whether a definition follows: 4 + 48 + 4 + 4 + 4 + 1 = 65
// bytes.
constexpr size_t kReplyFixedSize = 4 + MQ_Q_MGR_NAME_LENGTH + 4 + 4 + 4 + 1;
constexpr size_t kChannelDefRoom = 4096;

bool ReadName(ByteReader& in, size_t width, std::string& out) {
  char field[MQ_Q_MGR_NAME_LENGTH];
  if (width > sizeof field || !in.ReadBytes(field, width)) return false;
  out = FieldText(field, width);
  return true;
}

}  // namespace

std::vector<uint8_t> WriteHello(const Hello& h) {
  std::vector<uint8_t> out(kHelloWireSize);
  ByteWriter w(out);
  w.WriteU32(kProtocolVersion);
  w.WriteFixed(h.channel, MQ_CHANNEL_NAME_LENGTH);
  w.WriteI32(h.type);
  w.WriteFixed(h.qmgr, MQ_Q_MGR_NAME_LENGTH);
  w.WriteFixed(h.target_qmgr, MQ_Q_MGR_NAME_LENGTH);
  w.WriteI32(h.max_segment_length);
  w.WriteI32(h.heartbeat_interval);
  return out;
}

bool ReadHello(Bytes payload, Hello& h) {
  ByteReader r(payload);
  uint32_t version = 0;
  // The version is compared before any other field is read, so a greeting of another layout leaves
  // `h` untouched.
  return r.ReadU32(version) && version == kProtocolVersion && ReadName(r, MQ_CHANNEL_NAME_LENGTH, h.channel) &&
         r.ReadI32(h.type) && ReadName(r, MQ_Q_MGR_NAME_LENGTH, h.qmgr) &&
         ReadName(r, MQ_Q_MGR_NAME_LENGTH, h.target_qmgr) && r.ReadI32(h.max_segment_length) &&
         r.ReadI32(h.heartbeat_interval) && r.empty();
}

std::vector<uint8_t> WriteHelloReply(const HelloReply& reply) {
  std::vector<uint8_t> out(kReplyFixedSize + kChannelDefRoom);
  ByteWriter w(out);
  w.WriteI32(reply.reason);
  w.WriteFixed(reply.qmgr, MQ_Q_MGR_NAME_LENGTH);
  w.WriteI32(reply.max_segment_length);
  w.WriteI32(reply.max_msg_length);
  w.WriteI32(reply.heartbeat_interval);
  w.WriteU8(reply.definition ? 1 : 0);
  if (reply.definition) WriteChannelDef(w, *reply.definition);
  // Without a definition the 4161 bytes shrink to 65; the spare room must go, as ReadHelloReply
  // refuses trailing bytes.
  out.resize(w.written());
  return out;
}

bool ReadHelloReply(Bytes payload, HelloReply& out) {
  ByteReader r(payload);
  uint8_t has_definition = 0;
  if (!r.ReadI32(out.reason) || !ReadName(r, MQ_Q_MGR_NAME_LENGTH, out.qmgr) || !r.ReadI32(out.max_segment_length) ||
      !r.ReadI32(out.max_msg_length) || !r.ReadI32(out.heartbeat_interval) || !r.ReadU8(has_definition) ||
      has_definition > 1) {
    return false;
  }
  // A reply object used before must not keep its old definition when the flag is 0.
  out.definition.reset();
  if (has_definition == 1) {
    ChannelDef def;
    if (!ReadChannelDef(r, def)) return false;
    out.definition = std::move(def);
  }
  return r.empty();
}

}  // namespace guard::mq
