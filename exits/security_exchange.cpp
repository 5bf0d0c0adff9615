#include "exits/security_exchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "exits/channel_identity.h"
#include "exits/exchange_binding.h"
#include "exits/exit_data.h"
#include "exits/exit_fields.h"
#include "exits/node_protection.h"
#include "exits/partner_identity.h"
#include "exits/protection_steps.h"
#include "exits/security_message.h"
#include "protect/keymaterial.h"

namespace guard::exits {
namespace {

constexpr int kEntryChannel = 1;
constexpr int kEntryCluster = 2;

// Exchange states: idle (or done), and the message each end waits for.
constexpr long kIdle = 0;
constexpr long kAwaitingMessage2 = 2;  // the initiator
constexpr long kAwaitingMessage3 = 3;  // the responder
constexpr long kAwaitingMessage4 = 4;  // the initiator

constexpr size_t kIdSize = sizeof PLRDAT::remoteUserID;

std::string_view IdOf(const char* field) { return std::string_view(field, strnlen(field, kIdSize)); }

void PutId(std::string_view id, char (&field)[kIdSize]) {
  std::memset(field, 0, kIdSize);
  std::memcpy(field, id.data(), std::min(id.size(), kIdSize - 1));
}

// No partner, proved or pending, and no challenge left over.
void ForgetPartner(PLRDAT& area) {
  std::memset(area.remoteUserID, 0, kIdSize);
  std::memset(area.pendingUserID, 0, kIdSize);
  SecureWipe(area.localRandomNumber, sizeof area.localRandomNumber);
}

// Ends the exchange with `rc` in ExitResponse (the agent closes the channel)
// and nothing to send.
void Fail(const ExitArgs& a, PLRDAT& area, int rc) {
  ForgetPartner(area);
  a.cxp->ExitResponse = rc;
  a.cxp->ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
}

// The letters of messages 2 to 4, in a copy of their own: "EA" for a partner
// that signs outermost, else "AE". The exit data itself keeps the letters of
// message 1 for the next exchange.
struct ExchangeLetters {
  explicit ExchangeLetters(long partnerVersion) {
    text.fill(' ');
    std::memcpy(text.data(), partnerVersion == kPartnerSignsOutside ? "EA" : "AE", 2);
  }
  std::array<char, kStepPositions> text;
};

// Protects `msg` into the exit buffer and makes it the data to send: with
// the exit data's letters for message 1, else with the exchange's letters
// for the partner being proved.
int SendRecord(const ExitArgs& a, PLRDAT& area, const PLRSECMSG& msg) {
  std::array<uint8_t, kSecMsgSize> wire{};
  WriteSecMsg(msg, wire);
  MQLONG length = static_cast<MQLONG>(wire.size());
  MQLONG agentLength = length;
  const ExchangeLetters letters(area.PartnerVersion);
  StepPlan plan;
  if (msg.SecMsgSeqNo != 1) plan = StepPlan{letters.text.data(), area.pendingUserID};
  const int rc = MakeSecure(*a.cxp, &length, &agentLength, wire.data(), wire.data(), a.exitBufferLength,
                            a.exitBufferAddr, nullptr, *a.cd, plan);
  SecureWipe(wire.data(), wire.size());
  if (rc == kOk) *a.dataLength = length;
  return rc;
}

// The identity rules of the entry on the signer of message 1 (phase 1, the
// responder) or 2 (phase 2, the initiator); the partner they give is held
// as pending, never yet as the channel's.
int IdentifyPartner(const MQCD& cd, PLRDAT& area, const char* signer, int phase) {
  int rc = kOk;
  if (signer[0] == '\0') {
    rc = kNotSignedByUser;
  } else if (area.entryPoint == kEntryChannel) {
    rc = ValidateRemoteChannelAuthID(area.localUserID, signer);
    if (rc == kOk) PutId(IdOf(signer), area.pendingUserID);
  } else if (area.entryPoint == kEntryCluster) {
    rc = phase == 1 ? ValidateClusterStartID(signer, cd.ChannelName, area.remoteQMGRname)
                    : ValidateClusterUserID(signer, cd.ChannelName, cd.QMgrName, area.remoteQMGRname);
    if (rc == kOk) {
      rc = GetClusterUserIDs(cd.QMgrName, area.remoteQMGRname, cd.ChannelName, area.localUserID,
                             area.pendingUserID);
    }
  } else {
    PutId(IdOf(signer), area.pendingUserID);
  }
  if (rc == kOk && !IsAcceptedPartner(IdOf(area.pendingUserID))) {
    LogFormat("Partner <%.48s> is not listed in %s\n", area.pendingUserID, kChannelPartnersSetting);
    rc = kNotSignedByUser;
  }
  // This end's own identity at the other end is this end's messages coming
  // back, unless the system's partner list names it.
  if (rc == kOk && IdOf(area.pendingUserID) == IdOf(area.localUserID) && !ListsPartner(IdOf(area.pendingUserID))) {
    LogFormat("Partner <%.48s> is this end's own identity, which %s does not list\n", area.pendingUserID,
              kChannelPartnersSetting);
    rc = kNotSignedByUser;
  }
  if (rc != kOk) LogFormat("Error(%s) - %d, P%d in Security Exit\n", Z4ErrorMsg(rc), rc, phase);
  return rc;
}

// Messages 3 and 4 must come from the partner that phase 1 or 2 found.
int SignedByPending(const PLRDAT& area, const char* signer, int phase) {
  if (std::strncmp(signer, area.pendingUserID, kIdSize) == 0) return kOk;
  LogFormat("Error(%s) - signed by <%.48s>, not <%.48s>, P%d in Security Exit\n", Z4ErrorMsg(kNotSignedByUser),
            signer, area.pendingUserID, phase);
  return kNotSignedByUser;
}

// What the partner signed must be bound to this channel and to the partner's
// side of it: message 1 by itself, message 2 under the random number it
// brings, messages 3 and 4 under the random number this end sent, which
// only the partner could read.
int PartnerBound(const MQCD& cd, int phase, const unsigned char* random, const unsigned char* value) {
  if (IsBoundByPartner(cd, phase, random, value)) return kOk;
  LogFormat("Error(%s) - P%d in Security Exit: the message is not bound to channel <%s> from its %s end\n",
            Z4ErrorMsg(kSecurityRandomMismatch), phase, ChannelNameOf(cd).c_str(),
            SideOf(cd.ChannelType) == ChannelSide::kSending ? "receiving" : "sending");
  return kSecurityRandomMismatch;
}

// This end's binding of message `number` under `random` into `out`.
int BindOwn(const MQCD& cd, int number, const unsigned char* random, unsigned char* out) {
  const int rc = BindMessage(cd, SideOf(cd.ChannelType), number, random, out);
  if (rc != kOk) LogFormat("Error(%s) - %d, P%d in Security Exit\n", Z4ErrorMsg(rc), rc, number);
  return rc;
}

int SetPartnerAsMcaUser(MQCD& cd, PLRDAT& area) {
  if (!RunsAsPartner(cd, area)) return kOk;
  const int rc = SetMCAUserIdentifier(cd, area, IdOf(area.remoteUserID));
  if (rc != kOk) LogFormat("Error(%s) - in Security Exit\n", Z4ErrorMsg(rc));
  return rc;
}

// The partner has returned our random number: it is the channel's partner.
int CommitPartner(const ExitArgs& a, PLRDAT& area) {
  std::memcpy(area.remoteUserID, area.pendingUserID, kIdSize);
  SecureWipe(area.localRandomNumber, sizeof area.localRandomNumber);
  LogFormat("Partner proved: %.48s\n", area.remoteUserID);
  return SetPartnerAsMcaUser(*a.cd, area);
}

// Phases 1 and 2: a random number of our own, for the partner to return,
// and the partner that the signer's identity rules give, pending.
int Challenge(const ExitArgs& a, PLRDAT& area, const char* signer, int phase, unsigned char* random) {
  area.SecMsgSeqNo = phase == 1 ? kAwaitingMessage3 : kAwaitingMessage4;
  if (int rc = GenerateDESKey(random, static_cast<int>(kRandomNumberSize)); rc != kOk) {
    LogFormat("Error(%s) - %d, P%d in Security Exit\n", Z4ErrorMsg(kRandomGenerationFailed), rc, phase);
    return kRandomGenerationFailed;
  }
  std::memcpy(area.localRandomNumber, random, kRandomNumberSize);
  return IdentifyPartner(*a.cd, area, signer, phase);
}

// Phases 3 and 4: the pending partner signed and returned our random number,
// bound to this channel and its side, so it is the channel's partner.
int Prove(const ExitArgs& a, PLRDAT& area, const char* signer, int phase, const unsigned char* returned) {
  if (int rc = SignedByPending(area, signer, phase); rc != kOk) return rc;
  if (int rc = PartnerBound(*a.cd, phase, area.localRandomNumber, returned); rc != kOk) return rc;
  return CommitPartner(a, area);
}

// What a phase does with the partner's message; `reply` is what goes back.
int RunPhase(const ExitArgs& a, PLRDAT& area, const char* signer, PLRSECMSG& reply) {
  const int phase = reply.SecMsgSeqNo;
  if (area.PLRExitDebug == 1) LogFormat("Processing Phase %d\n", phase);
  const MQCD& cd = *a.cd;
  int rc = kOk;
  // Message 2 brings the responder's random number in RandomNumber1 and its
  // binding in RandomNumber2; message 3 returns that number bound and brings
  // the initiator's in RandomNumber2, which message 4 returns bound.
  switch (phase) {
    case 1:
      if ((rc = PartnerBound(cd, 1, nullptr, reply.RandomNumber2)) != kOk) return rc;
      reply.SecMsgSeqNo = 2;
      if ((rc = Challenge(a, area, signer, phase, reply.RandomNumber1)) != kOk) return rc;
      return BindOwn(cd, 2, reply.RandomNumber1, reply.RandomNumber2);
    case 2:
      if ((rc = PartnerBound(cd, 2, reply.RandomNumber1, reply.RandomNumber2)) != kOk) return rc;
      reply.SecMsgSeqNo = 3;
      if ((rc = BindOwn(cd, 3, reply.RandomNumber1, reply.RandomNumber1)) != kOk) return rc;
      return Challenge(a, area, signer, phase, reply.RandomNumber2);
    case 3:
      reply.SecMsgSeqNo = 4;
      if ((rc = Prove(a, area, signer, phase, reply.RandomNumber1)) != kOk) return rc;
      return BindOwn(cd, 4, reply.RandomNumber2, reply.RandomNumber2);
    case 4:
      return Prove(a, area, signer, phase, reply.RandomNumber2);
    default:
      LogFormat("Error(%s) rval(%d) - in Security Exit\n", Z4ErrorMsg(kSecurityMessageSequenceInvalid), phase);
      return kSecurityMessageSequenceInvalid;
  }
}

// The ends that start a channel and send on it first: the partner
// answering there could be anyone until the exchange has proved it.
bool StartsChannel(MQLONG type) { return type == MQCHT_CLNTCONN || IsSendingChannel(type); }

// The partner has finished sending. Before the exchange has ended that is an
// incomplete exchange. An end that starts the channel, and a server
// connection that runs as its partner, need a partner proved in this
// channel instance: a partner that answers "done" instead of message 1 (or
// runs no security exit) has proved nothing, and nothing may move.
void EmptyMessage(const ExitArgs& a, PLRDAT& area) {
  const long state = area.SecMsgSeqNo;
  if (state == kAwaitingMessage2 || state == kAwaitingMessage3 || state == kAwaitingMessage4) {
    LogFormat("Error(%s) - in Security Exit\n", Z4ErrorMsg(kSecurityExchangeIncomplete));
    Fail(a, area, MQXCC_CLOSE_CHANNEL);
    return;
  }
  if (!StartsChannel(a.cd->ChannelType) && !RunsAsPartner(*a.cd, area)) return;
  if (area.remoteUserID[0] == '\0') {
    LogFormat("Error(%s) - no partner proved; in Security Exit\n", Z4ErrorMsg(kSecurityExchangeIncomplete));
    Fail(a, area, MQXCC_CLOSE_CHANNEL);
    return;
  }
  if (SetPartnerAsMcaUser(*a.cd, area) != kOk) Fail(a, area, MQXCC_CLOSE_CHANNEL);
}

// The state a message must find: message 1 comes to an idle responder.
long ExpectedSequence(long state) { return state == kIdle ? 1 : state; }

}  // namespace

void StartExchange(const ExitArgs& a, PLRDAT& area) {
  if (area.PLRExitDebug == 1) {
    LogMsg("Entering Security Exit ->MQXR_INIT_SEC\n");
    LogFormat("Exit Data: %.*s\n", static_cast<int>(kStepPositions), a.cxp->ExitData);
  }
  ForgetPartner(area);
  area.PartnerVersion = 0;
  area.SecMsgSeqNo = kAwaitingMessage2;
  PLRSECMSG first{};
  first.Version = kSecMsgVersion;
  first.SecMsgSeqNo = 1;
  int rc = BindOwn(*a.cd, 1, nullptr, first.RandomNumber2);
  if (rc == kOk) rc = SendRecord(a, area, first);
  if (rc != kOk) {
    LogFormat("Error(%s) from MakeSecure\n", Z4ErrorMsg(rc));
    Fail(a, area, rc);
    return;
  }
  if (area.PLRExitDebug == 1) LogMsg("Leaving Security Exit ->MQXR_SEC_INIT\n");
  a.cxp->ExitResponse = MQXCC_SEND_SEC_MSG;
}

void ReceiveSecurityMessage(const ExitArgs& a, PLRDAT& area) {
  MQCXP& cxp = *a.cxp;
  if (*a.dataLength == 0) {
    EmptyMessage(a, area);
    return;
  }
  const bool debug = area.PLRExitDebug == 1;
  if (debug) LogMsg("Entering Security Exit ->MQXR_SEC_MSG\n");
  const long state = area.SecMsgSeqNo;
  // Messages 2 to 4 are checked in the order the partner chose; message 1
  // with this exit's own letters.
  long version = 0;
  if (int rc = PartnerVersionOf(Bytes(static_cast<const uint8_t*>(a.agentBuffer), static_cast<size_t>(*a.dataLength)),
                                version);
      rc != kOk) {
    LogFormat("Sec_Exit  bad rc from GetTrailer %s\n", Z4ErrorMsg(rc));
    Fail(a, area, MQXCC_CLOSE_CHANNEL);
    return;
  }
  if (state != kIdle) area.PartnerVersion = version;
  const ExchangeLetters letters(area.PartnerVersion);
  StepPlan plan;
  if (state != kIdle) plan.letters = letters.text.data();
  char signer[kIdSize] = {};
  if (int rc = CheckSecure(cxp, a.dataLength, a.agentBufferLength, a.agentBuffer, a.agentBuffer, a.exitBufferLength,
                           a.exitBufferAddr, nullptr, *a.cd, signer, plan);
      rc != kOk) {
    Fail(a, area, rc);
    return;
  }
  PLRSECMSG msg{};
  const auto* plain = static_cast<const uint8_t*>(*a.exitBufferAddr);
  const Bytes record = plain != nullptr ? Bytes(plain, static_cast<size_t>(*a.dataLength)) : Bytes();
  if (int rc = ReadSecMsg(record, msg); rc != kOk) {
    LogFormat("Error(%s) rval(%d) - in Security Exit: %ld bytes\n", Z4ErrorMsg(rc), rc,
              static_cast<long>(*a.dataLength));
    Fail(a, area, rc);
    return;
  }
  if (state == kIdle && msg.SecMsgSeqNo == 1 && area.remoteUserID[0] != '\0') {
    // A partner once proved stays: a message 1 again is a replay to ignore.
    LogFormat("Security message 1 ignored: partner <%.48s> already proved\n", area.remoteUserID);
    cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
    *a.dataLength = 0;
    return;
  }
  if (msg.SecMsgSeqNo != ExpectedSequence(state)) {
    LogFormat("Error(%s) in Security Exit\n", Z4ErrorMsg(kSecurityExitSequenceError));
    Fail(a, area, kSecurityExitSequenceError);
    return;
  }
  if (state == kIdle) {
    std::memset(area.pendingUserID, 0, kIdSize);
    area.PartnerVersion = 0;  // answered "AE" unless the partner shows otherwise
  }
  msg.Version = kSecMsgVersion;
  if (int rc = RunPhase(a, area, signer, msg); rc != kOk) {
    Fail(a, area, rc);
    return;
  }
  if (msg.SecMsgSeqNo == 4 && state == kAwaitingMessage4) {
    // Message 4 proved the responder: the exchange is complete, nothing to send.
    area.SecMsgSeqNo = kIdle;
    std::memset(area.pendingUserID, 0, kIdSize);
    cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
    *a.dataLength = 0;
    return;
  }
  if (msg.SecMsgSeqNo == 4) area.SecMsgSeqNo = kIdle;
  const int rc = SendRecord(a, area, msg);
  SecureWipe(&msg, sizeof msg);
  if (area.SecMsgSeqNo == kIdle) std::memset(area.pendingUserID, 0, kIdSize);
  if (rc != kOk) {
    LogFormat("Error(%s) from MakeSecure\n", Z4ErrorMsg(rc));
    Fail(a, area, rc);
    return;
  }
  cxp.ExitResponse = area.SecMsgSeqNo == kIdle ? MQXCC_SEND_AND_REQUEST_SEC_MSG : MQXCC_SEND_SEC_MSG;
  if (debug) LogFormat("Sec_Exit response = %ld.\n", static_cast<long>(cxp.ExitResponse));
  LogFormat("Remote UserID=(%.48s)\n", area.remoteUserID);
}

}  // namespace guard::exits
