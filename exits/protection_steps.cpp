#include "exits/protection_steps.h"

#include <algorithm>
#include <cstring>

#include "area/data_area.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "exits/exit_data.h"
#include "exits/exit_trace.h"
#include "exits/node_protection.h"
#include "exits/step_buffers.h"
#include "protect/analyze.h"
#include "protect/sign.h"
#include "protect/trailer.h"
#include "protect/trailer_build.h"

namespace guard::exits {
namespace {

// Room a protecting step gets beyond its input.
constexpr size_t kStepRoom = 480;
constexpr long kDecryptedByHardware = 1100000;

// What both directions start from: the channel's area and where the message
// lies in the agent buffer.
struct StepCall {
  PPLRDAT area = nullptr;
  const uint8_t* agentBuffer = nullptr;
  size_t header = 0;
  size_t total = 0;
  bool debug() const { return area->PLRExitDebug == 1; }
  // Whether there is a message behind the header at all.
  bool empty() const { return total <= header; }
};

int BeginSteps(PMQLONG pDataLength, PMQLONG pAgentBufferLength, const void* agentBuffer, const void* message,
               StepCall& call) {
  if (pDataLength == nullptr || pAgentBufferLength == nullptr || agentBuffer == nullptr || message == nullptr) {
    return kInvalidParameters;
  }
  call.agentBuffer = static_cast<const uint8_t*>(agentBuffer);
  const auto* start = static_cast<const uint8_t*>(message);
  if (start < call.agentBuffer || *pDataLength < 0 || *pDataLength > *pAgentBufferLength) return kInvalidParameters;
  call.header = static_cast<size_t>(start - call.agentBuffer);
  call.total = static_cast<size_t>(*pDataLength);
  return SetStaticArea(&call.area, 1);
}

// Text of a protected message is converted in the channel's own CCSID; a
// channel that has none takes the process's.
void UseChannelCcsid(const PLRDAT& area) {
  if (area.localCCSID > 0) {
    setThreadLocalCCSID(area.localCCSID);
  } else {
    clearThreadLocalCCSID();
  }
}

// The letter at `position`; letters without any step letter mean one
// signature, taken at `defaultPosition`.
char StepAt(const char* letters, size_t position, size_t defaultPosition, bool taken) {
  const char c = letters[position];
  if (position == defaultPosition && !taken && !IsStepLetter(c)) return 'A';
  return c;
}

// Puts the data length back unless the call succeeded.
class LengthGuard {
 public:
  explicit LengthGuard(PMQLONG length) : length_(length), original_(*length) {}
  ~LengthGuard() {
    if (!kept_) *length_ = original_;
  }
  LengthGuard(const LengthGuard&) = delete;
  LengthGuard& operator=(const LengthGuard&) = delete;
  void Keep() { kept_ = true; }

