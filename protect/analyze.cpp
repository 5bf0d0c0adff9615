#include "protect/analyze.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/area_lookup.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "protect/area_view.h"
#include "protect/cluster.h"
#include "protect/envelope.h"
#include "protect/range_crypt.h"
#include "protect/verify.h"

namespace guard {
namespace {

constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlZ = 26;
// Source operating-system code of a sender whose text lines end in CR LF.
constexpr uint8_t kWindowsOs = 8;
constexpr int64_t kEntryLen = static_cast<int64_t>(kRangeEntrySize);
constexpr int64_t kSectionLen = static_cast<int64_t>(kSectionSize);

bool KnownType(int32_t type) { return type >= kTypeSigned && type <= kTypeRecipients; }

// Checks every position the trailer names against a message of `inLen`
// bytes whose last `tr.length` bytes are the trailer area.
int CheckPlacement(const TRAILER& tr, int64_t inLen) {
  if (tr.type != kTypeSigned && tr.length > static_cast<int32_t>(kTrailerSize)) return kInvalidTrailer;
  const int64_t body = inLen - tr.length;
  if (tr.blob_length != 0 && (tr.blob_length > static_cast<int32_t>(kMaxBlockSize) ||
                              int64_t{tr.blob_offset} + tr.blob_length > body))
    return kInvalidTrailer;
  switch (tr.type) {
    case kTypeSigned:
      if (tr.cert_tbl_length != 0 &&
          (tr.cert_tbl_length % 16 != 0 || tr.cert_tbl_offset < body ||
           int64_t{tr.cert_tbl_offset} + tr.cert_tbl_length > inLen - static_cast<int64_t>(kTrailerSize)))
        return kInvalidCertTable;
      return kOk;
    case kTypeRanges:
      return int64_t{tr.u.range_tr.nRanges} * kEntryLen + tr.blob_length > body ? kInvalidTrailer : kOk;
    case kTypeRecipients: {
      const int64_t sections = int64_t{tr.u.clus_tr.nDestinationIDs} * kSectionLen;
      const int64_t table = int64_t{tr.u.clus_tr.nRanges} * kEntryLen;
      return sections + table > body ? kInvalidTrailer : kOk;
    }
    default:
      return kOk;
  }
}

int CheckOrigin(int32_t appID, const TRAILER& tr) {
  if (tr.type == kTypeNoAction || tr.anchor == appID) return kOk;
  if (appID == kAnchorAppl && tr.anchor == kAnchorNode) return kTrailerByChannelExit;
  if (appID == kAnchorNode && tr.anchor == kAnchorAppl) return kTrailerByApplication;
  return kInvalidTrailer;
}

// The certificate toolkit context of the calling thread's data area, if any.
CERTC_CTX AreaCertContext() {
  std::optional<ProtectionArea> area;
  return AreaLookup<ProtectionArea>::Find(1, area) == kOk ? area->ctx : nullptr;
}

// An application's text from another platform: the local character set, and
// the sender's CR LF line ends made LF. A conversion that fails leaves the
// text as it came.
void ConvertPayloadText(const TRAILER& tr, unsigned char* text, long& length) {
  if (tr.anchor != kAnchorAppl || std::memcmp(tr.mdFormat, kMdFormatString, kMdFormatSize) != 0 || length <= 0)
    return;
  const int n = static_cast<int>(length);
  if (tr.version <= 2) {
    ConvertString(text, n, tr.msgEncoding);
  } else if (getLocalCCSID() != -1 && ConvertStringUsingCCSID(text, n, tr.ccsid) != kOk) {
    ConvertString(text, n, tr.msgEncoding);
  }
  if (tr.msgEncoding != kOtherCharSet && tr.msgSourceOS == kWindowsOs) length = stripcr(text, length);
}

}  // namespace

}  // namespace guard

using namespace guard;

int VerifyTrailer(const unsigned char* buffer, long bufLen, long* trailerOffset) {
  if (!buffer || bufLen < static_cast<long>(kTrailerTailSize)) return kInvalidTrailer;
  ByteReader r(buffer + bufLen - 12, 12);
  int32_t anchor = 0, version = 0, type = 0;
  r.ReadI32(anchor);
  r.ReadI32(version);
  r.ReadI32(type);
  if ((anchor != kAnchorAppl && anchor != kAnchorNode) || !KnownType(type)) return kInvalidTrailer;
  if (version < 2) return kInvalidTrailerVersion;
  if (trailerOffset) *trailerOffset = bufLen - static_cast<long>(kTrailerSize);
  return kOk;
}

