// S_MQPUT: protects a plain message with the requested operation, records
// the application's MQ format in the trailer and puts the result.
#include <cstring>
#include <new>
#include <vector>

#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "platform/mq/ccsid.h"
#include "plr_api.h"
#include "protect/analyze.h"
#include "putget/fields.h"
#include "putget/range_log.h"

namespace guard::putget {
namespace {

// Room for 500 recipient sections of 156 bytes.
constexpr long kRecipientRoom = 78000;
constexpr long kTrailer = 208;
constexpr long kRangeEntryRoom = 24;
constexpr int kMaxCalls = 6;
constexpr char kBlankFormat[] = "        ";

// The request with its text fields terminated.
struct Request {
  explicit Request(const PLRS_ARGS& a)
      : id(a.request_id),
        user(a.user_id),
        passw(a.passw),
        dest(a.dest_id),
        left(a.leftDelim),
        right(a.rightDelim),
        rangesIn(a.rangesIn),
        numRanges(a.numRanges),
        rangesOut(a.rangesOut) {}
  MQLONG id;
  FieldText<sizeof PLRS_ARGS::user_id> user, passw, dest;
  FieldText<sizeof PLRS_ARGS::leftDelim> left, right;
  const RANGE* rangesIn;
  short numRanges;
  RANGE* rangesOut;
};

// The capacity of the first output buffer, or 0 for an unknown request.
long FirstCapacity(const Request& r, const void* msg, MQLONG len) {
  const auto delimited = [&] {
    return kRangeEntryRoom * PLR_RangeCount(msg, len, r.left.c_str(), r.right.c_str()) + kRecipientRoom;
  };
  const long given = kRangeEntryRoom * (r.numRanges > 0 ? r.numRanges : 0) + kRecipientRoom;
  switch (r.id) {
    case PLRS_SIGN: return len + 464;
    case PLRS_ENCRYPT: return len + 78224;
    case PLRS_ENCRYPT_RANGES: return len + delimited() + kTrailer;
    case PLRS_ENCRYPT_THEN_SIGN:
    case PLRS_SIGN_THEN_ENCRYPT: return len + 78432;
    case PLRS_ENCRYPT_RANGES_THEN_SIGN:
    case PLRS_SIGN_THEN_ENCRYPT_RANGES: return len + delimited() + 2 * kTrailer;
    case PLRS_ENCRYPT_AT_OFFSETS: return len + given + kTrailer;
    case PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN:
    case PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS: return len + given + 2 * kTrailer;
    default: return 0;
  }
}

// The request's protection call; the combined calls record `format` in the
// inner trailer themselves.
int Protect(const Request& r, const void* msg, MQLONG len, void* out, PLRLONG* outLen, const char* format) {
  const char* user = r.user.c_str();
  const char* passw = r.passw.c_str();
  const char* dest = r.dest.c_str();
  const char* left = r.left.c_str();
  const char* right = r.right.c_str();
  switch (r.id) {
    case PLRS_SIGN: return PLR_Sign(user, passw, msg, len, out, outLen);
    case PLRS_ENCRYPT: return PLR_Encrypt(dest, msg, len, out, outLen, nullptr, nullptr);
    case PLRS_ENCRYPT_RANGES: return PLR_Encrypt(dest, msg, len, out, outLen, left, right);
    case PLRS_ENCRYPT_THEN_SIGN:
      return PLR_EncryptThenSign(user, passw, dest, msg, len, out, outLen, nullptr, nullptr, format);
    case PLRS_SIGN_THEN_ENCRYPT:
      return PLR_SignThenEncrypt(user, passw, dest, msg, len, out, outLen, nullptr, nullptr, format);
    case PLRS_ENCRYPT_RANGES_THEN_SIGN:
      return PLR_EncryptThenSign(user, passw, dest, msg, len, out, outLen, left, right, format);
    case PLRS_SIGN_THEN_ENCRYPT_RANGES:
      return PLR_SignThenEncrypt(user, passw, dest, msg, len, out, outLen, left, right, format);
    case PLRS_ENCRYPT_AT_OFFSETS:
      return PLR_EncryptAtOffsets(dest, msg, len, out, outLen, r.rangesIn, r.numRanges, r.rangesOut);
    case PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN:
      return PLR_EncryptAtOffsetsThenSign(user, passw, dest, msg, len, out, outLen, r.rangesIn, r.numRanges,
                                          r.rangesOut, format);
    case PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS:
      return PLR_SignThenEncryptAtOffsets(user, passw, dest, msg, len, out, outLen, r.rangesIn, r.numRanges,
                                          r.rangesOut, format);
    default: return kInvalidRequest;
  }
}

const char* OffsetsCallName(MQLONG id) {
  switch (id) {
    case PLRS_ENCRYPT_AT_OFFSETS: return "PLR_EncryptAtOffsets";
    case PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN: return "PLR_EncryptAtOffsetsThenSign";
    case PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS: return "PLR_SignThenEncryptAtOffsets";
    default: return nullptr;
  }
}

// Whether the wrapper itself records the format (the combined calls do it).
bool WrapperRecordsFormat(MQLONG id) {
  return id == PLRS_SIGN || id == PLRS_ENCRYPT || id == PLRS_ENCRYPT_RANGES || id == PLRS_ENCRYPT_AT_OFFSETS;
}

// Protects the message into `out`, growing it as the calls report; status.
int ProtectGrowing(const Request& r, const void* msg, MQLONG len, std::vector<unsigned char>& out,
                   PLRLONG& outLen, const char* format) {
  int rc = kOutputTooShort;
  for (int call = 0; call < kMaxCalls && rc == kOutputTooShort; ++call) {
    outLen = static_cast<PLRLONG>(out.size());
    rc = Protect(r, msg, len, out.data(), &outLen, format);
    if (rc == kOutputTooShort && call + 1 < kMaxCalls) {
      try {
        out.resize(static_cast<size_t>(outLen > 0 ? outLen : 0));
      } catch (const std::bad_alloc&) {
        LogFormat("\nrealloc for %d bytes failed.\n", outLen);
        return kNoMemory;
      }
    }
  }
  return rc;
}

}  // namespace
}  // namespace guard::putget

