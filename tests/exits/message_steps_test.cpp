// The message exit at both ends of a channel, with the partner identities
// that the security exchange establishes: each combination of letters, and
// what happens to a message that cannot be protected or fails its check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "exits/message_exit.h"
#include "protect/trailer.h"
#include "tests/exits/in_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

constexpr MQLONG kConfirmations = 0x6300;
// Delivery must keep both report values. A rerouted message loses kConfirmations and keeps this
// one, so 0x01006300 has to come back as 0x01000000.
constexpr MQLONG kException = 0x01000000;
const std::string kBody = "order 44: 9 crates of quinces";

// A rerouted message still gets MQXCC_OK from the receiving exit and shows the failure in its
// header. A suppressed one fails in Send and is not handed to Receive.
enum class Outcome { kDelivered, kRerouted, kSuppressed };

// A sending and a receiving message exit, each started on its own channel
// end, with the partners the security exchange would have set.
class MessagePair {
 public:
  // The parameter block version has to be set before MQXR_INIT, so that the exit sees the same
  // version from its first call. The calls are checked with EXPECT because a fatal gtest assertion
  // cannot be used in a constructor.
  MessagePair(const std::string& senderData, const std::string& receiverData, MQLONG parmsVersion = 6)
      : sender_("TO.QM2", MQCHT_SENDER), receiver_("TO.QM2", MQCHT_RECEIVER, "QM2") {
    send_ = &sender_.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, senderData);
    check_ = &receiver_.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, receiverData);
    for (ChannelEnd::Exit* exit : {send_, check_}) {
      exit->cxp.Version = parmsVersion;
      if (parmsVersion < 3) exit->cxp.HeaderLength = 0;  // not there to be read
    }
    receiver_.cd().PutAuthority = MQPA_CONTEXT;
    EXPECT_EQ(sender_.Call(*send_, MQXR_INIT), MQXCC_OK);
    EXPECT_EQ(receiver_.Call(*check_, MQXR_INIT), MQXCC_OK);
  }
  // Sets whom each end takes for the other: `ofSender` goes into the sending end's area, as the
  // user to envelope for, and `ofReceiver` into the receiving end's, as the expected signer.
  // std::string::copy adds no terminator, so this relies on the area being zero beforehand; an
  // empty name writes nothing.
  void Partners(const std::string& ofSender, const std::string& ofReceiver) {
    ofSender.copy(sender_.Area()->remoteUserID, 47);
    ofReceiver.copy(receiver_.Area()->remoteUserID, 47);
  }
  void SenderSignsAs(const std::string& id) {
    // Cleared first because copy writes no terminator: "bob" over "adminA" would otherwise read
    // "bobinA". Copying at most 47 of the 48 bytes keeps the last one zero.
    std::memset(sender_.Area()->localUserID, 0, 48);
    id.copy(sender_.Area()->localUserID, 47);
  }
  MQLONG Send(std::vector<uint8_t>& data) { return sender_.Call(*send_, MQXR_MSG, data); }
  MQLONG Receive(std::vector<uint8_t>& data) { return receiver_.Call(*check_, MQXR_MSG, data); }
  const MQCXP& sent() const { return send_->cxp; }
  const MQCXP& received() const { return check_->cxp; }

 private:
  ChannelEnd sender_;
  ChannelEnd receiver_;
  ChannelEnd::Exit* send_;
  ChannelEnd::Exit* check_;
};

// The members with defaults come last so that a row names them only when it departs from the
// normal case, in which the sender envelopes for bob and the receiver expects adminA's signature.
struct LetterCase {
  const char* name;
  const char* sender;
  const char* receiver;
  Outcome outcome;
  const char* logged;  // the status text of a failure
  const char* senderPartner = "bob";
  const char* receiverPartner = "adminA";
  bool tamper = false;
  MQLONG parmsVersion = 6;
  std::string body = kBody;
};

class MessageSteps : public InProcessExits {};

