// The security exchange between the two ends of a channel: who each end
// takes for its partner, and what a partner that breaks the exchange gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "protect/trailer.h"
#include "tests/exits/exchange.h"
#include "tests/exits/in_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

const std::string kBody = "order 45: 3 barrels of figs";

std::string PartnerOf(ChannelEnd& end) { return end.Area()->remoteUserID; }
// The signer of a security message waits here until it returns the random number sent to it. It
// then becomes remoteUserID, or is dropped if the exchange fails.
std::string PendingOf(ChannelEnd& end) { return end.Area()->pendingUserID; }

// Call this after MQXR_INIT, which fills in the end's own identity; the channel and cluster tests
// below read it right after Start.
void SignAs(ChannelEnd& end, const std::string& id) {
  std::memset(end.Area()->localUserID, 0, 48);
  id.copy(end.Area()->localUserID, 47);
}

// A channel end with a security exit and, optionally, a message exit.
struct SecuredEnd {
  // `exit` is bound before the message exit is added, so a reference returned by Add must stay
  // valid through a later Add.
  SecuredEnd(const std::string& channel, MQLONG type, MQ_CHANNEL_EXIT* security, const std::string& qmgr = "QM1",
             const std::string& messageLetters = "")
      : end(channel, type, qmgr), exit(end.Add(security, MQXT_CHANNEL_SEC_EXIT, "")) {
    if (!messageLetters.empty()) message = &end.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, messageLetters);
    end.cd().PutAuthority = MQPA_CONTEXT;
  }
  // The message exit is started only if the security exit started, and the first failure is
  // returned.
  MQLONG Start() {
    const MQLONG rc = end.Call(exit, MQXR_INIT);
    if (message != nullptr && rc == MQXCC_OK) return end.Call(*message, MQXR_INIT);
    return rc;
  }
  // Must stay declared before `exit`, since members are initialised in this order and `exit` is
  // obtained from `end`.
  ChannelEnd end;
  ChannelEnd::Exit& exit;
  ChannelEnd::Exit* message = nullptr;
};

// The sending and the receiving end of one channel, started.
struct SecuredChannel {
  // Both ends run the same security exit, the sender on QM1 and the receiver on QM2. They still
  // sign with their starting identities, so a test that wants another signer calls SignAs before
  // the exchange.
  SecuredChannel(const std::string& name, MQ_CHANNEL_EXIT* security, const std::string& messageLetters = "")
      : sender(name, MQCHT_SENDER, security, "QM1", messageLetters),
        receiver(name, MQCHT_RECEIVER, security, "QM2", messageLetters) {
    EXPECT_EQ(sender.Start(), MQXCC_OK);
    EXPECT_EQ(receiver.Start(), MQXCC_OK);
  }
  SecuredEnd sender;
  SecuredEnd receiver;
};

class SecurityExchange : public ChannelSecurityExits {};

// The partner is not set by hand here: the message exits must find the one that the exchange left
// in the area. Both orders of the letters are run, while the exchange itself keeps to AE.
TEST_F(SecurityExchange, PlainExitsProveEachOtherAndTheMessageExitUsesThePartner) {
  node().AddUser("bob");
  for (const char* letters : {"AE", "EA"}) {
    SCOPED_TRACE(letters);
    SecuredChannel channel("TO.QM2", Sec_Exit, letters);
    SecuredEnd& sender = channel.sender;
    SecuredEnd& receiver = channel.receiver;
    // The other end stays adminA, so the two ends have different names and a mix-up of them would
    // show.
    SignAs(sender.end, "bob");
    const ExchangeRun run = RunExchange(receiver.end, receiver.exit, sender.end, sender.exit);
    EXPECT_EQ(run.initiator, MQXCC_OK);
    EXPECT_EQ(run.responder, MQXCC_OK);
    // The initiator sends messages 1 and 3, the responder 2 and 4.
    ASSERT_EQ(run.sent.size(), 4u);
    // The initiator does not yet know who the partner is, so there is nobody to envelope for.
    EXPECT_EQ(OuterTrailerType(run.sent[0]), kTypeSigned) << "message 1 is only signed";
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(OuterTrailerType(run.sent[i]), kTypeEnveloped) << "AE: " << i + 1;
    EXPECT_EQ(PartnerOf(receiver.end), "bob");
    EXPECT_EQ(PartnerOf(sender.end), "adminA");
    EXPECT_EQ(PendingOf(receiver.end), "");
    EXPECT_EQ(PendingOf(sender.end), "");
    EXPECT_THAT(Log("TO.QM2"), HasSubstr("Partner proved: bob\n"));

    std::vector<uint8_t> data = TransmissionMessage(kBody);
    ASSERT_EQ(sender.end.Call(*sender.message, MQXR_MSG, data), MQXCC_OK);
    EXPECT_EQ(BodyOf(data).find(kBody), std::string::npos) << "enveloped for the partner";
    ASSERT_EQ(receiver.end.Call(*receiver.message, MQXR_MSG, data), MQXCC_OK);
    EXPECT_EQ(BodyOf(data), kBody);
    EXPECT_EQ(Field(HeaderOf(data).MsgDesc.UserIdentifier, 12), "bob") << "the partner the exchange proved";
  }
}

