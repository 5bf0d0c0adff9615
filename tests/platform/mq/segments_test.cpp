/*
 * Checks how channel data is packed, unpacked and refused, without a queue manager. The segment
 * tests pass what MakeSegments cuts to a SegmentAssembler; the definition tests take a ChannelDef
 * through its wire form and through the MQCD; the link tests send frames across a socket pair.
 * Next to the round trips stand short, mismatched and overlong inputs that must be turned down.
 */
#include "platform/mq/segments.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/mq/channel_definition.h"
#include "platform/mq/client_protocol.h"
#include "platform/mq/link.h"

namespace guard::mq {
namespace {

TEST(Segments, LongPayloadSplitsAndReassembles) {
  std::string payload(1000, 'p');
  payload[999] = 'z';
  // Each segment is a 10-byte header and at most 300 payload bytes, so 1000 bytes split as 300 +
  // 300 + 300 + 100. The 'z' at the end shows pieces joined in the wrong order, which equal
  // letters would hide.
  auto segments = MakeSegments(kCallPut, AsBytes(payload), 300);
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].size(), 310u);
  EXPECT_EQ(segments[3].size(), 110u);
  EXPECT_EQ(segments[0][9], kCallPut);
  EXPECT_EQ(segments[0][8], kSegFirst);
  EXPECT_EQ(segments[3][8], kSegLast);
  // Bytes 4 to 7 hold the segment's own length, high byte first and header included.
  EXPECT_EQ(LoadBe32(&segments[1][4]), 310u);
  SegmentAssembler assembler(4096);
  for (const auto& s : segments) {
    EXPECT_FALSE(assembler.complete());
    ASSERT_TRUE(assembler.Add(s));
  }
  ASSERT_TRUE(assembler.complete());
  EXPECT_EQ(assembler.type(), kCallPut);
  EXPECT_EQ(std::string(assembler.payload().begin(), assembler.payload().end()), payload);
}

TEST(Segments, EmptyPayloadIsOneSegment) {
  auto segments = MakeSegments(kCallDisconnect, {}, 100);
  ASSERT_EQ(segments.size(), 1u);
  // The header must travel even with nothing behind it, so one segment carries both flags and
  // completes the assembler alone.
  EXPECT_EQ(segments[0][8], kSegFirst | kSegLast);
  SegmentAssembler assembler(10);
  ASSERT_TRUE(assembler.Add(segments[0]));
  EXPECT_TRUE(assembler.complete());
  EXPECT_TRUE(assembler.payload().empty());
}

TEST(Segments, AssemblerRefusesWhatDoesNotBelong) {
  auto two = MakeSegments(kCallGet | kReplyBit, AsBytes(std::string(50, 'g')), 30);
  auto other = MakeSegments(kCallPut, AsBytes(std::string(50, 'x')), 30);
  std::vector<uint8_t> wrong_length = two[0];
  wrong_length.pop_back();
  std::vector<uint8_t> bad_id = two[0];
  bad_id[0] = 'X';
  std::vector<uint8_t> tiny(two[0].begin(), two[0].begin() + 9);
  // In turn: 39 bytes under a header that says 40, a changed identifier, 9 bytes where the header
  // takes 10, and a last segment with no first. A fresh assembler for each keeps one refusal from
  // causing the next.
  const std::vector<std::vector<uint8_t>> starts = {wrong_length, bad_id, tiny, two[1]};
  for (const auto& start : starts) {
    SegmentAssembler assembler(4096);
    EXPECT_FALSE(assembler.Add(start));
  }
  SegmentAssembler mixed(4096);
  ASSERT_TRUE(mixed.Add(two[0]));
  EXPECT_FALSE(mixed.Add(other[1]));   // another request's type
  EXPECT_FALSE(mixed.Add(two[0]));     // a second first segment
  // The first segment brings 30 payload bytes, within 40; the second would make it 50.
  SegmentAssembler small(40);
  ASSERT_TRUE(small.Add(two[0]));
  EXPECT_FALSE(small.Add(two[1]));     // over the limit
}