TEST_F(MessageSteps, LettersAtBothEndsDecideWhatArrives) {
  node().AddUser("bob");
  // The letters must agree in order as well as in kind: AE against EA is refused with the same
  // status as A against E. Case does not matter. In the row signed by another, the message carries
  // adminA's valid signature while the receiver expects bob.
  const LetterCase cases[] = {
      {"blank/blank", "", "", Outcome::kDelivered, nullptr},
      {"A/A", "A", "A", Outcome::kDelivered, nullptr},
      {"H/H", "H", "H", Outcome::kDelivered, nullptr},
      {"E/E", "E", "E", Outcome::kDelivered, nullptr},
      {"AE/AE", "AE", "AE", Outcome::kDelivered, nullptr},
      {"EA/EA in lower case", "ea", "ea", Outcome::kDelivered, nullptr},
      {"AE/EA", "AE", "EA", Outcome::kRerouted, "Exitdata parameters are out of sync"},
      {"A/E", "A", "E", Outcome::kRerouted, "Exitdata parameters are out of sync"},
      {"E without a partner", "E", "E", Outcome::kSuppressed, "MakeSecure failed, SCYEXIT not defined", ""},
      {"signed by another than the partner", "A", "A", Outcome::kRerouted,
       "Message not signed by the given user ID", "bob", "bob"},
      {"modified on the way", "A", "A", Outcome::kRerouted, "Message was modified", "bob", "adminA", true},
      {"parameter block of version 2", "AE", "AE", Outcome::kDelivered, nullptr, "bob", "adminA", false, 2},
      {"header only", "AE", "AE", Outcome::kDelivered, nullptr, "bob", "adminA", false, 6, ""},
  };
  for (const LetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePair pair(c.sender, c.receiver, c.parmsVersion);
    pair.Partners(c.senderPartner, c.receiverPartner);
    const MQLONG report = kException | kConfirmations;
    // The original is kept because Send rewrites its argument in place, and a suppressed message
    // must compare equal to it.
    const std::vector<uint8_t> put = TransmissionMessage(c.body, MQFMT_STRING, report);
    std::vector<uint8_t> data = put;
    const MQLONG sent = pair.Send(data);
    if (c.outcome == Outcome::kSuppressed) {
      // Kept on this side: the agent gets its own buffer back, unprotected and unsent.
      EXPECT_EQ(sent, MQXCC_SUPPRESS_FUNCTION);
      EXPECT_EQ(pair.sent().ExitResponse2, MQXR2_USE_AGENT_BUFFER);
      EXPECT_EQ(data, put);
      EXPECT_THAT(Log("TO.QM2"), HasSubstr(c.logged));
      continue;
    }
    ASSERT_EQ(sent, MQXCC_OK);
    // This holds for the blank letters too: the format is blanked although the body stays
    // readable. A message with only a header has no body to check.
    if (!c.body.empty()) {
      EXPECT_EQ(Field(HeaderOf(data).MsgDesc.Format, 8), "") << "sent with a blank format";
      // Both sides are truth values: the text must be hidden exactly when the letters contain E.
      // For "A" it is found and there is no E, so false equals false; for "AE" both are true.
      EXPECT_EQ(BodyOf(data).find(kBody) == std::string::npos, std::strchr(c.sender, 'E') != nullptr ||
                                                                   std::strchr(c.sender, 'e') != nullptr);
    }
    // Flips one bit in the fourth byte after the transmission header, so the header itself stays
    // intact and the signature check is what fails.
    if (c.tamper) data[sizeof(MQXQH) + 3] ^= 0x01;
    // Taken after the tampering, so that the rerouted body is compared with what the receiving
    // exit was really given.
    const std::vector<uint8_t> arrived = data;
    // A failed check also answers MQXCC_OK here: the message is redirected and the channel carries
    // on.
    ASSERT_EQ(pair.Receive(data), MQXCC_OK);
    const MQXQH header = HeaderOf(data);
    if (c.outcome == Outcome::kRerouted) {
      EXPECT_EQ(pair.received().ExitResponse2, MQXR2_USE_AGENT_BUFFER);
      EXPECT_EQ(Field(header.RemoteQName, 48), exits::kProblemQueue);
      EXPECT_EQ(header.MsgDesc.Report, kException);
      EXPECT_EQ(BodyOf(data), BodyOf(arrived)) << "as it arrived, still protected";
      EXPECT_THAT(Log("TO.QM2"), HasSubstr(std::string("Error from CheckSecure(): ") + c.logged));
      continue;
    }
    EXPECT_EQ(BodyOf(data), c.body);
    EXPECT_EQ(Field(header.RemoteQName, 48), "TARGET");
    EXPECT_EQ(Field(header.MsgDesc.Format, 8), "MQSTR");
    EXPECT_EQ(header.MsgDesc.Report, report);
    // The user who put the message is kept, although adminA signed it. Under ChannelSecurity
    // below, the partner takes this place.
    EXPECT_EQ(Field(header.MsgDesc.UserIdentifier, 12), "appuser");
    if (c.body.empty()) {
      // With nothing to protect, the sending exit leaves the message in the agent's buffer.
      EXPECT_EQ(pair.sent().ExitResponse2, MQXR2_USE_AGENT_BUFFER);
    }
  }
}

