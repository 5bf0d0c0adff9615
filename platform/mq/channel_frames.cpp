/*
 * Packs and unpacks channel payloads: a sequence alone, a sequence followed by message data, and a
 * delivery report. Two helpers fix the sequence layout for both kinds that carry one, so a change
 * there alters both. Each writer sizes its vector before filling it.
 */
#include "platform/mq/channel_frames.h"

namespace guard::mq {
namespace {

bool WriteSequenceTo(ByteWriter& w, const ChannelSequence& s) {
  // The id travels as two 32-bit halves, high first: 0x100000002 is sent as 1 and 2. Going through
  // unsigned keeps the sign bit out of the shift.
  const auto transfer = static_cast<uint64_t>(s.transfer);
  return w.WriteU32(s.number) && w.WriteU32(static_cast<uint32_t>(transfer >> 32)) &&
         w.WriteU32(static_cast<uint32_t>(transfer));
}

bool ReadSequenceFrom(ByteReader& r, ChannelSequence& out) {
  uint32_t number = 0, high = 0, low = 0;
  // Locals are filled first, so a short payload leaves the caller's sequence untouched.
  if (!r.ReadU32(number) || !r.ReadU32(high) || !r.ReadU32(low)) return false;
  out.number = number;
  out.transfer = static_cast<int64_t>((uint64_t{high} << 32) | low);
  return true;
}

}  // namespace

std::vector<uint8_t> WriteSequence(const ChannelSequence& sequence) {
  std::vector<uint8_t> out(kSequenceWireSize);
  ByteWriter w(out);
  WriteSequenceTo(w, sequence);
  return out;
}

bool ReadSequence(Bytes payload, ChannelSequence& out) {
  ByteReader r(payload);
  // Trailing bytes make the payload invalid.
  return ReadSequenceFrom(r, out) && r.empty();
}

std::vector<uint8_t> WriteMessageFrame(const ChannelSequence& sequence, Bytes data) {
  std::vector<uint8_t> out(kSequenceWireSize + data.size());
  ByteWriter w(out);
  WriteSequenceTo(w, sequence);
  w.WriteBytes(data);
  return out;
}

bool ReadMessageFrame(Bytes payload, ChannelSequence& sequence, Bytes& data) {
  ByteReader r(payload);
  if (!ReadSequenceFrom(r, sequence)) return false;
  // A payload that ends after the sequence is a valid message of length zero.
  data = r.rest();
  return true;
}

std::vector<uint8_t> WriteReport(const DeliveryReport& report) {
  std::vector<uint8_t> out(kReportWireSize);
  ByteWriter w(out);
  w.WriteU32(report.number);
  w.WriteI32(report.reason);
  return out;
}

bool ReadReport(Bytes payload, DeliveryReport& out) {
  ByteReader r(payload);
  return r.ReadU32(out.number) && r.ReadI32(out.reason) && r.empty();
}

}  // namespace guard::mq