extern "C" void S_MQPUT(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ HObj, PMQMD pMD, PMQPMO pPO, MQLONG inLen,
                        PMQVOID inMsg, PMQLONG pCompCode, PMQLONG pReason) {
  using namespace guard;
  using namespace guard::putget;
  if (pCompCode == nullptr || pReason == nullptr) return;
  *pCompCode = MQCC_OK;
  *pReason = MQRC_NONE;
  const auto fail = [&](int status) {
    *pCompCode = MQCC_FAILED;
    *pReason = status;
  };
  if (mqArgs == nullptr || pMD == nullptr || inMsg == nullptr || inLen < 1) return fail(kInvalidParameters);
  try {
    const Request request(*mqArgs);
    const long capacity = FirstCapacity(request, inMsg, inLen);
    if (capacity == 0) return fail(kInvalidRequest);
    std::vector<unsigned char> out(static_cast<size_t>(capacity));

    // The queue manager's CCSID goes into the trailers of this call only.
    ThreadLocalCCSIDScope ccsidScope;
    const MQLONG ccsid = InqQmgrCCSID(hConn);
    if (ccsid < 0) return fail(-ccsid);
    if (ccsid > 0) ccsidScope.Set(ccsid);

    char format[sizeof pMD->Format + 1] = {};
    std::memcpy(format, pMD->Format, sizeof pMD->Format);
    PLRLONG outLen = 0;
    int rc = ProtectGrowing(request, inMsg, inLen, out, outLen, format);
    if (const char* name = OffsetsCallName(request.id); name != nullptr && rc != kOutputTooShort) {
      LogRanges(name, rc, request.rangesIn, request.rangesOut, request.numRanges);
    }
    if (rc != kOk) return fail(rc);
    rc = VerifyTrailer(out.data(), outLen, nullptr);
    if (rc == kOk && WrapperRecordsFormat(request.id)) rc = PLR_SetMQFormat(out.data(), outLen, format);
    if (rc != kOk) return fail(rc);

    // The queue carries a protected message, not one of the caller's format.
    std::memcpy(pMD->Format, kBlankFormat, sizeof pMD->Format);
    MQPUT(hConn, HObj, pMD, pPO, outLen, out.data(), pCompCode, pReason);
    std::memcpy(pMD->Format, format, sizeof pMD->Format);
  } catch (const std::bad_alloc&) {
    fail(kNoMemory);
  }
}
