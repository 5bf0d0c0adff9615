// The embedded queue manager reads these from a channel partner or from its
// store: channel frames off a socket, client transmission segments, the
// transmission-queue header, message descriptors, trigger messages, the
// channel definitions a cluster receiver hands over, and what a message
// channel's frames carry (sequence numbers, messages, reports). The first
// input byte picks the reader, the rest is its input.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "fuzz/round_trip.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_frames.h"
#include "platform/mq/link.h"
#include "platform/mq/records.h"
#include "platform/mq/segments.h"

namespace {

using guard::Bytes;
using guard::ByteReader;
using guard::ByteWriter;
namespace mq = guard::mq;

// Well inside a socket pair's buffer, so the whole input is written at once.
constexpr size_t kMaxStream = 64 * 1024;
constexpr size_t kSegmentLimit = 64 * 1024;

void ReceiveFrames(Bytes stream) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  mq::Link link(fds[0]);
  stream = stream.first(std::min(stream.size(), kMaxStream));
  if (write(fds[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) std::abort();
  close(fds[1]);
  const std::atomic<bool> stop{false};
  mq::Frame frame;
  while (link.Receive(frame, stop) == MQRC_NONE) {
    if (frame.type < mq::FrameType::kHello || frame.type > mq::FrameType::kHeartbeat) std::abort();
  }
}

// Segments back to back, each as long as its length field says.
void AssembleSegments(Bytes rest) {
  mq::SegmentAssembler assembler(kSegmentLimit);
  while (!rest.empty() && !assembler.complete()) {
    size_t length = rest.size() >= 8 ? guard::LoadBe32(rest.data() + 4) : rest.size();
    length = std::clamp<size_t>(length, 1, rest.size());
    if (!assembler.Add(rest.first(length))) return;
    rest = rest.subspan(length);
  }
  if (assembler.payload().size() > kSegmentLimit) std::abort();
}

void ReadChannelDefinition(Bytes input) {
  guard::fuzz::CheckRoundTrip<mq::ChannelDef>(input, mq::ReadChannelDef, mq::WriteChannelDef);
  mq::ChannelDef def;
  ByteReader in(input);
  if (!mq::ReadChannelDef(in, def) || mq::CheckChannelDef(def) != MQRC_NONE) return;
  auto cd = mq::MakeChannelDefinition(def, "FUZZ.QM");
  (void)mq::DefinitionFromMqcd(*cd, def);
}

// Each reader of a message channel's frames on the same input; what one
// accepts writes back to the same bytes.
void ReadMessageChannelFrames(Bytes input) {
  mq::ChannelSequence sequence;
  if (mq::ReadSequence(input, sequence) && mq::WriteSequence(sequence) != std::vector<uint8_t>(input.begin(), input.end())) {
    std::abort();
  }
  Bytes data;
  if (mq::ReadMessageFrame(input, sequence, data)) {
    if (data.size() + mq::kSequenceWireSize != input.size() ||
        mq::WriteMessageFrame(sequence, data) != std::vector<uint8_t>(input.begin(), input.end())) {
      std::abort();
    }
  }
  mq::DeliveryReport report;
  if (mq::ReadReport(input, report) && mq::WriteReport(report) != std::vector<uint8_t>(input.begin(), input.end())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes input(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      ReceiveFrames(input);
      break;
    case 1:
      AssembleSegments(input);
      break;
    case 2:
      guard::fuzz::CheckRoundTrip<MQXQH>(input, mq::ReadXqh, mq::WriteXqh);
      break;
    case 3:
      guard::fuzz::CheckRoundTrip<MQMD>(input, mq::ReadMd, mq::WriteMd);
      break;
    case 4:
      guard::fuzz::CheckRoundTrip<MQTM>(input, mq::ReadTm, mq::WriteTm);
      break;
    case 5:
      ReadChannelDefinition(input);
      break;
    default:
      ReadMessageChannelFrames(input);
      break;
  }
  return 0;
}
