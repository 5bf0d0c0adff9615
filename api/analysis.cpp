// Analysis calls: remove one or several trailers of a message made by an
// application, report what the outermost trailer is, count delimited ranges
// and hand out a user's public key.
#include <array>
#include <cstdlib>
#include <cstring>

#include "api/call.h"
#include "api/thread_context.h"
#include "core/bytes.h"
#include "core/status.h"
#include "guard_api.h"
#include "keystore/key_lookup.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/analyze.h"
#include "protect/ranges.h"
#include "protect/trailer.h"

namespace guard::api {
namespace {

// The offsets variant's ranges; empty for the other calls.
struct AtOffsets {
  const RANGE* in = nullptr;
  short count = 0;
  RANGE* out = nullptr;
};

int AnalyzeOne(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg,
               PLRLONG* pOutLen, const AtOffsets& ranges) {
  if (ThreadContext() == nullptr) return kNoThreadStorage;
  if (pOutLen == nullptr) return kInvalidParameters;
  long length = *pOutLen;
  long reason = 0;
  const int rc = AnalyzeMsg(kAnchorAppl, user_id, passw, static_cast<const unsigned char*>(inMsg), inLen,
                            static_cast<unsigned char*>(outMsg), &length, nullptr, &reason, ranges.in, ranges.count,
                            ranges.out, nullptr);
  *pOutLen = static_cast<PLRLONG>(length);
  return rc;
}

// Copies a message body; an empty one may come without any buffer.
void CopyBody(void* to, const void* from, PLRLONG length) {
  if (length > 0) std::memcpy(to, from, static_cast<size_t>(length));
}

// Removes up to `requested` trailers, the first from `inMsg`, each further one
// from a copy of the previous result; stores how many were removed.
int AnalyzeStacked(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg,
                   PLRLONG* pOutLen, PLRLONG* pNumTrailers, PLRLONG requested, const AtOffsets& ranges) {
  int rc = AnalyzeOne(user_id, passw, inMsg, inLen, outMsg, pOutLen, ranges);
  if (rc != kOk) {
    *pNumTrailers = 0;
    return rc;
  }
  crypto::SecureBuffer work(static_cast<size_t>(*pOutLen));
  PLRLONG removed = 1;
  while (removed < requested && rc == kOk) {
    const PLRLONG current = *pOutLen;
    CopyBody(work.data(), outMsg, current);
    PLRLONG length = current;
    rc = AnalyzeOne(user_id, passw, work.data(), current, outMsg, &length, ranges);
    if (rc == kOk) {
      *pOutLen = length;
      ++removed;
    } else {
      // The caller keeps the last good result.
      CopyBody(outMsg, work.data(), current);
    }
  }
  *pNumTrailers = removed;
  return rc;
}

}  // namespace
}  // namespace guard::api

extern "C" int PLR_Analyze(const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg, PLRLONG* pOutLen) {
  using namespace guard;
  return api::Call(
      [&] { return api::AnalyzeOne(nullptr, passw, inMsg, inLen, outMsg, pOutLen, {}); });
}

extern "C" int PLR_AnalyzeMultiple(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                                   void* outMsg, PLRLONG* pOutLen) {
  using namespace guard;
  return api::Call(
      [&] { return api::AnalyzeOne(user_id, passw, inMsg, inLen, outMsg, pOutLen, {}); });
}

extern "C" int PLR_AnalyzeAll(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                              void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers) {
  using namespace guard;
  if (pNumTrailers == nullptr) return kTrailerCountMissing;
  if (*pNumTrailers < 1) return kTrailerCountInvalid;
  return api::Call([&] {
    return api::AnalyzeStacked(user_id, passw, inMsg, inLen, outMsg, pOutLen, pNumTrailers, *pNumTrailers, {});
  });
}

