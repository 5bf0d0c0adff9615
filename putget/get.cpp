// S_MQGET: gets a protected message, restores the application's MQ format
// from its trailer and analyses it into the caller's buffer. A message that
// fails its analysis goes to the problem queue; the caller never receives
// unverified text.
//
// The get, the check and the diversion are one unit of work: the caller's,
// when it gets under syncpoint, else one of the call's own that it commits
// or backs out before it returns. So a message leaves its queue only
// delivered or on the problem queue: one this system could not check (no
// context, no key server, a database or file failure) and one the problem
// queue does not take stay where they were, and a browse diverts nothing.
#include <cstring>
#include <new>
#include <vector>

#include "core/codepage.h"
#include "core/local_failure.h"
#include "core/log.h"
#include "core/status.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/mq/ccsid.h"
#include "plr_api.h"
#include "putget/fields.h"
#include "putget/range_log.h"

namespace guard::putget {
namespace {

constexpr MQLONG kTrailer = 208;
// Options MQ must not apply to a protected message: converting it breaks its
// protection, and accepting it truncated takes it off the queue when the
// caller can receive none of it.
constexpr MQLONG kOptionsNotForMq = MQGMO_CONVERT | MQGMO_ACCEPT_TRUNCATED_MSG;
// A local CCSID that matches no conversion table: the trailer's text fields
// take the default conversion.
constexpr long kNoConversionCCSID = -1;

// Whose unit of work the get takes the message into: none for a browse,
// which takes nothing; the caller's, when it gets under syncpoint; else the
// call's own.
enum class Unit { kNone, kCallers, kOwn };

Unit UnitFor(MQLONG options) {
  if ((options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT | MQGMO_BROWSE_MSG_UNDER_CURSOR)) != 0) return Unit::kNone;
  return (options & (MQGMO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT)) != 0 ? Unit::kCallers : Unit::kOwn;
}

// The caller's options as MQ gets them. Every message a get takes joins the
// unit of work, a non-persistent one too, so that none is ever lost.
MQLONG OptionsForMq(MQLONG options, Unit unit) {
  options &= ~kOptionsNotForMq;
  if (unit == Unit::kNone) return options;
  return (options & ~(MQGMO_NO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT)) | MQGMO_SYNCPOINT;
}

// Ends the call's own unit of work; MQ's reason. The caller's own is the
// caller's to end.
MQLONG EndOwnUnit(MQHCONN hConn, Unit unit, bool commit) {
  if (unit != Unit::kOwn) return MQRC_NONE;
  MQLONG cc = MQCC_OK, reason = MQRC_NONE;
  (commit ? MQCMIT : MQBACK)(hConn, &cc, &reason);
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

bool CarriesFormat(int type) {
  return type == PLR_TRAILER_SIGNED || type == PLR_TRAILER_ENVELOPE || type == PLR_TRAILER_RANGES ||
         type == PLR_TRAILER_RECIPIENTS;
}

// Sets the thread's local CCSID for the get; false when the caller asked for
// conversion and the queue manager's CCSID is not known.
bool SetCCSIDForGet(ThreadLocalCCSIDScope& scope, MQHCONN hConn, bool convert) {
  if (!convert) {
    scope.Set(kNoConversionCCSID);
    return true;
  }
  const MQLONG ccsid = InqQmgrCCSID(hConn);
  scope.Set(ccsid > 0 ? ccsid : 0);
  return ccsid > 0;
}

int Analyze(PLRS_ARGS& args, const TRAILER_INFO& info, const unsigned char* msg, MQLONG len, PMQVOID out,
            PLRLONG* outLen) {
  const FieldText user(args.user_id);
  const FieldText passw(args.passw);
  if (args.numRanges > 0) {
    const int rc = PLR_AnalyzeAtOffsets(user.c_str(), passw.c_str(), msg, len, out, outLen, &args.numTrailers,
                                        args.rangesIn, args.numRanges, args.rangesOut);
    LogRanges("PLR_AnalyzeAtOffsets", rc, args.rangesIn, args.rangesOut, args.numRanges);
    return rc;
  }
  if (args.numTrailers > 0 || info.type == PLR_TRAILER_RECIPIENTS) {
    if (args.numTrailers <= 0) args.numTrailers = 1;
    const int rc = PLR_AnalyzeAll(user.c_str(), passw.c_str(), msg, len, out, outLen, &args.numTrailers);
    if (rc != kOk) {
      LogFormat("\nPLR_AnalyzeAll error (%s). Trailers analyzed: (%x)", PLR_ErrorMsg(rc),
                static_cast<unsigned>(args.numTrailers));
    }
    return rc;
  }
  const int rc = PLR_Analyze(passw.c_str(), msg, len, out, outLen);
  if (rc != kOk) LogFormat("\nPLR_Analyze error (%s).", PLR_ErrorMsg(rc));
  return rc;
}

// Puts the message as received on the problem queue, in the get's unit of
// work; MQ's reason.
MQLONG Divert(MQHCONN hConn, PMQMD pMD, const unsigned char* msg, MQLONG len) {
  MQOD od = {MQOD_DEFAULT};
  std::strncpy(od.ObjectName, PLRS_PROBLEM_QUEUE, sizeof od.ObjectName);
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options |= MQPMO_FAIL_IF_QUIESCING | MQPMO_SYNCPOINT;
  MQLONG cc = MQCC_OK, reason = MQRC_NONE;
  MQPUT1(hConn, &od, pMD, &pmo, len, const_cast<unsigned char*>(msg), &cc, &reason);
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

struct Outcome {
  MQLONG cc;
  MQLONG reason;
};

// What becomes of a message that failed its own check (`status`): a browse
// leaves it; a get moves it to the problem queue (completion 1), or, when
// that fails, leaves it where it was (completion 2: on its queue, or in the
// caller's unit of work, for the caller to back out). The reason is the
// check's status either way.
Outcome SetAside(MQHCONN hConn, Unit unit, PMQMD pMD, const unsigned char* msg, MQLONG len, int status) {
  if (unit == Unit::kNone) return {MQCC_FAILED, status};
  MQLONG reason = Divert(hConn, pMD, msg, len);
  if (reason == MQRC_NONE) reason = EndOwnUnit(hConn, unit, true);
  if (reason == MQRC_NONE) {
    LogFormat("\nS_MQGET failure, message diverted to %s", PLRS_PROBLEM_QUEUE);
    return {MQCC_WARNING, status};
  }
  LogFormat("\nS_MQGET failure, message not diverted: put to %s failed, reason %d", PLRS_PROBLEM_QUEUE,
            static_cast<int>(reason));
  EndOwnUnit(hConn, unit, false);
  return {MQCC_FAILED, status};
}

}  // namespace
}  // namespace guard::putget

extern "C" void S_MQGET(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ hObj, PMQMD pMD, PMQGMO pGO, MQLONG inSize,
                        PMQVOID inMsg, PMQLONG pInLen, PMQLONG pCompCode, PMQLONG pReason) {
  using namespace guard;
  using namespace guard::putget;
  if (pCompCode == nullptr || pReason == nullptr) return;
  *pCompCode = MQCC_OK;
  *pReason = MQRC_NONE;
  if (mqArgs == nullptr || pMD == nullptr || pGO == nullptr || pInLen == nullptr || inSize < 0 ||
      (inMsg == nullptr && inSize > 0) || inSize > INT32_MAX - kTrailer) {
    *pCompCode = MQCC_FAILED;
    *pReason = kInvalidParameters;
    return;
  }
  try {
    crypto::SecureBuffer received(static_cast<size_t>(inSize + kTrailer));

    // The analysis converts, with the CCSID of this call only.
    const MQLONG callerOptions = pGO->Options;
    const Unit unit = UnitFor(callerOptions);
    ThreadLocalCCSIDScope ccsidScope;
    const bool converted = SetCCSIDForGet(ccsidScope, hConn, (callerOptions & MQGMO_CONVERT) != 0);
    pGO->Options = OptionsForMq(callerOptions, unit);
    MQLONG length = 0;
    MQGET(hConn, hObj, pMD, pGO, static_cast<MQLONG>(received.size()), received.data(), &length, pCompCode,
          pReason);
    pGO->Options = callerOptions;
    *pInLen = length;
    if (*pCompCode != MQCC_OK) return;

    TRAILER_INFO info{};
    PLR_GetTrailerInfo(received.data(), length, &info);
    if (CarriesFormat(info.type)) std::memcpy(pMD->Format, info.mdFormat, sizeof pMD->Format);

    PLRLONG plainLen = inSize;
    const int rc = Analyze(*mqArgs, info, received.data(), length, inMsg, &plainLen);
    if (info.type != PLR_TRAILER_NONE && info.user_id[0] != '\0') {
      std::memset(mqArgs->user_id, 0, sizeof mqArgs->user_id);
      std::memcpy(mqArgs->user_id, info.user_id, strnlen(info.user_id, sizeof mqArgs->user_id - 1));
    }
    Outcome outcome{MQCC_OK, MQRC_NONE};
    if (rc == kOk) {
      // Delivered only once the message has left its queue for good.
      const MQLONG reason = EndOwnUnit(hConn, unit, true);
      if (reason != MQRC_NONE) outcome = {MQCC_FAILED, reason};
    } else if (IsLocalFailure(rc)) {
      EndOwnUnit(hConn, unit, false);
      outcome = {MQCC_FAILED, rc};
    } else {
      outcome = SetAside(hConn, unit, pMD, received.data(), length, rc);
    }
    if (outcome.cc == MQCC_OK) {
      *pInLen = plainLen;
      if (!converted) outcome = {MQCC_WARNING, MQRC_NOT_CONVERTED};
    } else {
      // Nothing unverified, and nothing of a message still on its queue,
      // reaches the caller.
      if (inSize > 0) crypto::Wipe({static_cast<uint8_t*>(inMsg), static_cast<size_t>(inSize)});
      *pInLen = 0;
    }
    *pCompCode = outcome.cc;
    *pReason = outcome.reason;
  } catch (const std::bad_alloc&) {
    *pCompCode = MQCC_FAILED;
    *pReason = kNoMemory;
  }
}