 private:
  PMQLONG length_;
  MQLONG original_;
  bool kept_ = false;
};

// Debug dumps show the trailer that ends a message and no more: the rest may
// be a readable body.
void DumpTrailer(Bytes message, const char* label) {
  const Bytes trailer = message.last(std::min(message.size(), kTrailerSize));
  hex_print_agent(trailer.data(), static_cast<long>(trailer.size()), label);
}

const char* LettersOf(const MQCXP& cxp, const StepPlan& plan) {
  return plan.letters != nullptr ? plan.letters : cxp.ExitData;
}

bool IsSecurityExit(const MQCXP& cxp) { return cxp.ExitId == MQXT_CHANNEL_SEC_EXIT; }

// The channel's message-key record, or NULL on a security exit (the envelope
// then takes the data area's own).
KEYREUSE* KeyReuseOf(const MQCXP& cxp, PLRDAT& area) { return IsSecurityExit(cxp) ? nullptr : &area.KeyReuseData; }

// The letter A is an RSA signature and H an HMAC one, whatever the process
// signs with otherwise: a process configured for HMAC signs A with
// RSA-SHA1.
int AlgorithmOf(char letter) {
  if (letter == 'H') return kSignHmacSha1;
  unsigned char configured = kSignDefault;
  if (SetSigningAlgorithm(&configured) == kOk && configured == kSignHmacSha1) return kSignRsaSha1;
  return kSignDefault;
}

int Sign(StepChain& chain, const MQCXP& cxp, PLRDAT& area, char letter, long& outLen) {
  const CERT_OPTIONS options =
      IsSecurityExit(cxp) ? CERT_OPTIONS{0x20, 1, area.cert_options.debug} : area.cert_options;
  const int algorithm = AlgorithmOf(letter);
  auto sign = [&] {
    outLen = chain.capacity();
    const Bytes in = chain.input();
    return Z4SignMessage(area.localUserID, in.data(), static_cast<long>(in.size()), chain.output(), &outLen,
                         options, area.ctx, algorithm);
  };
  int rc = sign();
  if (rc != kOutputTooShort || outLen <= 0) return rc;
  // A long certificate chain: once more in a buffer of the size asked for.
  const size_t needed = static_cast<size_t>(outLen);
  if (area.PLRExitDebug == 1) LogMsg("Exit buffer too short for the signature; replaced\n");
  if (!chain.Regrow(needed)) {
    LogFormat("MakeSecure: Unable to allocate %lu bytes\n", static_cast<unsigned long>(needed));
    return kNoMemory;
  }
  return sign();
}

int Envelope(StepChain& chain, const MQCXP& cxp, PLRDAT& area, const char* recipient, long& outLen) {
  if (recipient[0] == '\0') {
    LogMsg("MakeSecure failed, SCYEXIT not defined\n");
    return kNoPartnerIdentity;
  }
  outLen = chain.capacity();
  long reason = 0;
  const Bytes in = chain.input();
  const int rc = Z4EnvelopeMsg(recipient, in.data(), static_cast<long>(in.size()), chain.output(), &outLen,
                               KeyReuseOf(cxp, area), &reason);
  if (rc == kOk && reason == 1 && area.PLRExitDebug == 1) LogMsg("Symmetric key being (re)generated.\n");
  return rc;
}

int Protect(StepChain& chain, const MQCXP& cxp, PLRDAT& area, const char* recipient, char letter,
            const char* mqFormat, bool first) {
  if (!chain.SetBuffer(chain.input().size() + kStepRoom)) {
    LogMsg("  Memory allocation failure for exit buffer\n");
    return kNoMemory;
  }
  long outLen = 0;
  int rc = letter == 'E' ? Envelope(chain, cxp, area, recipient, outLen) : Sign(chain, cxp, area, letter, outLen);
  if (rc != kOk) {
    if (area.PLRExitDebug == 1) {
      LogFormat("Local UserID = %.48s, Remote UserID = %.48s\n", area.localUserID, recipient);
      LogFormat("Makesecure Z4SignMessage/Z4EnvelopeMessage failed (%s)\n", Z4ErrorMsg(rc));
    }
    return rc;
  }
  if (first && mqFormat != nullptr) {
    rc = SetTrailerMdFormat(MutableBytes(chain.output(), static_cast<size_t>(outLen)), mqFormat);
    if (rc != kOk) {
      LogFormat("MakeSecure bad rc from VerifyTrailer (%s)\n", Z4ErrorMsg(rc));
      return rc;
    }
  }
  chain.Done(static_cast<size_t>(outLen));
  return kOk;
}

// Each letter accepts one protection only, its algorithm included: the
// trailer's own fields are not covered by what they describe, so an HMAC
// signature (which anyone with the signer's public key can make) never
// passes for the RSA signature that A asks for. The letter a trailer stands
// for, or '?'.
char LetterOf(const TRAILER& tr) {
  if (tr.type == kTypeEnveloped) return 'E';
  if (tr.type != kTypeSigned) return '?';
  if (tr.msgSigningAlgorithm == kSignHmacSha1) return 'H';
  const bool rsa = tr.msgSigningAlgorithm == kSignDefault || tr.msgSigningAlgorithm == kSignRsaMd5 ||
                   tr.msgSigningAlgorithm == kSignRsaSha1;
  return rsa ? 'A' : '?';
}

const char* ProtectionOf(char letter) {
  switch (letter) {
    case 'A':
      return "an RSA signature";
    case 'H':
      return "an HMAC signature";
    case 'E':
      return "an envelope";
    default:
      return "another protection";
  }
}

// A partner authenticated on this channel is the only signer its messages
// may carry; the security exchange checks its own signers.
int CheckSigner(const MQCXP& cxp, const PLRDAT& area, const TRAILER& tr) {
  if (IsSecurityExit(cxp) || tr.type != kTypeSigned || area.remoteUserID[0] == '\0') return kOk;
  if (std::strncmp(tr.u.sign_tr.user_id, area.remoteUserID, sizeof area.remoteUserID) == 0) return kOk;
  LogFormat("CheckSecure: signed by <%.48s>, not by the channel's partner <%.48s>\n", tr.u.sign_tr.user_id,
            area.remoteUserID);
  return kNotSignedByUser;
}

int Check(StepChain& chain, const MQCXP& cxp, PLRDAT& area, char letter, char* mqFormat, char* signer) {
  TRAILER tr = EmptyTrailer();
  Bytes in = chain.input();
  int rc = GetTrailer(kAnchorNode, in.data(), static_cast<long>(in.size()), &tr);
  if (rc != kOk) {
    LogFormat("CheckSecure bad rc from GetTrailer (%s)\n", Z4ErrorMsg(rc));
    return rc;
  }
  if (mqFormat != nullptr) std::memcpy(mqFormat, tr.mdFormat, kMdFormatSize);
  if (tr.length < static_cast<int32_t>(kTrailerTailSize) || static_cast<size_t>(tr.length) > in.size()) {
    return kInvalidTrailer;
  }
  if (tr.type == kTypeSigned && (signer != nullptr || area.PLRExitDebug == 1)) {
    if (signer != nullptr) std::memcpy(signer, tr.u.sign_tr.user_id, kUserIdFieldSize);
    LogMsg("CheckSecure:\n");
    LogFormat("  Remote ID:%.48s\n", tr.u.sign_tr.user_id);
  }
  if (LetterOf(tr) != letter) {
    LogFormat("  tr.type=%x; savedata=%c\n", static_cast<unsigned>(tr.type), letter);
    LogFormat("CheckSecure: the letter %c asks for %s; the message carries %s\n", letter, ProtectionOf(letter),
              ProtectionOf(LetterOf(tr)));
    return kExitDataOutOfSync;
  }
  // The result is never longer than what precedes the trailer.
  if (!chain.SetBuffer(in.size() - static_cast<size_t>(tr.length))) {
    LogMsg("  Memory allocation failure for exit buffer in CheckSecure\n");
    return kNoMemory;
  }
  in = chain.input();
  if (area.PLRExitDebug == 1) {
    LogMsg("Calling Z4AnalyzeMsg()\n");
    DumpTrailer(in, "message....");
  }
  long outLen = chain.capacity();
  long reason = 0;
  rc = Z4AnalyzeMsg(in.data(), static_cast<long>(in.size()), chain.output(), &outLen, KeyReuseOf(cxp, area), &reason,
                    area.ctx);
  if (rc != kOk) {
    LogFormat("   Z4AnalyzeMsg() returned (%s): reason=%d\n", Z4ErrorMsg(rc), static_cast<int>(reason));
    return rc;
  }
  if (rc = CheckSigner(cxp, area, tr); rc != kOk) return rc;
  if (reason == kDecryptedByHardware && area.PLRExitDebug == 1) {
    LogMsg("Message successfully decrypted via hardware.\n");
  }
  chain.Done(static_cast<size_t>(outLen));
  return kOk;
}

// Runs the steps of the exit data over the message, left to right or right
// to left, into the exit buffer; the data length follows each step.
template <typename Step>
int RunSteps(MQCXP& cxp, const StepCall& call, const char* letters, PMQLONG pDataLength, PMQLONG pExitBufferLength,
             PMQPTR pExitBufferAddr, bool backwards, Step step) {
  UseChannelCcsid(*call.area);
  ExitBufferSlot exitBuffer(pExitBufferLength, pExitBufferAddr);
  StepChain chain(call.agentBuffer, call.header, call.total, exitBuffer);
  LengthGuard length(pDataLength);
  const size_t defaultPosition = backwards ? 0 : kStepPositions - 1;
  bool taken = false;
  for (size_t n = 0; n < kStepPositions; ++n) {
    const size_t i = backwards ? kStepPositions - 1 - n : n;
    const char letter = StepAt(letters, i, defaultPosition, taken);
    if (!IsStepLetter(letter)) continue;
    if (int rc = step(chain, letter, !taken); rc != kOk) return rc;
    taken = true;
    *pDataLength = static_cast<MQLONG>(chain.total());
  }
  length.Keep();
  cxp.ExitResponse2 = MQXR2_USE_EXIT_BUFFER;
  return kOk;
}

}  // namespace

int MakeSecure(MQCXP& cxp, PMQLONG pDataLength, PMQLONG pAgentBufferLength, const void* agentBuffer,
               const void* message, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, const char* mqFormat,
               const MQCD&, const StepPlan& plan) {
  StepCall call;
  if (int rc = BeginSteps(pDataLength, pAgentBufferLength, agentBuffer, message, call); rc != kOk) return rc;
  PLRDAT& area = *call.area;
  if (call.debug()) {
    LogMsg("MakeSecure:\n");
    LogFormat("  Data length: %ld\n", static_cast<long>(*pDataLength));
    LogFormat("  Exit Buflen: %ld\n", static_cast<long>(*pExitBufferLength));
  }
  if (call.empty()) return kOk;
  // The message itself stays out of the log: only its length.
  if (call.debug()) LogFormat("  Data: %lu bytes\n", static_cast<unsigned long>(call.total - call.header));
  const char* recipient = plan.recipient != nullptr ? plan.recipient : area.remoteUserID;
  return RunSteps(cxp, call, LettersOf(cxp, plan), pDataLength, pExitBufferLength, pExitBufferAddr, false,
                  [&](StepChain& chain, char letter, bool first) {
                    return Protect(chain, cxp, area, recipient, letter, mqFormat, first);
                  });
}

int CheckSecure(MQCXP& cxp, PMQLONG pDataLength, PMQLONG pAgentBufferLength, const void* agentBuffer,
                const void* message, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr, char* mqFormat,
                const MQCD&, char* signer, const StepPlan& plan) {
  StepCall call;
  if (int rc = BeginSteps(pDataLength, pAgentBufferLength, agentBuffer, message, call); rc != kOk) return rc;
  PLRDAT& area = *call.area;
  if (call.debug()) {
    LogMsg("CheckSecure:\n");
    LogFormat("  Data length: %ld\n", static_cast<long>(*pDataLength));
    LogFormat("  HeaderSize: %lu\n", static_cast<unsigned long>(call.header));
    LogFormat("  exitdata: %.*s\n", static_cast<int>(kStepPositions), LettersOf(cxp, plan));
  }
  if (call.empty()) return kOk;
  if (call.debug()) DumpTrailer(Bytes(call.agentBuffer + call.header, call.total - call.header), "checksecure");
  return RunSteps(cxp, call, LettersOf(cxp, plan), pDataLength, pExitBufferLength, pExitBufferAddr, true,
                  [&](StepChain& chain, char letter, bool) {
                    const int rc = Check(chain, cxp, area, letter, mqFormat, signer);
                    if (rc != kOk) LogFormat("CheckSecure failed with (%s)\n", Z4ErrorMsg(rc));
                    return rc;
                  });
}

}  // namespace guard::exits