// The exit answers a second message 1 with MQXCC_OK and no data, so a replay neither closes the
// channel nor starts a new exchange.
TEST_F(SecurityExchange, ReplayedFirstMessageLeavesTheProvedPartner) {
  node().AddUser("bob");
  SecuredChannel channel("TO.QM2", Sec_Exit);
  SecuredEnd& a = channel.receiver;
  SecuredEnd& b = channel.sender;
  SignAs(a.end, "bob");
  const ExchangeRun run = RunExchange(a.end, a.exit, b.end, b.exit);
  ASSERT_EQ(run.responder, MQXCC_OK);
  // Message 1 came from `a`, the initiator, and is given again to `b`, which has already proved
  // bob.
  std::vector<uint8_t> replay = run.sent[0];
  EXPECT_EQ(b.end.Call(b.exit, MQXR_SEC_MSG, replay), MQXCC_OK);
  EXPECT_TRUE(replay.empty()) << "nothing answered";
  EXPECT_EQ(PartnerOf(b.end), "bob");
  EXPECT_THAT(Log("TO.QM2"), HasSubstr("Security message 1 ignored: partner <bob> already proved\n"));
}

// The letters of messages 2 to 4 are the exchange's own: the configured exit
// data stays as it was, and the next exchange of the same exit (with a new
// partner end) starts from it again.
TEST_F(SecurityExchange, ConfiguredLettersStayForTheNextExchange) {
  node().AddUser("bob");
  ChannelEnd receiving("TO.QM2", MQCHT_RECEIVER, "QM2");
  ChannelEnd::Exit& initiator = receiving.Add(Sec_Exit, MQXT_CHANNEL_SEC_EXIT, "AD");
  ASSERT_EQ(receiving.Call(initiator, MQXR_INIT), MQXCC_OK);
  SignAs(receiving, "bob");
  // The receiving end and its exit live through both rounds, so anything the first exchange left
  // behind in them would break the second.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ChannelEnd sending("TO.QM2", MQCHT_SENDER);
    ChannelEnd::Exit& responder = sending.Add(Sec_Exit, MQXT_CHANNEL_SEC_EXIT, "AD");
    ASSERT_EQ(sending.Call(responder, MQXR_INIT), MQXCC_OK);
    const ExchangeRun run = RunExchange(receiving, initiator, sending, responder);
    EXPECT_EQ(run.initiator, MQXCC_OK);
    EXPECT_EQ(run.responder, MQXCC_OK);
    EXPECT_EQ(PartnerOf(sending), "bob");
    EXPECT_EQ(Field(initiator.cxp.ExitData, 20), "AD");
    EXPECT_EQ(Field(responder.cxp.ExitData, 20), "AD");
  }
}

// `response` is what the responder's exit returns. For a refusal that is the status code itself,
// not a general channel response.
struct SuffixCase {
  const char* signer;
  MQLONG response;
};

TEST_F(SecurityExchange, ChannelExitsAcceptOnlyTheOppositeSuffixOfTheirChannel) {
  // Every signer is a known user, so that a refusal comes from the naming rule and not from an
  // unknown identity.
  for (const char* id : {"TO.PARIS.I", "TO.PARIS.O", "TO.LONDON.O", "TOPARIS", "TO.PARIS.X"}) node().AddUser(id);
  const SuffixCase cases[] = {{"TO.PARIS.O", MQXCC_OK},
                              {"TO.PARIS.I", kRemoteIdSameSuffix},
                              {"TO.LONDON.O", kRemoteIdWithoutChannel},
                              {"TOPARIS", kRemoteIdWithoutSuffix},
                              {"TO.PARIS.X", kRemoteIdSameSuffix}};
  for (const SuffixCase& c : cases) {
    SCOPED_TRACE(c.signer);
    SecuredChannel channel("TO.PARIS", Chl_Exit);
    SecuredEnd& out = channel.sender;
    SecuredEnd& in = channel.receiver;
    ASSERT_EQ(std::string(in.end.Area()->localUserID), "TO.PARIS.I");
    SignAs(out.end, c.signer);  // as the other system would have it
    // The sending end starts, so the receiving end, TO.PARIS.I, judges the signer. Only TO.PARIS.O
    // has the same channel and the other suffix.
    const ExchangeRun run = RunExchange(out.end, out.exit, in.end, in.exit);
    EXPECT_EQ(run.responder, c.response);
    if (c.response == MQXCC_OK) {
      EXPECT_EQ(run.initiator, MQXCC_OK);
      EXPECT_EQ(PartnerOf(in.end), "TO.PARIS.O");
      EXPECT_EQ(PartnerOf(out.end), "TO.PARIS.I");
    } else {
      EXPECT_EQ(PartnerOf(in.end), "");
      EXPECT_EQ(PendingOf(in.end), "");
      EXPECT_EQ(PartnerOf(out.end), "");
    }
  }
}

