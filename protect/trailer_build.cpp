/*
 * Assembles the end of a protected message in the caller's buffer: outside block first, then any
 * certificates or recipient sections, and the trailer last. The builders check their arguments,
 * compare the needed length with the capacity, fill a record from NewTrailer and serialize it with
 * AppendTrailer. For several recipients, BuildClusterPrefix runs once per recipient, sharing a
 * ClusterPrefixArea, before BuildClusterTr closes the message. SetTrailerMdFormat patches the
 * format into a message that is already closed.
 */
#include "protect/trailer_build.h"

#include <climits>
#include <cstring>

#include "core/log.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/certembed.h"

namespace guard {
namespace {

constexpr long kTrailerLen = static_cast<long>(kTrailerSize);
constexpr long kInlineLen = static_cast<long>(kInlineBlockSize);
constexpr long kSectionLen = static_cast<long>(kSectionSize);

// Bytes a block takes in front of the trailer or sections.
long OutsideLength(long blockLen) { return blockLen == kInlineLen ? 0 : blockLen; }

// A null block is accepted only with length 0, which is why the copies of possibly empty blocks
// below test the length first.
bool ValidBlock(const uint8_t* block, long len) {
  return len >= 0 && len <= static_cast<long>(kMaxBlockSize) && (block != nullptr || len == 0);
}

// Just the first character is kept, as the trailer has one byte for it; null gives 0.
int8_t CipherType(const char* symEncrypt) { return symEncrypt ? static_cast<int8_t>(*symEncrypt) : 0; }

}  // namespace

long ClampLength(int64_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<long>(len); }

TRAILER NewTrailer(int32_t appID, int32_t type, uint8_t encoding) {
  TRAILER tr = EmptyTrailer();
  tr.anchor = appID;
  tr.version = kTrailerVersion;
  tr.type = type;
  tr.length = static_cast<int32_t>(kTrailerSize);
  tr.ccsid = static_cast<int32_t>(getLocalCCSID());
  tr.msgEncoding = encoding;
  // A no-action trailer keeps mdFormat and msgSourceOS at zero.
  if (type != kTypeNoAction) {
    std::memcpy(tr.mdFormat, kMdFormatString, kMdFormatSize);
    tr.msgSourceOS = kRunningOs;
  }
  switch (type) {
    case kTypeSigned:
      tr.u.sign_tr.chrSetID = kAsciiCharSet;
      break;
    case kTypeEnveloped:
    case kTypeRanges:
      // KeyMember looks at tr.type, so the type has to be assigned before this point.
      KeyMember(tr).chrSetID = kAsciiCharSet;
      break;
    case kTypeRecipients:
      tr.u.clus_tr.chrSetID = kAsciiCharSet;
      break;
    default:
      break;
  }
  return tr;
}

// Does not check for room: the caller must have 208 writable bytes at this address.
void AppendTrailer(const TRAILER& tr, uint8_t* at) {
  TrailerToStrings(tr, std::span<uint8_t, kTrailerSize>(at, kTrailerSize));
}

// Places the wrapped key of an encrypt or range trailer and appends the
// trailer behind it.
static int CloseWithKey(TRAILER& tr, const char* user_id, uint8_t* msg, long* msgLen, long msgSize,
                        const uint8_t* key, long keyLen) {
  if (!msg || !msgLen || *msgLen < 0 || !ValidBlock(key, keyLen)) return kInvalidParameters;
  // Summed in 64 bits so that it cannot overflow where long has 32. For a message of 1000 bytes, a
  // 128-byte key needs 1000 + 128 + 208 = 1336, a 100-byte key 1208.
  const int64_t needed = int64_t{*msgLen} + OutsideLength(keyLen) + kTrailerLen;
  if (needed > msgSize) {
    *msgLen = ClampLength(needed);
    return kOutputTooShort;
  }
  RSA_ENCR& member = KeyMember(tr);
  if (keyLen == kInlineLen) {
    std::memcpy(member.u_encr.key, key, kInlineBlockSize);
    member.keyLen = static_cast<int32_t>(kInlineLen);
  } else {
    if (keyLen > 0) std::memcpy(msg + *msgLen, key, static_cast<size_t>(keyLen));
    // Recorded before msgLen moves on, since the key starts at the old end. member.keyLen stays 0
    // here; LocateBlock finds the key through the blob fields.
    tr.blob_offset = static_cast<int32_t>(*msgLen);
    tr.blob_length = static_cast<int32_t>(keyLen);
    *msgLen += keyLen;
  }
  SetUserId(member.user_id, user_id);
  AppendTrailer(tr, msg + *msgLen);
  *msgLen += kTrailerLen;
  return kOk;
}

// Keys go into the message as they arrive, while sections wait in the area so that they end up
// side by side behind the last key. Three 128-byte keys after 1000 bytes lie at 1000, 1128 and
// 1256; the sections then take 3 * 156 = 468 bytes from 1384, and msgLen ends at 1852.
int BuildClusterPrefix(const char* user_id, uint8_t* msg, long* msgLen, long msgSize, const uint8_t* key,
                       long keyLen, long numPrefixes, ClusterPrefixArea& area) {
  if (!msg || !msgLen || *msgLen < 0 || !ValidBlock(key, keyLen) || keyLen == 0 || numPrefixes < 1 ||
      area.currentPrefix >= numPrefixes)
    return kInvalidParameters;
  if (area.sections.empty()) {
    // Sized once, at the first recipient; the slot positions fit only if later calls pass the same
    // numPrefixes.
    area.sections.assign(static_cast<size_t>(numPrefixes) * kSectionSize, 0);
    area.currentPrefix = 0;
  }
  const bool last = area.currentPrefix + 1 == numPrefixes;
  const int64_t sectionRoom = last ? int64_t{numPrefixes} * kSectionLen : kSectionLen;
  if (int64_t{*msgLen} + OutsideLength(keyLen) + sectionRoom > msgSize) {
    // Dropping the area means the collection must start over with the first recipient. msgLen
    // keeps its value here, including keys appended by earlier calls.
    area = ClusterPrefixArea{};
    return kOutputTooShort;
  }

  RSA_ENCR section;
  std::memset(&section, 0, sizeof section);
  if (keyLen == kInlineLen) {
    std::memcpy(section.u_encr.key, key, kInlineBlockSize);
  } else {
    std::memcpy(msg + *msgLen, key, static_cast<size_t>(keyLen));
    section.u_encr.keyOffset = static_cast<int32_t>(*msgLen);
    *msgLen += keyLen;
  }
  SetUserId(section.user_id, user_id);
  section.chrSetID = kAsciiCharSet;
  section.keyLen = static_cast<int32_t>(keyLen);
  uint8_t* slot = area.sections.data() + static_cast<size_t>(area.currentPrefix) * kSectionSize;
  SectionToStrings(section, std::span<uint8_t, kSectionSize>(slot, kSectionSize));

  if (last) {
    std::memcpy(msg + *msgLen, area.sections.data(), area.sections.size());
    *msgLen += static_cast<long>(area.sections.size());
    // Leaves the area empty, ready for another message.
    area = ClusterPrefixArea{};
    return kOk;
  }
  ++area.currentPrefix;
  return kOk;
}

int SetTrailerMdFormat(MutableBytes message, const char* format) {
  // Comes first because the subtraction below would wrap for a shorter message.
  if (message.size() < kTrailerSize) return kInvalidTrailer;
  if (int rc = VerifyTrailer(message.data(), static_cast<long>(message.size()), nullptr); rc != kOk) return rc;
  // Writes at size - 208 + 180, so at 1180 in a message of 1208 bytes. format must supply 8
  // readable bytes and needs no terminator.
  std::memcpy(message.data() + message.size() - kTrailerSize + kMdFormatWireOffset, format, kMdFormatSize);
  return kOk;
}

}  // namespace guard