int GetTrailer(int32_t appID, const unsigned char* inMsg, long inLen, TRAILER* pTr) {
  if (!pTr) return kInvalidParameters;
  int rc = VerifyTrailer(inMsg, inLen, nullptr);
  if (rc != kOk) return rc;

  int32_t length = 0;
  ByteReader(inMsg + inLen - kTrailerTailSize, 4).ReadI32(length);
  if (length < static_cast<int32_t>(kTrailerTailSize) || length > inLen) return kInvalidTrailer;

  // A short trailer of an older version sits at the end of a cleared one.
  std::array<uint8_t, kTrailerSize> wire;
  const size_t copied = length < static_cast<int32_t>(kTrailerSize) ? static_cast<size_t>(length) : kTrailerSize;
  std::memset(wire.data(), 0, kTrailerSize - copied);
  std::memcpy(wire.data() + kTrailerSize - copied, inMsg + inLen - copied, copied);

  rc = TrailerToNumbers(wire, *pTr);
  if (rc != kOk) return rc;
  if (pTr->version < 2) return kInvalidTrailerVersion;
  rc = CheckOrigin(appID, *pTr);
  if (rc != kOk) return rc;
  return CheckPlacement(*pTr, inLen);
}

namespace {

// A receiver the caller names opens only what is sealed for it: a message
// sealed for another user gets 1053 (the receiver's key did not seal it) and
// a line that names its recipient, rather than a password check against the
// other user's record that would answer "Invalid password".
int CheckReceiver(const char* user_id, const TRAILER& tr) {
  if (user_id == nullptr || *user_id == '\0') return kOk;
  if (tr.type != kTypeEnveloped && tr.type != kTypeRanges) return kOk;
  const char* recipient = tr.type == kTypeEnveloped ? tr.u.rsa_encr_tr.user_id : tr.u.range_tr.rKey.user_id;
  const size_t length = strnlen(recipient, kUserIdFieldSize);
  if (strnlen(user_id, kUserIdFieldSize) == length && std::memcmp(user_id, recipient, length) == 0) return kOk;
  LogFormat("The message is sealed for <%.*s>, not for <%.*s>: only <%.*s> opens it\n", static_cast<int>(length),
            recipient, static_cast<int>(strnlen(user_id, kUserIdFieldSize)), user_id, static_cast<int>(length),
            recipient);
  return kRecipientKeyNotCurrent;
}

}  // namespace

int AnalyzeMsg(int32_t appID, const char* user_id, const char* passw, const unsigned char* inMsg, long inLen,
               unsigned char* outMsg, long* pOutLen, KEYREUSE* pKeyReuse, long* srv_reason,
               const RANGE* pInRangesForDecryptAtOffset, short numRangesForDecryptAtOffset,
               RANGE* pOutRangesFromDecryptAtOffset, CERTC_CTX ctx) {
  if (!pOutLen || (!outMsg && *pOutLen > 0)) return kInvalidParameters;
  TRAILER tr;
  int rc = GetTrailer(appID, inMsg, inLen, &tr);
  if (rc != kOk) return rc;

  std::vector<uint8_t> converted;
  Bytes body(inMsg, static_cast<size_t>(inLen - tr.length));
  if (tr.type == kTypeRecipients) {
    rc = ConvertClusterTrailer(user_id, {inMsg, static_cast<size_t>(inLen)}, tr, converted);
    if (rc != kOk) return rc;
    body = converted;
  }
  const long bodyLen = static_cast<long>(body.size());
  if (rc = CheckReceiver(user_id, tr); rc != kOk) return rc;

  switch (tr.type) {
    case kTypeSigned:
      rc = VerifyMessage(&tr, inMsg, bodyLen, outMsg, pOutLen, ctx ? ctx : AreaCertContext());
      break;
    case kTypeEnveloped:
      rc = OpenMsgEnvelope(&tr, passw, body.data(), bodyLen, outMsg, pOutLen, pKeyReuse, srv_reason);
      break;
    case kTypeNoAction:
      if (*pOutLen < bodyLen) return kOutputTooShort;
      if (bodyLen > 0) std::memcpy(outMsg, body.data(), body.size());
      *pOutLen = bodyLen;
      break;
    case kTypeRanges:
      rc = DecryptRanges(&tr, passw, body.data(), bodyLen, outMsg, pOutLen, pInRangesForDecryptAtOffset,
                         numRangesForDecryptAtOffset, pOutRangesFromDecryptAtOffset);
      break;
    default:
      return kInvalidTrailer;
  }
  if (rc == kOk) ConvertPayloadText(tr, outMsg, *pOutLen);
  return rc;
}

long stripcr(unsigned char* buffer, long length) {
  if (!buffer || length <= 0) return 0;
  long out = 0;
  for (long in = 0; in < length; ++in) {
    if (buffer[in] == kCarriageReturn && in + 1 < length && buffer[in + 1] == kLineFeed) continue;
    buffer[out++] = buffer[in];
  }
  return buffer[out - 1] == kCtrlZ ? out - 1 : out;
}