// An identity is the own queue manager, the channel and the partner's queue manager. The receiving
// end cannot know the last part at the start, so it begins as QM1.TO.QM1 and takes the longer name
// once the partner is known.
TEST_F(SecurityExchange, ClusterExitsTakeTheIdentitiesOfBothQueueManagers) {
  for (const char* id : {"QM1.TO.QM1", "QM1.TO.QM1.QM2", "QM2.TO.QM1.QM1"}) node().AddUser(id);
  SecuredEnd receiver("TO.QM1", MQCHT_CLUSRCVR, Clu_Exit, "QM1");
  SecuredEnd sender("TO.QM1", MQCHT_CLUSSDR, Clu_Exit, "QM2");
  ASSERT_EQ(receiver.Start(), MQXCC_OK);
  ASSERT_EQ(sender.Start(), MQXCC_OK);
  EXPECT_EQ(std::string(receiver.end.Area()->localUserID), "QM1.TO.QM1");
  // From the signer QM2.TO.QM1.QM1 the receiver learns the name QM2 and becomes QM1.TO.QM1.QM2,
  // which is the partner the sender must then end up with.
  const ExchangeRun run = RunExchange(receiver.end, receiver.exit, sender.end, sender.exit);
  EXPECT_EQ(run.initiator, MQXCC_OK);
  EXPECT_EQ(run.responder, MQXCC_OK);
  EXPECT_EQ(std::string(receiver.end.Area()->localUserID), "QM1.TO.QM1.QM2");
  EXPECT_EQ(PartnerOf(receiver.end), "QM2.TO.QM1.QM1");
  EXPECT_EQ(std::string(receiver.end.Area()->remoteQMGRname), "QM2");
  EXPECT_EQ(std::string(sender.end.Area()->localUserID), "QM2.TO.QM1.QM1");
  EXPECT_EQ(PartnerOf(sender.end), "QM1.TO.QM1.QM2");
  EXPECT_EQ(std::string(sender.end.Area()->remoteQMGRname), "QM1");
}

TEST_F(SecurityExchange, ServerConnectionRunsAsItsProvedPartnerOnly) {
  node().AddUser("clerk");
  SecuredEnd client("APP.SVRCONN", MQCHT_CLNTCONN, Sec_Exit);
  SecuredEnd server("APP.SVRCONN", MQCHT_SVRCONN, Sec_Exit, "QM2");
  // The field is 12 bytes padded with blanks and has no terminator, so it is copied and compared
  // by length.
  std::memcpy(server.end.cd().MCAUserIdentifier, "mqm         ", 12);
  ASSERT_EQ(client.Start(), MQXCC_OK);
  ASSERT_EQ(server.Start(), MQXCC_OK);

  // A partner without a security exit: its end of the exchange is empty.
  std::vector<uint8_t> nothing;
  // The refusal must leave the channel's user alone. The same exit is then used for a full
  // exchange, which has to work after this failure.
  EXPECT_EQ(server.end.Call(server.exit, MQXR_SEC_MSG, nothing), MQXCC_CLOSE_CHANNEL);
  EXPECT_EQ(std::string(server.end.cd().MCAUserIdentifier, 12), "mqm         ") << "never blanked";

  SignAs(client.end, "clerk");
  const ExchangeRun run = RunExchange(server.end, server.exit, client.end, client.exit);
  EXPECT_EQ(run.initiator, MQXCC_OK);
  EXPECT_EQ(run.responder, MQXCC_OK);
  EXPECT_EQ(std::string(server.end.cd().MCAUserIdentifier, 12), "clerk       ");
  // MQXR_TERM puts back the user that the channel had before the partner's name replaced it.
  EXPECT_EQ(server.end.Call(server.exit, MQXR_TERM), MQXCC_OK);
  EXPECT_EQ(std::string(server.end.cd().MCAUserIdentifier, 12), "mqm         ") << "restored at the end";
}