using namespace guard;

int BuildSignTr(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len,
                const unsigned char* sign_b, long sign_blen, unsigned char* out_msg, long* out_len,
                unsigned char encoding, unsigned char signingAlgorithm, const CERT_OPTIONS* certOptions,
                CERTC_CTX ctx, const unsigned char* HMAC, long HMACLen) {
  if (!out_len || !out_msg || msg_len < 0 || (!msg && msg_len > 0) || !ValidBlock(sign_b, sign_blen) ||
      (signingAlgorithm == kSignHmacSha1 && (!HMAC || HMACLen < 0 || HMACLen > kInlineLen)))
    return kInvalidParameters;
  // Read before out_len is overwritten with a result.
  const long capacity = *out_len;
  const int64_t needed = int64_t{msg_len} + OutsideLength(sign_blen) + kTrailerLen;
  if (needed > capacity) {
    *out_len = ClampLength(needed);
    return kOutputTooShort;
  }
  // memmove allows msg and out_msg to overlap. The message must be moved before the block is
  // written behind it.
  if (msg_len > 0) std::memmove(out_msg, msg, static_cast<size_t>(msg_len));
  TRAILER tr = NewTrailer(appID, kTypeSigned, encoding);
  long pos = msg_len;
  if (sign_blen == kInlineLen) {
    std::memcpy(tr.u.sign_tr.signBuf, sign_b, kInlineBlockSize);
    tr.u.sign_tr.sigLen = static_cast<int32_t>(kInlineLen);
  } else {
    if (sign_blen > 0) std::memcpy(out_msg + pos, sign_b, static_cast<size_t>(sign_blen));
    tr.blob_offset = static_cast<int32_t>(pos);
    tr.blob_length = static_cast<int32_t>(sign_blen);
    pos += sign_blen;
    if (signingAlgorithm == kSignHmacSha1 && HMACLen > 0)
      std::memcpy(tr.u.sign_tr.signBuf, HMAC, static_cast<size_t>(HMACLen));
  }

  // The certificate area goes between the block and the trailer.
  long certsLen = capacity - pos;
  // certsLen offers all remaining space, including what the trailer needs, so the sum is tested
  // again after embedding. With capacity 2000 and pos 1128, 700 bytes of certificates fit the 872
  // offered, but 1128 + 700 + 208 = 2036 does not, and 2036 is reported.
  long tableLen = 0;
  const int rc = Embedding().EmbedCerts(ctx, certOptions, user_id, out_msg + pos, &certsLen, &tableLen);
  if (rc != kOk) {
    // With this status certsLen is taken as the length needed; other failures leave out_len
    // unchanged.
    if (rc == kOutputTooShort) *out_len = ClampLength(int64_t{pos} + certsLen + kTrailerLen);
    return rc;
  }
  if (int64_t{pos} + certsLen + kTrailerLen > capacity) {
    LogFormat("BuildSignTr: certs_len (%d) > buffer len (%d)\n", static_cast<int>(certsLen),
              static_cast<int>(capacity - pos - kTrailerLen));
    *out_len = ClampLength(int64_t{pos} + certsLen + kTrailerLen);
    return kOutputTooShort;
  }
  if (certsLen > 0) {
    // length covers the certificate area too: 700 bytes of certificates give 908. Without
    // certificates it stays 208 and the table fields stay 0.
    tr.length = static_cast<int32_t>(kTrailerLen + certsLen);
    tr.cert_tbl_offset = static_cast<int32_t>(pos);
    tr.cert_tbl_length = static_cast<int32_t>(tableLen);
    pos += certsLen;
  }
  SetUserId(tr.u.sign_tr.user_id, user_id);
  tr.msgSigningAlgorithm = signingAlgorithm;
  AppendTrailer(tr, out_msg + pos);
  *out_len = pos + kTrailerLen;
  return kOk;
}

int BuildEncryptTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                   const unsigned char* key, long keyLen, unsigned char encoding, const char* symEncrypt) {
  TRAILER tr = NewTrailer(appID, kTypeEnveloped, encoding);
  tr.msgSymEncrypt = CipherType(symEncrypt);
  return CloseWithKey(tr, user_id, msg, msgLen, msgSize, key, keyLen);
}

int BuildRangeTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                 const unsigned char* key, long keyLen, unsigned char encoding, const char* symEncrypt,
                 short nRanges) {
  if (nRanges < 0) return kInvalidParameters;
  TRAILER tr = NewTrailer(appID, kTypeRanges, encoding);
  tr.msgSymEncrypt = CipherType(symEncrypt);
  // Survives CloseWithKey, which fills in only the rKey part of this member and the blob fields.
  tr.u.range_tr.nRanges = nRanges;
  return CloseWithKey(tr, user_id, msg, msgLen, msgSize, key, keyLen);
}

int BuildClusterTr(int32_t appID, const char* user_id, unsigned char* msg, long* msgLen, long msgSize,
                   long nDestinationIDs, short nRanges, unsigned char encoding, const char* symEncrypt) {
  // The upper limit keeps nDestinationIDs within its 32-bit wire field.
  if (!msg || !msgLen || *msgLen < 0 || nDestinationIDs < 0 || nDestinationIDs > INT32_MAX || nRanges < 0)
    return kInvalidParameters;
  const int64_t needed = int64_t{*msgLen} + kTrailerLen;
  if (needed > msgSize) {
    *msgLen = ClampLength(needed);
    return kOutputTooShort;
  }
  TRAILER tr = NewTrailer(appID, kTypeRecipients, encoding);
  tr.msgSymEncrypt = CipherType(symEncrypt);
  tr.u.clus_tr.nDestinationIDs = static_cast<int32_t>(nDestinationIDs);
  tr.u.clus_tr.nRanges = nRanges;
  SetUserId(tr.u.clus_tr.user_id, user_id);
  AppendTrailer(tr, msg + *msgLen);
  *msgLen += kTrailerLen;
  return kOk;
}

int BuildVoidTr(int32_t appID, const char* user_id, const unsigned char* msg, long msg_len, unsigned char* out_msg,
                long* out_len, unsigned char encoding) {
  if (!out_len || msg_len < 0 || (!msg && msg_len > 0) || !out_msg) return kInvalidParameters;
  const int64_t needed = int64_t{msg_len} + kTrailerLen;
  // Must be saved before the next statement replaces out_len, or the size test would compare the
  // needed length with itself.
  const long capacity = *out_len;
  *out_len = ClampLength(needed);
  if (needed > capacity) return kOutputTooShort;
  if (msg_len > 0) std::memmove(out_msg, msg, static_cast<size_t>(msg_len));
  TRAILER tr = NewTrailer(appID, kTypeNoAction, encoding);
  SetUserId(tr.u.void_tr.user_id, user_id);
  AppendTrailer(tr, out_msg + msg_len);
  return kOk;
}
