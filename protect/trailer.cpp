/*
 * Converts trailers, recipient sections and range entries between big-endian wire bytes and host
 * records, and finds the key or signature block a trailer refers to. Reading has two layers:
 * TrailerFieldsToNumbers restores and checks the numbers, then TrailerToNumbers converts the text
 * using the CCSID, version and character set just read. LocateBlock works on a trailer already in
 * host form. The read and write functions must keep the same field order, because position alone
 * identifies a field.
 */
#include "protect/trailer.h"

#include <cstring>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/status.h"
#include "protect/area_view.h"

namespace guard {
namespace {

// Room for the largest member on the wire: a range trailer needs 156 bytes for its key member and
// 2 for nRanges, padded from 158 to 160.
constexpr size_t kMemberSize = 160;

// The sums follow the field order used below: 20 + 160 puts mdFormat at 180, and 8 + 4 + 16 more
// bytes end the trailer at 208.
static_assert(kTrailerSize == 5 * 4 + kMemberSize + kMdFormatSize + 4 + kTrailerTailSize);
static_assert(kMdFormatWireOffset == 5 * 4 + kMemberSize);
static_assert(kSectionSize == kUserIdFieldSize + 4 + kInlineBlockSize + 1 + 3);

// The diagnostic switch of the calling thread's (or channel's) data area.
bool DebugOn() {
  std::optional<ProtectionArea> area;
  return AreaLookup<ProtectionArea>::Find(1, area) == kOk && area->PLRExitDebug == 1;
}

bool HasTerminator(const char (&field)[kUserIdFieldSize]) { return UserIdLength(field) < kUserIdFieldSize; }

// Writes an RSA_ENCR of 156 bytes: the key itself when it is exactly 100
// bytes long, else the offset at which it lies.
void WriteKeyMember(ByteWriter& w, const RSA_ENCR& m) {
  w.WriteBytes(m.user_id, kUserIdFieldSize);
  w.WriteI32(m.keyLen);
  // Both branches write 100 bytes, so chrSetID lands at offset 152 either way; the offset form is
  // 4 bytes and 96 zeros.
  if (m.keyLen == static_cast<int32_t>(kInlineBlockSize)) {
    w.WriteBytes(m.u_encr.key, kInlineBlockSize);
  } else {
    w.WriteI32(m.u_encr.keyOffset);
    w.WriteZeros(kInlineBlockSize - 4);
  }
  w.WriteU8(m.chrSetID);
  w.WriteZeros(3);
}

// Mirror of WriteKeyMember. keyLen selects the union member but not how many bytes are consumed,
// so a wild length cannot shift the reader; callers check keyLen and user_id afterwards.
void ReadKeyMember(ByteReader& r, RSA_ENCR& m) {
  r.ReadBytes(m.user_id, kUserIdFieldSize);
  r.ReadI32(m.keyLen);
  if (m.keyLen == static_cast<int32_t>(kInlineBlockSize)) {
    r.ReadBytes(m.u_encr.key, kInlineBlockSize);
  } else {
    r.ReadI32(m.u_encr.keyOffset);
    r.Skip(kInlineBlockSize - 4);
  }
  r.ReadU8(m.chrSetID);
  r.Skip(3);
}

void WriteMember(ByteWriter& w, const TRAILER& tr) {
  const size_t start = w.written();
  switch (tr.type) {
    case kTypeSigned:
      w.WriteBytes(tr.u.sign_tr.user_id, kUserIdFieldSize);
      w.WriteI32(tr.u.sign_tr.sigLen);
      w.WriteBytes(tr.u.sign_tr.signBuf, kInlineBlockSize);
      w.WriteU8(tr.u.sign_tr.chrSetID);
      break;
    case kTypeEnveloped:
      WriteKeyMember(w, tr.u.rsa_encr_tr);
      break;
    case kTypeRanges:
      WriteKeyMember(w, tr.u.range_tr.rKey);
      w.WriteI16(tr.u.range_tr.nRanges);
      break;
    case kTypeRecipients:
      w.WriteI32(tr.u.clus_tr.nDestinationIDs);
      w.WriteI16(tr.u.clus_tr.nRanges);
      w.WriteBytes(tr.u.clus_tr.user_id, kUserIdFieldSize);
      w.WriteU8(tr.u.clus_tr.chrSetID);
      break;
    case kTypeNoAction:
      w.WriteBytes(tr.u.void_tr.user_id, kUserIdFieldSize);
      break;
    default:
      break;
  }
  // Pads to 160 bytes so that mdFormat starts at 180 whatever the type: a signed member uses 48 +
  // 4 + 100 + 1 = 153 bytes and gets 7 zeros.
  w.WriteZeros(kMemberSize - (w.written() - start));
}

// Reads the member the type names and refuses what cannot be right.
int ReadMember(ByteReader r, TRAILER& tr) {
  switch (tr.type) {
    case kTypeSigned: {
      SIGN_STR& m = tr.u.sign_tr;
      r.ReadBytes(m.user_id, kUserIdFieldSize);
      r.ReadI32(m.sigLen);
      r.ReadBytes(m.signBuf, kInlineBlockSize);
      r.ReadU8(m.chrSetID);
      // A sigLen of 0 passes, because a signature outside the trailer leaves it 0 and is described
      // by the blob fields instead.
      if (!HasTerminator(m.user_id) || m.sigLen < 0 || m.sigLen > static_cast<int32_t>(kInlineBlockSize))
        return kInvalidTrailer;
      return kOk;
    }
    case kTypeEnveloped:
    case kTypeRanges: {
      RSA_ENCR& m = KeyMember(tr);
      ReadKeyMember(r, m);
      if (tr.type == kTypeRanges) {
        r.ReadI16(tr.u.range_tr.nRanges);
        if (tr.u.range_tr.nRanges < 0) return kInvalidTrailer;
      }
      if (!HasTerminator(m.user_id) || m.keyLen < 0 || m.keyLen > static_cast<int32_t>(kInlineBlockSize))
        return kInvalidTrailer;
      return kOk;
    }
    case kTypeRecipients: {
      CLUSTER_TR& m = tr.u.clus_tr;
      r.ReadI32(m.nDestinationIDs);
      r.ReadI16(m.nRanges);
      r.ReadBytes(m.user_id, kUserIdFieldSize);
      r.ReadU8(m.chrSetID);
      if (!HasTerminator(m.user_id) || m.nDestinationIDs < 0 || m.nRanges < 0) return kInvalidTrailer;
      return kOk;
    }
    case kTypeNoAction:
      r.ReadBytes(tr.u.void_tr.user_id, kUserIdFieldSize);
      return HasTerminator(tr.u.void_tr.user_id) ? kOk : kInvalidTrailer;
    default:
      return kInvalidTrailer;
  }
}

}  // namespace

TRAILER EmptyTrailer() {
  TRAILER tr;
  std::memset(&tr, 0, sizeof tr);
  return tr;
}

RSA_ENCR& KeyMember(TRAILER& tr) {
  return tr.type == kTypeRanges ? tr.u.range_tr.rKey : tr.u.rsa_encr_tr;
}

const RSA_ENCR& KeyMember(const TRAILER& tr) {
  return tr.type == kTypeRanges ? tr.u.range_tr.rKey : tr.u.rsa_encr_tr;
}

size_t UserIdLength(const char (&field)[kUserIdFieldSize]) { return strnlen(field, kUserIdFieldSize); }

// Clearing first keeps remains of an earlier id off the wire. Copying at most 47 bytes leaves the
// last one zero, and a null user_id gives an empty field.
void SetUserId(char (&field)[kUserIdFieldSize], const char* user_id) {
  std::memset(field, 0, kUserIdFieldSize);
  if (user_id) std::memcpy(field, user_id, strnlen(user_id, kUserIdFieldSize - 1));
}

void TrailerToStrings(const TRAILER& tr, std::span<uint8_t, kTrailerSize> wire) {
  ByteWriter w(wire);
  w.WriteI32(tr.cert_tbl_offset);
  w.WriteI32(tr.cert_tbl_length);
  w.WriteI32(tr.blob_offset);
  w.WriteI32(tr.blob_length);
  w.WriteI32(tr.ccsid);
  WriteMember(w, tr);
  w.WriteBytes(tr.mdFormat, kMdFormatSize);
  w.WriteU8(tr.msgEncoding);
  w.WriteU8(static_cast<uint8_t>(tr.msgSymEncrypt));
  w.WriteU8(tr.msgSigningAlgorithm);
  w.WriteU8(tr.msgSourceOS);
  w.WriteI32(tr.length);
  w.WriteI32(tr.anchor);
  w.WriteI32(tr.version);
  w.WriteI32(tr.type);
}

int TrailerFieldsToNumbers(std::span<const uint8_t, kTrailerSize> wire, TRAILER& tr) {
  std::memset(&tr, 0, sizeof tr);
  ByteReader r(wire);
  ByteReader member;
  uint8_t sym = 0;
  r.ReadI32(tr.cert_tbl_offset);
  r.ReadI32(tr.cert_tbl_length);
  r.ReadI32(tr.blob_offset);
  r.ReadI32(tr.blob_length);
  r.ReadI32(tr.ccsid);
  // The type that tells how to read the member stands in the last 4 bytes, so these 160 bytes are
  // set aside and decoded once it is known.
  r.ReadSub(kMemberSize, member);
  r.ReadBytes(tr.mdFormat, kMdFormatSize);
  r.ReadU8(tr.msgEncoding);
  r.ReadU8(sym);
  r.ReadU8(tr.msgSigningAlgorithm);
  r.ReadU8(tr.msgSourceOS);
  r.ReadI32(tr.length);
  r.ReadI32(tr.anchor);
  r.ReadI32(tr.version);
  r.ReadI32(tr.type);
  tr.msgSymEncrypt = static_cast<int8_t>(sym);

  // Older versions did not carry these fields; whatever lies there is not theirs.
  if (tr.version <= 3) tr.blob_offset = tr.blob_length = 0;
  // Clearing has to precede the sign checks, or an older trailer with stray negative values there
  // would be refused. Version 4 loses just the certificate table fields; version 5 keeps both
  // pairs.
  if (tr.version <= 4) tr.cert_tbl_offset = tr.cert_tbl_length = 0;
  if (tr.blob_offset < 0 || tr.blob_length < 0) return kInvalidTrailer;
  if (tr.cert_tbl_offset < 0 || tr.cert_tbl_length < 0) return kInvalidCertTable;
  return ReadMember(member, tr);
}

int LocateBlock(const TRAILER& tr, Bytes body, Bytes& block, size_t& payloadLen) {
  if (tr.version > 3 && tr.blob_length != 0) {
    const auto offset = static_cast<size_t>(tr.blob_offset);
    const auto length = static_cast<size_t>(tr.blob_length);
    // The sign tests use the int32 fields because -1 cast to size_t becomes huge. Testing offset
    // first keeps the subtraction from wrapping. With a body of 1128 bytes, blob_offset 1000 and
    // blob_length 128, the block ends exactly at the body's end and payloadLen becomes 1000.
    if (tr.blob_offset < 0 || tr.blob_length < 0 || length > kMaxBlockSize || offset > body.size() ||
        length > body.size() - offset)
      return kInvalidTrailer;
    block = body.subspan(offset, length);
    payloadLen = body.size() - length;
    return kOk;
  }
  const bool signature = tr.type == kTypeSigned;
  const int32_t length = signature ? tr.u.sign_tr.sigLen : KeyMember(tr).keyLen;
  if (length <= 0 || length > static_cast<int32_t>(kInlineBlockSize)) return kInvalidTrailer;
  // This block points into tr, not into body, so tr must outlive it and stay unchanged.
  block = Bytes(signature ? tr.u.sign_tr.signBuf : KeyMember(tr).u_encr.key, static_cast<size_t>(length));
  payloadLen = body.size();
  return kOk;
}

void SectionToStrings(const RSA_ENCR& section, std::span<uint8_t, kSectionSize> wire) {
  ByteWriter w(wire);
  WriteKeyMember(w, section);
}

// A section has no blob fields, so keyLen itself gives the size of an outside key and may reach
// 256, where a trailer's key member stops at 100.
int SectionToNumbers(std::span<const uint8_t, kSectionSize> wire, RSA_ENCR& section) {
  std::memset(&section, 0, sizeof section);
  ByteReader r(wire);
  ReadKeyMember(r, section);
  if (!HasTerminator(section.user_id)) return kInvalidTrailer;
  if (section.keyLen <= 0 || section.keyLen > static_cast<int32_t>(kMaxBlockSize)) return kInvalidTrailer;
  // Just the sign can be judged here; the user of keyOffset must compare it and keyLen with the
  // message length.
  if (section.keyLen != static_cast<int32_t>(kInlineBlockSize) && section.u_encr.keyOffset < 0)
    return kInvalidTrailer;
  return kOk;
}

bool RangeToStrings(const RANGE& range, ByteWriter& out) {
  return out.WriteI32(range.offset) && out.WriteI16(range.length) && out.WriteZeros(2);
}

bool RangeToNumbers(ByteReader& in, RANGE& range) {
  // Taking the whole 8-byte entry moves the reader past the two filler bytes, so the next call
  // starts at the next entry.
  ByteReader entry;
  if (!in.ReadSub(kRangeEntrySize, entry)) return false;
  entry.ReadI32(range.offset);
  entry.ReadI16(range.length);
  range.unused = 0;
  return true;
}

}  // namespace guard

