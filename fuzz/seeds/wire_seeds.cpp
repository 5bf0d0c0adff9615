// Seeds of the queue manager's wire target: frames of every type as a link
// sends them, client segments of every type, and the records the frames
// carry.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/seeds/seed_files.h"
#include "platform/mq/channel_definition.h"
#include "platform/mq/channel_frames.h"
#include "platform/mq/client_protocol.h"
#include "platform/mq/link.h"
#include "platform/mq/records.h"
#include "platform/mq/segments.h"

namespace guard::seeds {
namespace {

namespace mq = guard::mq;

// What Link::Send puts on the socket.
Seed SentFrames(const std::vector<std::pair<mq::FrameType, Seed>>& frames) {
  // Nothing reads the other end until every Send has returned, so the frames together must fit in
  // the socket's buffer, and in the 65536 bytes that the single read below can take.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    mq::Link sender(fds[0]);
    for (const auto& [type, payload] : frames) {
      if (!sender.Send(type, payload)) std::abort();
    }
  }
  Seed bytes(65536);
  ssize_t n = read(fds[1], bytes.data(), bytes.size());
  close(fds[1]);
  if (n <= 0) std::abort();
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

// The segments are joined in the order MakeSegments returns them with nothing put between them, so
// a reader has to find the boundaries from the segments themselves.
Seed Segments(uint8_t type, const Seed& payload) {
  Seed segments;
  for (const auto& segment : mq::MakeSegments(type, payload, 128)) segments = segments + segment;
  return segments;
}

}  // namespace

// The selector given to Tagged groups the seeds: 0 for frame streams, 1 for segments, 2 to 5 for
// one structure each.
void WriteMqSeeds() {
  const std::string t = "mq_wire";
  // The zeroed structure supplies the rest of each field: memcpy copies just the characters, as
  // the four-character StrucId has no room for a terminator.
  MQXQH xqh{};
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = 1;
  std::memcpy(xqh.MsgDesc.StrucId, "MD  ", 4);
  std::memcpy(xqh.RemoteQName, "TARGET.Q", 8);
  std::memcpy(xqh.RemoteQMgrName, "QM2", 3);
  const Seed xqhBytes = Written(mq::kXqhWireSize, [&](ByteWriter& w) { return mq::WriteXqh(w, xqh); });
  const Seed put = Segments(mq::kCallPut, Seed(300, 'p'));
  const mq::ChannelSequence sequence{7, 4711};
  const Seed message = mq::WriteMessageFrame(sequence, xqhBytes + Seed{'h', 'i'});
  // The 7 repeats the first number of the sequence above, so in the frame stream the reply agrees
  // with the message it follows.
  const Seed report = mq::WriteReport({7, MQRC_NONE});
  Save(t, "frames", Tagged(0, SentFrames({{mq::FrameType::kHello, Seed{'Q', 'M', '1'}},
                                          {mq::FrameType::kHelloReply, Seed{1, 'Q', 'M', '2'}},
                                          {mq::FrameType::kSecurity, Seed(40, 's')},
                                          {mq::FrameType::kSecurityDone, Seed{}},
                                          {mq::FrameType::kSequence, mq::WriteSequence(sequence)},
                                          {mq::FrameType::kMessage, message},
                                          {mq::FrameType::kMessageReply, report},
                                          {mq::FrameType::kHeartbeat, Seed{}},
                                          {mq::FrameType::kSegment, put},
                                          {mq::FrameType::kClose, Seed{}}})));
  Save(t, "abort", Tagged(0, SentFrames({{mq::FrameType::kAbort, Seed{'e', 'n', 'd'}}})));
  for (uint8_t call : {mq::kCallConnect, mq::kCallDisconnect, mq::kCallOpen, mq::kCallClose, mq::kCallGet,
                       mq::kCallPut, mq::kCallPut1, mq::kCallInquire, mq::kCallConfirm}) {
    // Every call, and its reply (a confirmation has none).
    for (uint8_t type : {call, static_cast<uint8_t>(call | mq::kReplyBit)}) {
      // The nine calls give 17 seeds, two each less this one. The type is both the file name's
      // decimal suffix and the fill byte of the 300-byte payload, so a seed shows which type it
      // was made for.
      if (type == (mq::kCallConfirm | mq::kReplyBit)) continue;
      Save(t, "segments_" + std::to_string(type), Tagged(1, Segments(type, Seed(300, type))));
    }
  }
  Save(t, "xqh", Tagged(2, xqhBytes));
  // MQMD_DEFAULT brings the structure's identifier and version, which the XQH above and the TM
  // below need set by hand.
  MQMD md = {MQMD_DEFAULT};
  md.Persistence = MQPER_PERSISTENT;
  Save(t, "md", Tagged(3, Written(mq::kMdWireSize, [&](ByteWriter& w) { return mq::WriteMd(w, md); })));
  MQTM tm{};
  std::memcpy(tm.StrucId, "TM  ", 4);
  tm.Version = 1;
  std::memcpy(tm.QName, "TRIGGERED.Q", 11);
  Save(t, "tm", Tagged(4, Written(mq::kTmWireSize, [&](ByteWriter& w) { return mq::WriteTm(w, tm); })));
  // The 8192 passed for this definition is a ceiling, not its size: Written cuts the seed to what
  // was written and aborts if the writer reports failure.
  mq::ChannelDef def;
  def.name = "QM1.QM2";
  def.type = MQCHT_CLUSRCVR;
  def.connection = "127.0.0.1(1414)";
  def.security_exit = "plr_exit(SecurityExit)";
  def.security_data = "DATA";
  Save(t, "channel_definition", Tagged(5, Written(8192, [&](ByteWriter& w) { return mq::WriteChannelDef(w, def); })));
  // Sequence, message and report share selector 6, so that byte does not tell the target which of
  // the three follows.
  Save(t, "sequence", Tagged(6, mq::WriteSequence(sequence)));
  Save(t, "message", Tagged(6, message));
  Save(t, "report", Tagged(6, report));
}

}  // namespace guard::seeds
