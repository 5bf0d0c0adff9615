#include "exits/message_exit.h"

#include <cstring>

#include "core/log.h"
#include "core/status.h"
#include "exits/exit_fields.h"
#include "exits/node_protection.h"
#include "exits/protection_steps.h"
#include "protect/analyze.h"
#include "protect/trailer.h"

namespace guard::exits {
namespace {

// Confirm-on-arrival and confirm-on-delivery, with or without data: a
// rerouted message must not confirm anything to its sender.
constexpr MQLONG kConfirmationReports = 0x6300;
constexpr char kBlankFormat[kFormatSize + 1] = "        ";

// The transmission header's length: from version 3 of the parameter block
// the agent says it; before that it is the header's own size.
size_t HeaderLengthOf(const MQCXP& cxp) {
  if (cxp.Version > 2) return cxp.HeaderLength < 0 ? 0 : static_cast<size_t>(cxp.HeaderLength);
  return kXqhSize;
}

void Reroute(MQCXP& cxp, uint8_t* agentBuffer) {
  ChangeDestQueue(kProblemQueue, agentBuffer);
  cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
}

void Protect(MQCXP& cxp, const MQCD& cd, PMQLONG pDataLength, PMQLONG pAgentBufferLength, uint8_t* agentBuffer,
             size_t header, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, bool debug) {
  if (debug) LogMsg("msgexit - entering Sender/Server Code\n");
  const int rc = MakeSecure(cxp, pDataLength, pAgentBufferLength, agentBuffer, agentBuffer + header,
                            pExitBufferLength, pExitBufferAddr,
                            reinterpret_cast<const char*>(agentBuffer + kFormatOffset), cd);
  if (rc != kOk) {
    // Never sent in the clear: the agent keeps the message on this queue
    // manager (its dead-letter queue, or the transmission queue when the
    // channel stops for want of one).
    LogFormat("Error from MakeSecure(): %s\n", Z4ErrorMsg(rc));
    LogMsg("Message suppressed; it stays on the sending queue manager\n");
    cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
    cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
    return;
  }
  // Sent with a blank format, so that no conversion on the way touches the
  // protected bytes; the trailer carries the real one.
  auto* sent = static_cast<uint8_t*>(*pExitBufferAddr);
  std::memcpy(sent + kFormatOffset, kBlankFormat, kFormatSize);
}

// The partner identity as the message's user identifier, under the
// channel-security setting.
void SetMessageUser(MQCXP& cxp, const PLRDAT& area, uint8_t* delivered) {
  const size_t length = strnlen(area.remoteUserID, sizeof area.remoteUserID);
  if (length == 0) {
    LogMsg("PELORINE_CHANNEL_SECURITY=PELORINE_SENDER set with no Security Exit\n");
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
  } else if (length > kUserIdentifierSize) {
    LogFormat("Error from CheckSecure(): %s\n", Z4ErrorMsg(kIdTooLongForMessageUser));
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
  } else {
    std::memset(delivered + kUserIdentifierOffset, ' ', kUserIdentifierSize);
    std::memcpy(delivered + kUserIdentifierOffset, area.remoteUserID, length);
  }
}

// What this end's letters checked may not end in a trailer of the exits:
// the sender applied more steps than this end takes off, and the body would
// be delivered with protection no one checked.
int NothingLeftUnchecked(const uint8_t* delivered, size_t header, MQLONG dataLength) {
  const long body = static_cast<long>(dataLength) - static_cast<long>(header);
  TRAILER tr = EmptyTrailer();
  if (body <= 0 || GetTrailer(kAnchorNode, delivered + header, body, &tr) != kOk) return kOk;
  LogFormat("CheckSecure: a trailer of type %x is left behind the steps of this end's letters: the sending end "
            "protects with more steps\n",
            static_cast<unsigned>(tr.type));
  return kExitDataOutOfSync;
}

void Check(MQCXP& cxp, const MQCD& cd, const PLRDAT& area, PMQLONG pDataLength, PMQLONG pAgentBufferLength,
           uint8_t* agentBuffer, size_t header, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, bool debug) {
  if (debug) LogMsg("msgexit - entering Receiver/Requestor Code\n");
  char format[kFormatSize];
  std::memcpy(format, agentBuffer + kFormatOffset, kFormatSize);
  const MQLONG arrived = *pDataLength;
  int rc = CheckSecure(cxp, pDataLength, pAgentBufferLength, agentBuffer, agentBuffer + header, pExitBufferLength,
                       pExitBufferAddr, format, cd, nullptr);
  if (rc == kOk) {
    rc = NothingLeftUnchecked(static_cast<const uint8_t*>(*pExitBufferAddr), header, *pDataLength);
    if (rc != kOk) *pDataLength = arrived;
  }
  if (rc != kOk) {
    // Kept as it arrived, still protected, on this side's problem queue.
    LogFormat("Error from CheckSecure(): %s\n", Z4ErrorMsg(rc));
    LogFormat("Message reroute to %s\n", kProblemQueue);
    Reroute(cxp, agentBuffer);
    return;
  }
  auto* delivered = static_cast<uint8_t*>(*pExitBufferAddr);
  std::memcpy(delivered + kFormatOffset, format, kFormatSize);
  if (area.ChannelSecurityFlag == 1) SetMessageUser(cxp, area, delivered);
}

}  // namespace

int ChangeDestQueue(const char* queueName, uint8_t* header) {
  MQLONG report = 0;  // an integer of the queue manager's own encoding, in place
  std::memcpy(&report, header + kReportOffset, sizeof report);
  report &= ~kConfirmationReports;
  std::memcpy(header + kReportOffset, &report, sizeof report);
  std::memset(header + kRemoteQNameOffset, 0, MQ_Q_NAME_LENGTH);
  std::memcpy(header + kRemoteQNameOffset, queueName, strnlen(queueName, MQ_Q_NAME_LENGTH));
  return kOk;
}

void ProcessMessage(MQCXP& cxp, MQCD& cd, PLRDAT& area, PMQLONG pDataLength, PMQLONG pAgentBufferLength,
                    PMQVOID pAgentBuffer, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr) {
  const bool debug = area.PLRExitDebug == 1;
  const size_t header = HeaderLengthOf(cxp);
  if (debug) {
    LogFormat("ExitBufAddr=%p; ExitBufLength=%d\n", *pExitBufferAddr, static_cast<int>(*pExitBufferLength));
    LogFormat("MQ header: %lu bytes\n", static_cast<unsigned long>(header));
  }
  if (*pDataLength <= static_cast<MQLONG>(header)) return;  // nothing behind the header
  if (header < kXqhSize || *pDataLength > *pAgentBufferLength) {
    // Not a message this exit can read: nothing may pass unchecked.
    LogFormat("Message of %ld bytes behind a header of %lu bytes not understood; closing channel\n",
              static_cast<long>(*pDataLength), static_cast<unsigned long>(header));
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
    return;
  }
  auto* agentBuffer = static_cast<uint8_t*>(pAgentBuffer);
  if (IsSendingChannel(cd.ChannelType)) {
    Protect(cxp, cd, pDataLength, pAgentBufferLength, agentBuffer, header, pExitBufferLength, pExitBufferAddr, debug);
  } else if (IsReceivingChannel(cd.ChannelType)) {
    Check(cxp, cd, area, pDataLength, pAgentBufferLength, agentBuffer, header, pExitBufferLength, pExitBufferAddr,
          debug);
  } else {
    LogFormat("Invalid channel type: %ld\n", static_cast<long>(cd.ChannelType));
  }
  if (debug) {
    LogFormat("Exiting PLR_Exit():Response=%d, Response2=%d, Feedback=%d\n", static_cast<int>(cxp.ExitResponse),
              static_cast<int>(cxp.ExitResponse2), static_cast<int>(cxp.Feedback));
  }
}

}  // namespace guard::exits
