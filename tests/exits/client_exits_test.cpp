// The send and receive exits at both ends of a client channel: the room they
// reserve in each segment, which segments they protect, and a server
// connection that carries nothing before its partner is proved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/status.h"
#include "tests/exits/exchange.h"
#include "tests/exits/in_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

const std::string kBody = "MQPUT ORDERS: 12 jars of honey";

// A segment header (its type at offset 9) and `body`.
std::vector<uint8_t> Segment(uint8_t type, const std::string& body) {
  // The length covers header and body together: kBody has 30 characters, so its segment has 40
  // bytes, and an empty body still gives the 10 header bytes. Bytes not set below stay zero.
  std::vector<uint8_t> segment(10 + body.size(), 0);
  std::copy_n("TSHM", 4, segment.begin());
  segment[9] = type;
  std::copy(body.begin(), body.end(), segment.begin() + 10);
  return segment;
}

// One end of the channel APP.SVRCONN with its security, send and receive exits.
struct ClientEnd {
  // Members are initialised in the order of their declaration, so end must stay declared before
  // the three references, which bind to the exits that end.Add returns.
  ClientEnd(MQLONG type, const std::string& letters)
      : end("APP.SVRCONN", type),
        security(end.Add(Sec_Exit, MQXT_CHANNEL_SEC_EXIT, "")),
        send(end.Add(Send_Exit, MQXT_CHANNEL_SEND_EXIT, letters)),
        receive(end.Add(Rec_Exit, MQXT_CHANNEL_RCV_EXIT, letters)) {
    // Each exit gets its INIT call before any other call. EXPECT is used because a fatal gtest
    // assertion cannot stand in a constructor.
    for (ChannelEnd::Exit* exit : {&security, &send, &receive}) EXPECT_EQ(end.Call(*exit, MQXR_INIT), MQXCC_OK);
  }
  ChannelEnd end;
  ChannelEnd::Exit& security;
  ChannelEnd::Exit& send;
  ChannelEnd::Exit& receive;
};

// Both ends, their partners proved by the security exchange.
struct ClientChannel {
  ClientChannel(const std::string& clientLetters, const std::string& serverLetters)
      : client(MQCHT_CLNTCONN, clientLetters), server(MQCHT_SVRCONN, serverLetters) {
    // The server end opens the exchange, so run.initiator is the server's last response and
    // run.responder the client's. Both ends have had their INIT calls by now, since the members
    // are constructed before this body runs.
    const ExchangeRun run = RunExchange(server.end, server.security, client.end, client.security);
    EXPECT_EQ(run.initiator, MQXCC_OK);
    EXPECT_EQ(run.responder, MQXCC_OK);
  }
  ClientEnd client;
  ClientEnd server;
};

// Both ends are of this one system, whose partner list names its own
// administrator: without that, an end refuses its own identity.
class ClientExits : public ChannelSecurityExits {
 protected:
  std::vector<std::string> Configuration() const override {
    std::vector<std::string> lines = ChannelSecurityExits::Configuration();
    lines.push_back("PELORINE_CHANNEL_PARTNERS=adminA");
    return lines;
  }
};

// The room is announced at INIT, before a segment has been seen, so the cases vary only the
// letters and the version of the parameters. Letter case makes no difference, and A or H alone
// reserves as much as no letter, 480, while AE needs 944. With parameters of version 4 the
// expected room is 0.
TEST_F(ClientExits, SendExitReservesRoomForEveryStepItWillAdd) {
  struct Case {
    const char* letters;
    MQLONG parmsVersion;
    MQLONG space;
  } const cases[] = {
      {"AE", 6, 944},  {"ae", 6, 944},  {"", 6, 480},   {"A", 6, 480},         {"H", 6, 480},
      {"AH", 6, 944},  {"AC01", 6, 2528}, {"AEC21", 6, 944 + 8192}, {"AE", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.letters) + " v" + std::to_string(c.parmsVersion));
    ChannelEnd end("APP.SVRCONN", MQCHT_CLNTCONN);
    ChannelEnd::Exit& send = end.Add(Send_Exit, MQXT_CHANNEL_SEND_EXIT, c.letters);
    send.cxp.Version = c.parmsVersion;
    // Zeroed first, so that a non-zero room can only come from the INIT call.
    send.cxp.ExitSpace = 0;
    ASSERT_EQ(end.Call(send, MQXR_INIT), MQXCC_OK);
    EXPECT_EQ(send.cxp.ExitSpace, c.space);
  }
}

