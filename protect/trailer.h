// The trailer that ends every protected message, its members, the recipient
// sections of multi-recipient messages and the range table entries.
//
// On the wire every number is big-endian and the trailer is exactly 208 bytes;
// inside the process a trailer is the host record below, filled from the wire
// field by field (TrailerToNumbers) and written back the same way
// (TrailerToStrings). The members of `u` overlap as they do on the wire: only
// the member that the trailer's type names is meaningful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/codepage.h"
#include "protect/range_record.h"

extern "C" {

typedef struct sign_str {
  char user_id[48];
  int32_t sigLen;
  uint8_t signBuf[100];
  uint8_t chrSetID;
} SIGN_STR;

typedef struct rsa_encr {
  char user_id[48];
  int32_t keyLen;
  union {
    uint8_t key[100];
    int32_t keyOffset;  // recipient sections: where a key of another size lies
  } u_encr;
  uint8_t chrSetID;
} RSA_ENCR, *PRSA_ENCR;

typedef struct range_trailer {
  RSA_ENCR rKey;
  int16_t nRanges;
} RANGE_TR;

typedef struct cluster_trailer {
  int32_t nDestinationIDs;
  int16_t nRanges;
  char user_id[48];
  uint8_t chrSetID;
} CLUSTER_TR;

typedef struct noaction_trailer {
  char user_id[48];
} VOID_TR;

typedef struct trailer {
  int32_t cert_tbl_offset;
  int32_t cert_tbl_length;
  int32_t blob_offset;
  int32_t blob_length;
  int32_t ccsid;
  union {
    SIGN_STR sign_tr;
    RSA_ENCR rsa_encr_tr;
    RANGE_TR range_tr;
    VOID_TR void_tr;
    CLUSTER_TR clus_tr;
  } u;
  char mdFormat[8];
  uint8_t msgEncoding;
  int8_t msgSymEncrypt;
  uint8_t msgSigningAlgorithm;
  uint8_t msgSourceOS;
  int32_t length;
  int32_t anchor;
  int32_t version;
  int32_t type;
} TRAILER, *PTRAILER;

}  // extern "C"

namespace guard {

inline constexpr size_t kTrailerSize = 208;
// length, anchor, version and type: the part every trailer version carries.
inline constexpr size_t kTrailerTailSize = 16;
inline constexpr size_t kUserIdFieldSize = 48;
// A signature or wrapped key of exactly this size travels inside the trailer
// or section instead of in front of it.
inline constexpr size_t kInlineBlockSize = 100;
inline constexpr size_t kSectionSize = 156;
inline constexpr size_t kRangeEntrySize = 8;
// An RSA operation yields at most one 2048-bit modulus.
inline constexpr size_t kMaxBlockSize = 256;
inline constexpr size_t kMdFormatSize = 8;

static_assert(sizeof(SIGN_STR::user_id) == kUserIdFieldSize && sizeof(RSA_ENCR::u_encr) == kInlineBlockSize &&
              sizeof(TRAILER::mdFormat) == kMdFormatSize);

inline constexpr int32_t kAnchorAppl = 0x4150504C;  // "APPL": application interfaces
inline constexpr int32_t kAnchorNode = 0x4E4F4445;  // "NODE": exits and the command-queue path
inline constexpr int32_t kTrailerVersion = 5;

enum TrailerType : int32_t {
  kTypeSigned = 256,
  kTypeEnveloped = 257,
  kTypeNoAction = 258,
  kTypeRanges = 259,
  kTypeRecipients = 260,
};

// msgSigningAlgorithm values.
enum SigningAlgorithm : uint8_t {
  kSignDefault = 0,  // not configured: RSA with MD5
  kSignRsaMd5 = 1,
  kSignRsaSha1 = 2,
  kSignHmacSha1 = 3,
};

inline constexpr char kMdFormatString[kMdFormatSize + 1] = "MQSTR   ";
// Where mdFormat lies in the 208 wire bytes.
inline constexpr size_t kMdFormatWireOffset = 180;

// A cleared host trailer (all members zero).
TRAILER EmptyTrailer();

// The member that holds the recipient's key in a type-257 or type-259 trailer.
RSA_ENCR& KeyMember(TRAILER& tr);
const RSA_ENCR& KeyMember(const TRAILER& tr);

// Host order to the 208-byte wire form. Unused bytes are written as zeros.
void TrailerToStrings(const TRAILER& tr, std::span<uint8_t, kTrailerSize> wire);

// Wire form to host numbers without touching the text fields. Refuses with
// 1031 a member whose counts or lengths cannot be right (negative counts, an
// inline block above 100 bytes, a user id without terminator) and with 1142 a
// negative certificate table field. Fields the trailer's version does not
// carry read as zero.
int TrailerFieldsToNumbers(std::span<const uint8_t, kTrailerSize> wire, TRAILER& tr);

// TrailerFieldsToNumbers, then the text fields converted to the local code
// page (ConvertFields).
int TrailerToNumbers(std::span<const uint8_t, kTrailerSize> wire, TRAILER& tr);

// The signature or wrapped-key block of a received message whose trailer has
// been removed (`body`): from version 4 on a block of `blob_length` bytes at
// `blob_offset`, else the trailer's own 100-byte field with `sigLen` or
// `keyLen` bytes. `payloadLen` is what precedes an outside block. A block that
// lies outside the body, or an inline one that is empty or above 100 bytes,
// is refused with 1031.
int LocateBlock(const TRAILER& tr, Bytes body, Bytes& block, size_t& payloadLen);

// Converts one received text field in place to the local code page: by the
// sender's CCSID when the trailer version is 3 or later and both CCSIDs are
// known, else (or when that fails) by the character-set code.
int ConvertFields(char* field, int32_t length, uint8_t charSet, int32_t ccsid, int32_t version);
// The same for a user id field: its characters, or all 48 bytes when empty.
int ConvertUserIdField(char (&field)[kUserIdFieldSize], uint8_t charSet, int32_t ccsid, int32_t version);

// One recipient section (an RSA_ENCR of 156 bytes).
void SectionToStrings(const RSA_ENCR& section, std::span<uint8_t, kSectionSize> wire);
int SectionToNumbers(std::span<const uint8_t, kSectionSize> wire, RSA_ENCR& section);

// One range table entry.
bool RangeToStrings(const RANGE& range, ByteWriter& out);
bool RangeToNumbers(ByteReader& in, RANGE& range);

// Length of a user id field: its characters up to the first zero byte, or
// kUserIdFieldSize when it has none (which readers refuse).
size_t UserIdLength(const char (&field)[kUserIdFieldSize]);

// Copies a user id into a fixed field: at most 47 characters, zero-filled.
void SetUserId(char (&field)[kUserIdFieldSize], const char* user_id);

}  // namespace guard