class ListedPartners : public InProcessExits {
 protected:
  std::vector<std::string> Configuration() const override { return {"PELORINE_CHANNEL_PARTNERS=bob, carol"}; }
};

TEST_F(ListedPartners, OnlyAListedUserBecomesThePartner) {
  for (const char* id : {"bob", "carol", "mallory"}) node().AddUser(id);
  struct Case {
    const char* signer;
    MQLONG response;
  } const cases[] = {{"bob", MQXCC_OK}, {"carol", MQXCC_OK}, {"mallory", kNotSignedByUser}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    SecuredChannel channel("TO.QM2", Sec_Exit);
    SecuredEnd& a = channel.sender;
    SecuredEnd& b = channel.receiver;
    SignAs(a.end, c.signer);
    // The list applies to both ends, and adminA is not on it, so `b` also needs a listed name for
    // `a` to accept it.
    SignAs(b.end, "bob");
    const ExchangeRun run = RunExchange(a.end, a.exit, b.end, b.exit);
    EXPECT_EQ(run.responder, c.response);
    // A refused signer leaves neither a partner nor a pending name behind.
    EXPECT_EQ(PartnerOf(b.end), c.response == MQXCC_OK ? c.signer : "");
    EXPECT_EQ(PendingOf(b.end), "");
  }
  EXPECT_THAT(Log("TO.QM2"), HasSubstr("Partner <mallory> is not listed in PELORINE_CHANNEL_PARTNERS\n"));
}

// A partner that writes its own security messages: it signs as "mallory"
// and envelopes for the real end's identity, adminA, as the sending end of
// TO.QM2 binds them.
class ScriptedPartner : public InProcessExits {
 protected:
  void SetUp() override {
    InProcessExits::SetUp();
    // A skip in the base SetUp only returns from that function, so without this line the setup
    // would go on without its fixture.
    if (IsSkipped()) return;
    node().AddUser("mallory");
  }
  // Despite the name, the letters may also envelope the record. They are applied in order: "AE"
  // puts the envelope outermost, "EA" the signature.
  static std::vector<uint8_t> Signed(const std::vector<uint8_t>& record, const std::string& letters = "A") {
    return ProtectAs(record, letters, "mallory", "adminA");
  }
  // Binds as the sending end, since the scripted partner plays the sender against a real receiver.
  // Message 1 has no random number to return, so `random` may be left empty.
  static std::vector<uint8_t> Bound(int number, const std::vector<uint8_t>& random = {}) {
    return Binding("TO.QM2", MQCHT_SENDER, number, random);
  }
};

enum class Script {
  kShortRecord,
  kLongRecord,
  kMessage1NumberedThree,
  kWrongRandomInMessage3,
  kMessage3SignedTwice,
  kReplayedMessage2,
};

struct ScriptCase {
  const char* name;
  Script script;
  int status;
};