TEST_F(ClientExits, MessageSegmentsAreProtectedAndOthersPass) {
  struct Case {
    const char* letters;
    uint8_t type;
    std::string body;
    bool protectedOnTheWay;
  } const cases[] = {
      {"AE", 0x86, kBody, true}, {"AE", 0x87, kBody, true}, {"AE", 0x95, kBody, true}, {"A", 0x86, kBody, true},
      {"E", 0x95, kBody, true},  {"AE", 0x81, kBody, false}, {"AE", 0x86, "", false},
  };
  constexpr size_t kHeader = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.letters) + " type " + std::to_string(c.type) + " body " + c.body);
    ClientChannel channel(c.letters, c.letters);
    // Each way: the client's request, the server's reply.
    for (ClientEnd* from : {&channel.client, &channel.server}) {
      ClientEnd* to = from == &channel.client ? &channel.server : &channel.client;
      std::vector<uint8_t> plain = Segment(c.type, c.body);
      // Offsets 0 to 8 remain, so the type byte at offset 9 is cut off too and the exit gets less
      // than a whole header.
      if (c.body.empty()) plain.resize(kHeader - 1);  // a segment of 9 bytes
      std::vector<uint8_t> data = plain;
      ASSERT_EQ(from->end.Call(from->send, MQXR_XMIT, data), MQXCC_OK);
      EXPECT_EQ(data != plain, c.protectedOnTheWay);
      // This response tells the agent to take the exit's own buffer instead of the one it passed
      // in, so it must be set exactly when the bytes changed.
      EXPECT_EQ(from->send.cxp.ExitResponse2 == MQXR2_USE_EXIT_BUFFER, c.protectedOnTheWay);
      ASSERT_GE(data.size(), plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + std::min(plain.size(), kHeader), data.begin()))
          << "the header stays in the clear";
      if (c.protectedOnTheWay) {
        // 944 is the room that AE reserves in the test above: the 40 bytes of a segment with kBody
        // may become 984 at most. For A alone, which reserves 480, the bound is merely loose.
        EXPECT_LE(data.size(), plain.size() + static_cast<size_t>(944));
        // A signature does not hide the text, so the search for the body is made only where the
        // letters include an envelope.
        if (std::string(c.letters).find('E') != std::string::npos) {
          EXPECT_EQ(std::string(data.begin(), data.end()).find(c.body), std::string::npos);
        }
      }
      // The receive exit must give back the very same bytes, whether the segment was protected or
      // simply passed.
      ASSERT_EQ(to->end.Call(to->receive, MQXR_XMIT, data), MQXCC_OK);
      EXPECT_EQ(data, plain);
    }
  }
}

TEST_F(ClientExits, SegmentsThatCannotBeCheckedOrSentAreRefused) {
  {
    // The two ends name the same steps in opposite order. The client still sends normally, and it
    // is the server's receive exit that refuses.
    ClientChannel channel("AE", "EA");
    std::vector<uint8_t> data = Segment(0x86, kBody);
    ASSERT_EQ(channel.client.end.Call(channel.client.send, MQXR_XMIT, data), MQXCC_OK);
    EXPECT_EQ(channel.server.end.Call(channel.server.receive, MQXR_XMIT, data), kExitDataOutOfSync);
    EXPECT_THAT(Log("APP.SVRCONN"), HasSubstr("Error from CheckSecure(): Exitdata parameters are out of sync\n"));
  }
  {
    ClientChannel channel("AE", "AE");
    const std::vector<uint8_t> plain = Segment(0x86, std::string(2000, 'x'));
    // The plain segment of 2010 bytes would fit into 2100 with 90 to spare, so the refusal comes
    // from what protection adds. The limit is lowered after the exchange and only for the client's
    // send exit.
    channel.client.send.cxp.MaxSegmentLength = 2100;
    std::vector<uint8_t> data = plain;
    EXPECT_EQ(channel.client.end.Call(channel.client.send, MQXR_XMIT, data), kOutputTooShort);
    EXPECT_EQ(data, plain) << "refused whole, not cut";
    EXPECT_THAT(Log("APP.SVRCONN"), HasSubstr("exceeds the maximum segment length of 2100; not sent\n"));
  }
}

TEST_F(ClientExits, ServerConnectionCarriesNothingBeforeItsPartnerIsProved) {
  ClientEnd server(MQCHT_SVRCONN, "AE");
  for (ChannelEnd::Exit* exit : {&server.send, &server.receive}) {
    // Type 0x81 passes unprotected on a proved channel, as the table above shows, so closing here
    // is due to the missing exchange and not to the segment.
    std::vector<uint8_t> data = Segment(0x81, kBody);
    EXPECT_EQ(server.end.Call(*exit, MQXR_XMIT, data), MQXCC_CLOSE_CHANNEL);
  }
  ClientChannel channel("AE", "AE");
  std::vector<uint8_t> data = Segment(0x81, kBody);
  EXPECT_EQ(channel.server.end.Call(channel.server.send, MQXR_XMIT, data), MQXCC_OK);
}

}  // namespace
}  // namespace guard::testing