TEST(ChannelDefinitionWire, RoundTripsAndRefusesShortInput) {
  ChannelDef def;
  def.name = "TO.QM2";
  def.type = MQCHT_CLUSRCVR;
  def.connection = "127.0.0.1(1414)";
  def.security_exit = "plr_exit(Clu_Exit)";
  def.security_data = "D";
  def.message_exit = "plr_exit(PLR_Exit)";
  def.max_msg_length = 1234;
  def.put_authority = MQPA_CONTEXT;
  std::vector<uint8_t> wire(4096);
  ByteWriter w(wire);
  ASSERT_TRUE(WriteChannelDef(w, def));
  // Trimmed to what was written, so that r.empty() below proves the reader takes exactly what the
  // writer made.
  wire.resize(w.written());
  ChannelDef back;
  ByteReader r(wire);
  ASSERT_TRUE(ReadChannelDef(r, back));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(back.name, def.name);
  EXPECT_EQ(back.type, def.type);
  EXPECT_EQ(back.security_exit, def.security_exit);
  EXPECT_EQ(back.security_data, "D");
  EXPECT_EQ(back.max_msg_length, 1234);
  EXPECT_EQ(back.put_authority, MQPA_CONTEXT);
  ByteReader cut(Bytes(wire).first(wire.size() - 1));
  EXPECT_FALSE(ReadChannelDef(cut, back));

  // One character more than the 32 bytes of SecurityUserData.
  def.security_data = std::string(33, 'x');
  EXPECT_EQ(CheckChannelDef(def), MQRC_CHAR_ATTR_LENGTH_ERROR);
}

TEST(ChannelDefinitionWire, MqcdCarriesTheDefinitionAndReadsBackRewrites) {
  ChannelDef def;
  def.name = "CHL";
  def.type = MQCHT_SENDER;
  def.security_exit = "lib(Entry)";
  def.message_data = "AE";
  def.xmit_queue = "XQ";
  auto cd = MakeChannelDefinition(def, "QM1");
  EXPECT_EQ(cd->Version, MQCD_CURRENT_VERSION);
  EXPECT_EQ(std::string(cd->ChannelName, 20), "CHL                 ");
  EXPECT_EQ(std::string(cd->QMgrName, 3), "QM1");
  EXPECT_EQ(std::string(cd->SecurityUserData, 32), std::string(32, ' '));  // room for an exit's control record
  EXPECT_EQ(std::string(cd->MsgUserData, 2), "AE");
  // MQCD fields are padded with blanks, not ended by a NUL, so the field is blanked before the
  // exit name is copied in.
  std::memset(cd->SecurityExit, ' ', sizeof cd->SecurityExit);
  std::memcpy(cd->SecurityExit, "other(Sec)", 10);
  ChannelDef back = DefinitionFromMqcd(*cd, def);
  EXPECT_EQ(back.security_exit, "other(Sec)");
  EXPECT_EQ(back.xmit_queue, "XQ");
}

TEST(Link, FramesCrossAndMalformedOnesBreakTheLink) {
  std::atomic<bool> stop{false};
  Link a, b;
  ASSERT_EQ(LinkPair(a, b), 0);
  ASSERT_TRUE(a.Send(FrameType::kMessage, AsBytes("payload")));
  Frame frame;
  ASSERT_EQ(b.Receive(frame, stop), 0);
  EXPECT_EQ(frame.type, FrameType::kMessage);
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "payload");

  const std::vector<std::vector<uint8_t>> hostile = {
      {0, 0, 0, 0, 5},              // no room for the type
      {0, 0, 0, 1, 42},             // unknown type
      {0x7F, 0xFF, 0xFF, 0xFF, 5},  // longer than any frame may be
      {0, 0, 0, 9, 5, 'a', 'b'},    // cut off: the sender went away
      {0x07, 0xFF, 0xFF, 0xFF, 5, 'a'},  // the largest frame announced, one byte sent
  };
  for (const auto& bytes : hostile) {
    Link x, y;
    ASSERT_EQ(LinkPair(x, y), 0);
    ASSERT_EQ(::send(x.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Closing the sending end turns a missing rest into an end of stream; with it open, Receive
    // could go on waiting for the announced bytes.
    x = Link();
    EXPECT_EQ(y.Receive(frame, stop), MQRC_CONNECTION_BROKEN);
  }
  // The other end, a, is still open, so an idle link that is stopped is told apart from a broken
  // one.
  stop = true;
  EXPECT_EQ(b.Receive(frame, stop), MQRC_NO_MSG_AVAILABLE);  // nothing came before the stop
}

TEST(Link, FrameLongerThanOneReadArrivesWhole) {
  std::atomic<bool> stop{false};
  Link a, b;
  ASSERT_EQ(LinkPair(a, b), 0);
  std::vector<uint8_t> payload(3 * 1024 * 1024 + 5);
  // The i / 4096 term shifts the pattern by one from block to block: byte 0 is 0 and byte 4096 is
  // 1, so swapped neighbours show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  // The socket pair holds far less than the frame: the sender needs the reader.
  std::thread sender([&] { EXPECT_TRUE(a.Send(FrameType::kMessage, payload)); });
  Frame frame;
  // EXPECT, not ASSERT: returning here would destroy a thread not yet joined, which ends the whole
  // test program.
  EXPECT_EQ(b.Receive(frame, stop), 0);
  sender.join();
  EXPECT_EQ(frame.payload, payload);
}

}  // namespace
}  // namespace guard::mq