// Each script departs from a valid exchange in one point, so the expected status shows which check
// caught it. A fresh real end for each case keeps the sequence from carrying over.
TEST_F(ScriptedPartner, EveryBreachClosesTheChannelWithNoPartner) {
  const ScriptCase cases[] = {
      {"message 1 of 39 bytes", Script::kShortRecord, kSecurityMessageSequenceInvalid},
      {"message 1 of 41 bytes", Script::kLongRecord, kSecurityMessageSequenceInvalid},
      {"message 1 numbered 3", Script::kMessage1NumberedThree, kSecurityExitSequenceError},
      {"message 3 returning another random number", Script::kWrongRandomInMessage3, kSecurityRandomMismatch},
      {"message 3 signed twice, not enveloped", Script::kMessage3SignedTwice, kExitDataOutOfSync},
      {"message 2 again instead of message 4", Script::kReplayedMessage2, kSecurityExitSequenceError},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    SecuredEnd real("TO.QM2", MQCHT_RECEIVER, Sec_Exit, "QM2");
    ASSERT_EQ(real.Start(), MQXCC_OK);
    MQLONG response = MQXCC_OK;
    std::vector<uint8_t> data;
    switch (c.script) {
      case Script::kShortRecord:
      case Script::kLongRecord:
        // The two lengths lie one byte either side of 40, and number and binding are right, so the
        // length alone is refused.
        data = Signed(SecurityRecord(1, {}, Bound(1), c.script == Script::kShortRecord ? 39 : 41));
        response = real.end.Call(real.exit, MQXR_SEC_MSG, data);
        break;
      case Script::kMessage1NumberedThree:
        data = Signed(SecurityRecord(3));
        response = real.end.Call(real.exit, MQXR_SEC_MSG, data);
        break;
      case Script::kWrongRandomInMessage3:
      case Script::kMessage3SignedTwice: {
        // A valid message 1 has to come first, so that message 3 arrives when it is due and fails
        // for its content. The answer, message 2, replaces `data`.
        data = Signed(SecurityRecord(1, {}, Bound(1)));
        ASSERT_EQ(real.end.Call(real.exit, MQXR_SEC_MSG, data), MQXCC_SEND_SEC_MSG);
        EXPECT_EQ(PendingOf(real.end), "mallory");
        EXPECT_EQ(PartnerOf(real.end), "") << "not before the random number comes back";
        std::vector<uint8_t> random1 = Random1Of(OpenAll(data));
        // One changed bit is enough: the value is bound into message 3 and no longer matches what
        // the real end sent.
        if (c.script == Script::kWrongRandomInMessage3) random1[5] ^= 0x01;
        const std::vector<uint8_t> third = SecurityRecord(3, Bound(3, random1), std::vector<uint8_t>(16, 7));
        // Each script has one fault only: the wrong random number goes out under the correct
        // letters AE, and the correct one under AA, which lacks the envelope.
        data = Signed(third, c.script == Script::kWrongRandomInMessage3 ? "AE" : "AA");
        response = real.end.Call(real.exit, MQXR_SEC_MSG, data);
        break;
      }
      case Script::kReplayedMessage2: {
        // The real end starts this time. Its message 1 is left in `data` and overwritten, because
        // the script needs nothing from it.
        ASSERT_EQ(real.end.Call(real.exit, MQXR_INIT_SEC, data), MQXCC_SEND_SEC_MSG);
        const std::vector<uint8_t> random1(16, 9);
        const std::vector<uint8_t> second = Signed(SecurityRecord(2, random1, Bound(2, random1)), "EA");
        // Sent from a copy, because the call replaces `data` with message 3 and the same bytes are
        // needed again below.
        data = second;
        ASSERT_EQ(real.end.Call(real.exit, MQXR_SEC_MSG, data), MQXCC_SEND_SEC_MSG);
        EXPECT_EQ(OuterTrailerType(data), kTypeSigned) << "answered in the partner's order, EA";
        data = second;
        response = real.end.Call(real.exit, MQXR_SEC_MSG, data);
        break;
      }
    }
    EXPECT_EQ(response, c.status);
    EXPECT_EQ(PartnerOf(real.end), "");
    // Must hold even for the scripts in which mallory was already pending when the breach came.
    EXPECT_EQ(PendingOf(real.end), "");
  }
}

// Plays a complete exchange by hand as the responder, with messages 2 and 4 signed outermost. The
// real end must answer in that order, and accept mallory only after message 4.
TEST_F(ScriptedPartner, PartnerSigningOutermostIsAnsweredSoAndProvedByItsEcho) {
  SecuredEnd real("TO.QM2", MQCHT_RECEIVER, Sec_Exit, "QM2");
  ASSERT_EQ(real.Start(), MQXCC_OK);
  std::vector<uint8_t> data;
  ASSERT_EQ(real.end.Call(real.exit, MQXR_INIT_SEC, data), MQXCC_SEND_SEC_MSG);
  const std::vector<uint8_t> random1(16, 9);
  data = Signed(SecurityRecord(2, random1, Bound(2, random1)), "EA");
  ASSERT_EQ(real.end.Call(real.exit, MQXR_SEC_MSG, data), MQXCC_SEND_SEC_MSG);
  EXPECT_EQ(OuterTrailerType(data), kTypeSigned);
  // A good signature on message 2 is not enough, since the random number that the real end sends
  // in message 3 has not come back yet.
  EXPECT_EQ(PartnerOf(real.end), "");
  const std::vector<uint8_t> third = OpenAll(data);
  // The binding uses the receiving type and number 3, those of the end and message that return it,
  // so the same random number looks different in each message.
  EXPECT_EQ(Random1Of(third), Binding("TO.QM2", MQCHT_RECEIVER, 3, random1)) << "returned bound";
  // Message 4 carries the first value back as it came and returns the second one bound to number
  // 4. That return is what proves mallory.
  data = Signed(SecurityRecord(4, Random1Of(third), Bound(4, Random2Of(third))), "EA");
  EXPECT_EQ(real.end.Call(real.exit, MQXR_SEC_MSG, data), MQXCC_OK);
  EXPECT_EQ(PartnerOf(real.end), "mallory");
  EXPECT_EQ(PendingOf(real.end), "");
}

}  // namespace
}  // namespace guard::testing