// A process that signs with HMAC where no letter says otherwise.
class MessageStepsUnderHmac : public InProcessExits {
 protected:
  std::vector<std::string> Configuration() const override { return {"PELORINE_SIGNING_ALGORITHM=HMACSHA1"}; }
};

// The letter A is an RSA signature at both ends whatever the signing
// setting: the sending end signs with RSA-SHA1, and the receiving end takes it.
TEST_F(MessageStepsUnderHmac, LetterASignsWithRsa) {
  node().AddUser("bob");
  MessagePair pair("A", "A");
  pair.Partners("bob", "adminA");
  std::vector<uint8_t> data = TransmissionMessage(kBody);
  ASSERT_EQ(pair.Send(data), MQXCC_OK);
  // Counted from the end because the trailer comes last, whatever the length of the body: offset
  // 190 of 208 bytes lies 18 before the end.
  constexpr size_t kSigningAlgorithmFromEnd = 208 - 190;  // msgSigningAlgorithm in the trailer's wire form
  // Without this check a shorter message would make the unsigned subtraction below wrap to a huge
  // index.
  ASSERT_GT(data.size(), kSigningAlgorithmFromEnd);
  EXPECT_EQ(data[data.size() - kSigningAlgorithmFromEnd], kSignRsaSha1);
  ASSERT_EQ(pair.Receive(data), MQXCC_OK);
  EXPECT_EQ(pair.received().ExitResponse2, MQXR2_USE_EXIT_BUFFER);
  EXPECT_EQ(BodyOf(data), kBody);
}

// Sends four messages through one pair and counts key generations in the log: one generation
// leaves 4 - 1 = 3 reuses, four leave none. The receiving end has "ED" in both cases, so the K and
// T parts need not be repeated there.
TEST_F(MessageSteps, MessageKeyIsReusedWithinItsLimits) {
  node().AddUser("bob");
  struct Case {
    const char* letters;
    size_t generated;
  } const cases[] = {{"EK10T3600D", 1}, {"ED", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    // The log grows across the cases, so its length is noted here and only the text added after it
    // is counted.
    const std::string before = Log("TO.QM2");
    MessagePair pair(c.letters, "ED");
    pair.Partners("bob", "adminA");
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> data = TransmissionMessage(kBody + std::to_string(i));
      ASSERT_EQ(pair.Send(data), MQXCC_OK);
      ASSERT_EQ(pair.Receive(data), MQXCC_OK);
      EXPECT_EQ(BodyOf(data), kBody + std::to_string(i));
    }
    const std::string log = Log("TO.QM2").substr(before.size());
    EXPECT_EQ(Count(log, "Symmetric key being (re)generated.\n"), c.generated);
    EXPECT_EQ(Count(log, "Reusing symmetric key\n"), 4 - c.generated);
  }
}

class ChannelSecurity : public ChannelSecurityExits {};

// The name must fit the 12 bytes of UserIdentifier. "PARTNER.12CH" fills them exactly;
// "PARTNER.13CHR" is one too long and closes the channel instead of being cut.
TEST_F(ChannelSecurity, PartnerBecomesTheUserOfEachMessageItSigned) {
  node().AddUser("PARTNER.12CH");
  node().AddUser("PARTNER.13CHR");
  struct Case {
    const char* partner;
    MQLONG response;
    const char* logged;
  } const cases[] = {
      {"PARTNER.12CH", MQXCC_OK, nullptr},
      {"PARTNER.13CHR", MQXCC_CLOSE_CHANNEL,
       "Error from CheckSecure(): Lumivar Secure User Id too long for Message Descriptor User Identifier\n"},
      {"", MQXCC_CLOSE_CHANNEL, "PELORINE_CHANNEL_SECURITY=PELORINE_SENDER set with no Security Exit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partner);
    MessagePair pair("A", "A");
    pair.Partners("", c.partner);
    // With no partner set, the message is still properly signed, as adminA, so that the missing
    // partner is the reason for the refusal.
    pair.SenderSignsAs(*c.partner != '\0' ? c.partner : "adminA");
    std::vector<uint8_t> data = TransmissionMessage(kBody);
    ASSERT_EQ(pair.Send(data), MQXCC_OK);
    // Unlike in the plain fixture, a failure here is the response itself and nothing is rerouted.
    EXPECT_EQ(pair.Receive(data), c.response);
    if (c.logged != nullptr) {
      EXPECT_THAT(Log("TO.QM2"), HasSubstr(c.logged));
    }
    if (c.response == MQXCC_OK) {
      EXPECT_EQ(Field(HeaderOf(data).MsgDesc.UserIdentifier, 12), c.partner);
      EXPECT_EQ(BodyOf(data), kBody);
    }
  }
}

}  // namespace
}  // namespace guard::testing