namespace guard {

int ConvertFields(char* field, int32_t length, uint8_t charSet, int32_t ccsid, int32_t version) {
  // A CCSID of 0 counts as unknown. A failed CCSID conversion is at most logged, and the
  // character-set conversion then decides the result.
  if (version >= 3 && ccsid != 0 && getLocalCCSID() != 0) {
    const int rc = ConvertStringUsingCCSID(field, length, ccsid);
    if (rc == kOk) return kOk;
    if (DebugOn())
      LogFormat("ConvertFields(): Warning - CCSID conversion failed with rc=%d (%s); using default conversion.\n", rc,
                ErrorMsg(rc));
  }
  return ConvertString(field, length, charSet);
}

// For a non-empty id the terminator is not converted: a 5-character id converts 5 bytes and leaves
// the 43 zeros behind it.
int ConvertUserIdField(char (&field)[kUserIdFieldSize], uint8_t charSet, int32_t ccsid, int32_t version) {
  const size_t length = UserIdLength(field);
  const int rc =
      ConvertFields(field, static_cast<int32_t>(length == 0 ? kUserIdFieldSize : length), charSet, ccsid, version);
  if (rc != kOk) return rc;
  // An empty field is converted whole; a table may have turned its zeros into text.
  return HasTerminator(field) ? kOk : kInvalidTrailer;
}

int TrailerToNumbers(std::span<const uint8_t, kTrailerSize> wire, TRAILER& tr) {
  int rc = TrailerFieldsToNumbers(wire, tr);
  if (rc != kOk) return rc;
  switch (tr.type) {
    case kTypeSigned:
      rc = ConvertUserIdField(tr.u.sign_tr.user_id, tr.u.sign_tr.chrSetID, tr.ccsid, tr.version);
      if (rc != kOk) return rc;
      return ConvertFields(tr.mdFormat, kMdFormatSize, tr.u.sign_tr.chrSetID, tr.ccsid, tr.version);
    case kTypeEnveloped:
    case kTypeRanges: {
      RSA_ENCR& m = KeyMember(tr);
      rc = ConvertUserIdField(m.user_id, m.chrSetID, tr.ccsid, tr.version);
      if (rc != kOk) return rc;
      return ConvertFields(tr.mdFormat, kMdFormatSize, m.chrSetID, tr.ccsid, tr.version);
    }
    case kTypeRecipients:
      // The format stays in the sender's code page until the receiver's trailer is made from it.
      return ConvertUserIdField(tr.u.clus_tr.user_id, tr.u.clus_tr.chrSetID, tr.ccsid, tr.version);
    // Only kTypeNoAction arrives here, since ReadMember refuses unknown types; its member has no
    // chrSetID, so user_id stays as received.
    default:
      return kOk;
  }
}

}  // namespace guard