extern "C" int PLR_AnalyzeAtOffsets(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                                    void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers,
                                    const RANGE* pInRangesForAnalyzeAtOffsets, short numRangesForAnalyzeAtOffsets,
                                    RANGE* pOutRanges) {
  using namespace guard;
  if (pNumTrailers == nullptr) return kTrailerCountMissing;
  const PLRLONG requested = *pNumTrailers < 1 ? 1 : *pNumTrailers;
  const api::AtOffsets ranges{pInRangesForAnalyzeAtOffsets, numRangesForAnalyzeAtOffsets, pOutRanges};
  return api::Call([&] {
    return api::AnalyzeStacked(user_id, passw, inMsg, inLen, outMsg, pOutLen, pNumTrailers, requested, ranges);
  });
}

extern "C" void PLR_GetTrailerInfo(const void* inMsg, PLRLONG inLen, PTRAILER_INFO ptinfo) {
  using namespace guard;
  if (ptinfo == nullptr) return;
  ptinfo->type = PLR_TRAILER_NONE;
  const auto* message = static_cast<const unsigned char*>(inMsg);
  if (VerifyTrailer(message, inLen, nullptr) != kOk) return;
  // Read as its own origin would: the report covers exit-made trailers too.
  const int32_t anchor = static_cast<int32_t>(LoadBe32(message + inLen - 12));
  TRAILER tr;
  if (GetTrailer(anchor, message, inLen, &tr) != kOk) return;
  const char* user_id = nullptr;
  switch (tr.type) {
    case kTypeSigned: ptinfo->type = PLR_TRAILER_SIGNED; user_id = tr.u.sign_tr.user_id; break;
    case kTypeEnveloped: ptinfo->type = PLR_TRAILER_ENVELOPE; user_id = tr.u.rsa_encr_tr.user_id; break;
    case kTypeRanges: ptinfo->type = PLR_TRAILER_RANGES; user_id = tr.u.range_tr.rKey.user_id; break;
    case kTypeRecipients: ptinfo->type = PLR_TRAILER_RECIPIENTS; user_id = tr.u.clus_tr.user_id; break;
    case kTypeNoAction:
      ptinfo->type = PLR_TRAILER_NO_ACTION;
      std::memset(ptinfo->user_id, 0, sizeof ptinfo->user_id);
      return;
    default: return;
  }
  std::memset(ptinfo->user_id, 0, sizeof ptinfo->user_id);
  std::memcpy(ptinfo->user_id, user_id, strnlen(user_id, sizeof ptinfo->user_id - 1));
  std::memcpy(ptinfo->mdFormat, tr.mdFormat, sizeof ptinfo->mdFormat);
}

extern "C" int PLR_RangeCount(const void* inMsg, PLRLONG inLen, const char* leftD, const char* rightD) {
  if (inMsg == nullptr || inLen < 0) return 0;
  return static_cast<int>(CountRanges(static_cast<const unsigned char*>(inMsg), inLen, leftD, rightD));
}

extern "C" int PLR_GetKey(const char* user_id, void* publ_k, int* publ_klen) {
  using namespace guard;
  if (user_id == nullptr || publ_k == nullptr || publ_klen == nullptr) return kInvalidParameters;
  return api::Call([&] {
    PPUBLICKEYS keys = nullptr;
    int rc = GetPublicKey(user_id, &keys);
    if (rc == kOk) {
      // The length holds the buffer's capacity on the way in, as for every
      // other output: a key that does not fit gets 1030 and the length it
      // needs, and nothing is written.
      const PUBLICKEY& first = keys->keys[0];
      if (first.publ_klen < 0 || first.publ_klen > PLR_PUBLIC_KEY_CAPACITY) {
        rc = kInvalidUserInfoBuffer;
      } else if (*publ_klen < first.publ_klen) {
        *publ_klen = first.publ_klen;
        rc = kOutputTooShort;
      } else {
        std::memcpy(publ_k, first.publ_k, static_cast<size_t>(first.publ_klen));
        *publ_klen = first.publ_klen;
      }
    }
    std::free(keys);
    return rc;
  });
}
