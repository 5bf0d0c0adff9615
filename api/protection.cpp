// Protection calls: each turns an application's request into one call of the
// message-protection core, marked as made by an application ("APPL").
#include <cstring>
#include <functional>

#include "api/call.h"
#include "api/thread_context.h"
#include "core/codepage.h"
#include "core/status.h"
#include "guard_api.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/range_crypt.h"
#include "protect/ranges.h"
#include "protect/sign.h"
#include "protect/trailer.h"

namespace guard::api {
namespace {

// Signs or encrypts a message for an application, singly or as a pair of steps. The single calls
// look up the thread's context without creating it, settle the local character set, and reach the
// core through IntoOutput, which checks and converts the caller's buffer length. The paired calls
// wrap those same exported functions as Step objects and give them to Combined, so each half makes
// the checks a direct call would. A secure work buffer carries the message from the first half to
// the second, and PLR_SetMQFormat fills the format field of each trailer in turn.
constexpr size_t kMdFormatOffset = 180;
// Full width plus a terminator, so it passes through PLR_SetMQFormat like a name given by an
// application.
constexpr char kBlankFormat[kMdFormatSize + 1] = "        ";

const unsigned char* AsBytes(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* AsBytes(void* p) { return static_cast<unsigned char*>(p); }

// Runs a core call, int(unsigned char* out, long* length), on the caller's
// output buffer and its 32-bit capacity. A size probe (no buffer, capacity 0)
// hands the core an empty buffer, which it answers like any other that is
// too short: 1030 and the length needed.
template <typename CoreCall>
int IntoOutput(void* out, PLRLONG* length, const CoreCall& call) {
  // A null buffer is accepted only with capacity 0. The length is left unchanged on this return,
  // so a caller must not read it as a size needed.
  if (length == nullptr || *length < 0 || (out == nullptr && *length > 0)) return kInvalidParameters;
  unsigned char empty = 0;
  // The core works with a long while the caller's length is a PLRLONG, so the value goes through a
  // local instead of a cast pointer, which would let the core write past the caller's variable
  // where long is wider.
  long wide = *length;
  const int rc = call(out != nullptr ? AsBytes(out) : &empty, &wide);
  *length = static_cast<PLRLONG>(wide);
  // The length was stored before this return whatever the status, which is how a caller with too
  // short a buffer learns the size to allocate.
  return rc;
}

// Length of the message before its trailer when it already ends in one.
long UnprotectedLength(const void* inData, PLRLONG inDLen) {
  // The size test comes first so that VerifyTrailer is not asked about a message too short to hold
  // a trailer. Any status other than kOk counts as no trailer, and the full length is returned.
  if (inDLen >= static_cast<PLRLONG>(kTrailerSize) && VerifyTrailer(AsBytes(inData), inDLen, nullptr) == kOk) {
    return inDLen - static_cast<long>(kTrailerSize);
  }
  return inDLen;
}

int EncryptWithRangesAppl(const char* user_id, const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                          long nRanges, const RANGE* inRanges, RANGE* outRanges) {
  unsigned char encoding = 0;
  const int rc = SetLocalCharSetID(&encoding);
  // Returning here leaves the caller's output length as it was, since IntoOutput has not run yet.
  if (rc != kOk) return rc;
  return IntoOutput(outData, pOutDLen, [&](unsigned char* out, long* len) {
    return EncryptWithRanges(kAnchorAppl, user_id, AsBytes(inData), inDLen, out, len, nRanges, inRanges, outRanges,
                             encoding);
  });
}

int EnvelopeAppl(const char* user_id, const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen) {
  unsigned char encoding = 0;
  const int rc = SetLocalCharSetID(&encoding);
  if (rc != kOk) return rc;
  // No record of its own: the thread's message-key record governs reuse.
  return IntoOutput(outData, pOutDLen, [&](unsigned char* out, long* len) {
    return EnvelopeMsg(kAnchorAppl, user_id, AsBytes(inData), inDLen, out, len, encoding, nullptr, nullptr);
  });
}

// Owns a range array the core allocated.
struct InRanges {
  RANGE* ranges = nullptr;
  ~InRanges() { FreeInRanges(ranges); }
};

using Step = std::function<int(const void* in, PLRLONG inLen, void* out, PLRLONG* outLen)>;

// Runs `step` into a work buffer as large as `capacity`, enlarged once to
// the length the step reports when that is too short.
int IntoWork(const Step& step, const void* in, PLRLONG inLen, PLRLONG capacity, crypto::SecureBuffer& work,
             PLRLONG& workLen) {
  // Each run starts with a new buffer and resets workLen, because the step overwrites workLen with
  // the length it produced or needs.
  const auto run = [&](PLRLONG size) {
    work = crypto::SecureBuffer(static_cast<size_t>(size));
    workLen = size;
    return step(in, inLen, work.data(), &workLen);
  };
  const int rc = run(capacity);
  // With capacity 0 and a step that needs 1500, the first run returns kOutputTooShort with workLen
  // 1500 and the second runs with 1500 bytes. The growth test prevents a repeat at a size that has
  // already failed, and the second status is final even if it is again kOutputTooShort. A step can
  // therefore run twice and must tolerate that.
  return rc == kOutputTooShort && workLen > capacity ? run(workLen) : rc;
}

// One protection step into a work buffer, the application's format into its
// trailer, then the second step into the caller's buffer with a blank format.
// The work buffer is not bounded by the caller's, so a buffer too short for
// the result learns the length of the whole protected message.
int Combined(const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen, const char* mdFormat,
             const Step& first, const Step& second) {
  // The same test as in IntoOutput, needed here because *pOutDLen is used as the first work buffer
  // size before the second step could check it.
  if (pOutDLen == nullptr || *pOutDLen < 0 || (outData == nullptr && *pOutDLen > 0)) return kInvalidParameters;
  const char* format = mdFormat != nullptr ? mdFormat : kMdFormatString;
  crypto::SecureBuffer work;
  PLRLONG workLen = 0;
  // The caller's capacity is only a first guess for the intermediate message. In a size probe it
  // is 0, so IntoWork has to enlarge the buffer before the second step has any input to measure.
  int rc = IntoWork(first, inData, inDLen, *pOutDLen, work, workLen);
  if (rc != kOk) {
    *pOutDLen = workLen;
    return rc;
  }
  // The format goes in before the second step, which takes this work buffer as its input. A
  // failure here does not stop that step, but its status takes precedence over later ones in the
  // result.
  rc = PLR_SetMQFormat(work.data(), workLen, format);
  const int second_rc = second(work.data(), workLen, outData, pOutDLen);
  if (rc == kOk) rc = second_rc;
  // Only a successful second step has left a message in outData, with *pOutDLen now its actual
  // length instead of the capacity. PLR_SetMQFormat needs that length, as it finds the trailer by
  // counting back from the end.
  if (second_rc == kOk) {
    const int blank_rc = PLR_SetMQFormat(outData, *pOutDLen, kBlankFormat);
    if (rc == kOk) rc = blank_rc;
  }
  return rc;
}

}  // namespace
}  // namespace guard::api

using guard::api::AsBytes;

extern "C" int PLR_Sign(const char* user_id, const char* passw, const void* msg, PLRLONG msg_len, void* out_msg,
                        PLRLONG* out_len) {
  using namespace guard;
  return api::Call([&] {
    unsigned char encoding = 0;
    int rc = SetLocalCharSetID(&encoding);
    if (rc != kOk) return rc;
    PPLRDAT area = api::ThreadContext();
    // The cast keeps every return in this lambda an int, as its return type is deduced and the
    // returns must agree.
    if (area == nullptr) return static_cast<int>(kNoThreadStorage);
    const KEYREUSE& hmac = area->HMACKeyReuseData;
    // Either limit set to 1 or more in the thread's HMAC record selects kSignHmacSha1. For
    // example, 0 reuses with an interval of 60 selects it, while 0 and 0 gives kSignDefault.
    const unsigned char algorithm =
        (hmac.nKeyReusesMax >= 1 || hmac.KeyGenerationInterval >= 1) ? kSignHmacSha1 : kSignDefault;
    const CERT_OPTIONS options{};
    return api::IntoOutput(out_msg, out_len, [&](unsigned char* out, long* len) {
      return SignMessage(kAnchorAppl, user_id, passw, AsBytes(msg), msg_len, out, len, encoding, &options, area->ctx,
                         algorithm);
    });
  });
}

extern "C" int PLR_Encrypt(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                           PLRLONG* pOutDLen, const char* leftDelim, const char* rightDelim) {
  using namespace guard;
  return api::Call([&] {
    if (api::ThreadContext() == nullptr) return static_cast<int>(kNoThreadStorage);
    // One missing delimiter is enough to envelope the message as a whole, as a range needs both
    // ends.
    if (leftDelim == nullptr || rightDelim == nullptr) {
      return api::EnvelopeAppl(user_id, inData, inDLen, outData, pOutDLen);
    }
    // Ranges are never searched inside a trailer the input already carries.
    api::InRanges found;
    long count = 0;
    const int rc = GetInRanges(&found.ranges, &count, AsBytes(inData), api::UnprotectedLength(inData, inDLen),
                               leftDelim, rightDelim);
    if (rc != kOk) return rc;
    // The full inDLen goes to the core, trailer included; only the search was limited. `found`
    // must outlive this call, since it frees the ranges when the lambda ends.
    return api::EncryptWithRangesAppl(user_id, inData, inDLen, outData, pOutDLen, count, found.ranges, nullptr);
  });
}

extern "C" int PLR_EncryptAtOffsets(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                                    PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges, RANGE* pRangesOut) {
  using namespace guard;
  return api::Call([&] {
    if (api::ThreadContext() == nullptr) return static_cast<int>(kNoThreadStorage);
    if (numRanges == 0 || pRangesIn == nullptr) return static_cast<int>(kNullRangeArray);
    // The ranges passed on are the array the core fills in here, so the caller's const array is
    // never handed to the encryption itself.
    api::InRanges checked;
    const int rc = GetInRangesForEncryptAtOffsets(&checked.ranges, pRangesIn, numRanges,
                                                  api::UnprotectedLength(inData, inDLen));
    if (rc != kOk) return rc;
    return api::EncryptWithRangesAppl(user_id, inData, inDLen, outData, pOutDLen, numRanges, checked.ranges,
                                      pRangesOut);
  });
}

namespace guard::api {
namespace {

Step SignStep(const char* user_id, const char* passw) {
  // The capture copies the pointers, not the strings behind them. That is enough because Combined
  // runs the step before the exported call returns, while the caller's arguments are still valid.
  return [=](const void* in, PLRLONG inLen, void* out, PLRLONG* outLen) {
    return PLR_Sign(user_id, passw, in, inLen, out, outLen);
  };
}

Step EncryptStep(const char* dest_id, const char* leftDelim, const char* rightDelim) {
  return [=](const void* in, PLRLONG inLen, void* out, PLRLONG* outLen) {
    return PLR_Encrypt(dest_id, in, inLen, out, outLen, leftDelim, rightDelim);
  };
}

Step EncryptAtOffsetsStep(const char* dest_id, const RANGE* rangesIn, short numRanges, RANGE* rangesOut) {
  // rangesOut is handed over on every run, so when IntoWork repeats the step the array is passed
  // to the core a second time.
  return [=](const void* in, PLRLONG inLen, void* out, PLRLONG* outLen) {
    return PLR_EncryptAtOffsets(dest_id, in, inLen, out, outLen, rangesIn, numRanges, rangesOut);
  };
}

}  // namespace
}  // namespace guard::api

extern "C" int PLR_SignThenEncrypt(const char* user_id, const char* passw, const char* dest_id, const void* inData,
                                   PLRLONG inDLen, void* outData, PLRLONG* pOutDLen, const char* leftDelim,
                                   const char* rightDelim, const char* mdFormat) {
  using namespace guard;
  return api::Call([&] {
    // Encryption receives the signed message from the work buffer, so the delimiter search in
    // PLR_Encrypt stops before the signature's trailer.
    return api::Combined(inData, inDLen, outData, pOutDLen, mdFormat, api::SignStep(user_id, passw),
                         api::EncryptStep(dest_id, leftDelim, rightDelim));
  });
}

extern "C" int PLR_SignThenEncryptAtOffsets(const char* user_id, const char* passw, const char* dest_id,
                                            const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                                            const RANGE* pRangesIn, short numRanges, RANGE* pRangesOut,
                                            const char* mdFormat) {
  using namespace guard;
  return api::Call([&] {
    // The offsets are checked against the signed message without its trailer, not against inDLen,
    // because PLR_EncryptAtOffsets sees only the work buffer.
    return api::Combined(inData, inDLen, outData, pOutDLen, mdFormat, api::SignStep(user_id, passw),
                         api::EncryptAtOffsetsStep(dest_id, pRangesIn, numRanges, pRangesOut));
  });
}

extern "C" int PLR_EncryptThenSign(const char* user_id, const char* passw, const char* dest_id, const void* inData,
                                   PLRLONG inDLen, void* outData, PLRLONG* pOutDLen, const char* leftDelim,
                                   const char* rightDelim, const char* mdFormat) {
  using namespace guard;
  return api::Call([&] {
    // Here the delimiters are searched in the application's own input, and the signature is made
    // over the encrypted message with its format already set.
    return api::Combined(inData, inDLen, outData, pOutDLen, mdFormat,
                         api::EncryptStep(dest_id, leftDelim, rightDelim), api::SignStep(user_id, passw));
  });
}

extern "C" int PLR_EncryptAtOffsetsThenSign(const char* user_id, const char* passw, const char* dest_id,
                                            const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                                            const RANGE* pRangesIn, short numRanges, RANGE* pRangesOut,
                                            const char* mdFormat) {
  using namespace guard;
  return api::Call([&] {
    return api::Combined(inData, inDLen, outData, pOutDLen, mdFormat,
                         api::EncryptAtOffsetsStep(dest_id, pRangesIn, numRanges, pRangesOut),
                         api::SignStep(user_id, passw));
  });
}

extern "C" int PLR_SetMQFormat(void* buffer, PLRLONG bufLen, const char* mdFormat) {
  using namespace guard;
  if (mdFormat == nullptr) return kInvalidParameters;
  // This check must precede the pointer arithmetic below, which would otherwise land before the
  // start of the buffer.
  if (buffer == nullptr || bufLen < static_cast<PLRLONG>(kTrailerSize)) return kInvalidTrailer;
  unsigned char* message = AsBytes(buffer);
  const int rc = VerifyTrailer(message, bufLen, nullptr);
  if (rc != kOk) return rc;
  // A format shorter than 8 characters is blank-padded, never read past its end.
  unsigned char* field = message + bufLen - kTrailerSize + api::kMdFormatOffset;
  // The field has a fixed width and no terminator. "ABC" is stored as those three characters and
  // five blanks, and a name longer than the field is cut to its width.
  const size_t given = strnlen(mdFormat, kMdFormatSize);
  std::memcpy(field, mdFormat, given);
  std::memset(field + given, ' ', kMdFormatSize - given);
  return kOk;
}
