// The entries of the public-key directory: the signed 152-byte attribute
// record, the twelve attributes a reader asks for, the checks an entry must
// pass before anything in it is used, and the attributes a writer adds.
//
// Entries come from a server that may lie: every value is bounded by its
// field, must be lower-case hexadecimal with an even number of digits, and
// an empty value counts as a missing attribute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

extern "C" {

// The record both administrator signatures cover, as it stands in the
// directory: numbers big-endian, texts zero-padded.
typedef struct {
  unsigned char PublicKeyHashValue[20];
  char SubjectName[48];
  char IssuerName[48];
  unsigned char LocalCodePage[4];
  unsigned char CertificateHashValue[20];
  unsigned char TrustFlag[4];
  unsigned char AdminFlag[4];
  unsigned char AVAFlag[4];
} PLRPUBLICKEYATTRIBUTES, *PPLRPUBLICKEYATTRIBUTES;

}  // extern "C"

namespace guard::directory {

inline constexpr size_t kAttributeRecordSize = 152;
// The first four fields: the record of the older entry layout.
inline constexpr size_t kAttributeRecordV1Size = 120;
static_assert(sizeof(PLRPUBLICKEYATTRIBUTES) == kAttributeRecordSize);
static_assert(offsetof(PLRPUBLICKEYATTRIBUTES, CertificateHashValue) == kAttributeRecordV1Size);
inline constexpr size_t kSignatureRoom = 256;
inline constexpr size_t kNameRoom = 48;

// Entry kinds (the admin flag) that are not a user's key.
inline constexpr uint32_t kCertificateAuthorityEntry = 8;
inline constexpr uint32_t kCrlEntry = 32;

// The attributes a reader asks for, in the order it asks.
inline constexpr std::array<const char*, 12> kAttributeNames = {
    "pelorinePublicKey",       "pelorineCertificate",    "pelorineSubjectName",     "pelorineIssuerName",
    "pelorineLocalCodePage",   "pelorinePublicKeyHash",  "pelorineCertificateHash", "pelorineAdminSignature",
    "pelorineAdminFlag",       "pelorineNameAVA",        "pelorineTrustFlag",       "pelorineAdminSignatureV300"};

uint32_t NumberOf(const unsigned char (&field)[4]);
// The record's bytes, in the order the signatures cover them.
std::array<uint8_t, kAttributeRecordSize> RecordBytes(const PLRPUBLICKEYATTRIBUTES& record);
// Any of the three flags set: the signature covers the whole record (and so
// the trust flag); else only its first 120 bytes.
bool CoversFlags(const PLRPUBLICKEYATTRIBUTES& record);
size_t SignedLength(const PLRPUBLICKEYATTRIBUTES& record);
// A zero-padded text field up to its first zero byte.
std::string_view TextOf(const char (&field)[kNameRoom]);
// A name field of `record` converted from the entry's code page to the
// local CCSID (left as written when there is no conversion for the pair).
std::string LocalText(const char (&field)[kNameRoom], const PLRPUBLICKEYATTRIBUTES& record);

// One attribute of an entry and its first value, as the directory gave them.
struct FoundAttribute {
  std::string name;
  std::string value;
};

// The most a caller takes of the two values without a fixed field.
struct EntryRoom {
  size_t publicKey = 0;
  size_t certificate = 0;
};

struct DirectoryEntry {
  std::vector<uint8_t> publicKey;
  std::vector<uint8_t> certificate;  // empty: the entry has none
  PLRPUBLICKEYATTRIBUTES attributes{};
  std::vector<uint8_t> signature;  // the one that applies by CoversFlags
};

// Decodes and checks the entry that was asked for under `name` (a user id,
// or the hexadecimal key of a CA certificate or CRL entry): 0; 1088 for an
// attribute outside the twelve (names compare with case); 1089 for a value
// that is not lower-case hexadecimal of an even length or is longer than
// its field, or for a public key or certificate that does not match its
// stored digest; 32 for the entry of another name (its subject name is not
// `name`); 1030 for a public key
// longer than `room.publicKey` (`needed.publicKey`: its length) or a
// certificate longer than `room.certificate` (`needed.certificate`: its
// hexadecimal length, the size a caller is told to ask for).
int ReadEntry(std::string_view name, std::span<const FoundAttribute> attributes, const EntryRoom& room,
              DirectoryEntry& entry, EntryRoom& needed);

// What a writer publishes.
struct EntryContent {
  Bytes name;  // a user id, or the raw key of a CA certificate or CRL entry
  std::string_view issuer;
  Bytes publicKey;
  uint32_t ccsid = 0;
  Bytes certificate;  // empty: none, and the three flags are not written
  uint32_t trustFlag = 0;
  uint32_t adminFlag = 0;
  uint32_t avaFlag = 0;
};

// The cn value: the name itself, or its hexadecimal form for the kinds 8
// and 32. Their raw key is taken whole (a digest may hold zero bytes), so
// that no two keys share an entry.
std::string EntryNameOf(const EntryContent& content);
// The signed record of an entry; 1082 when the name or the issuer does not
// fit its 48-byte field with a terminator, or the key or digest fails.
int AttributeRecord(const EntryContent& content, PLRPUBLICKEYATTRIBUTES& record);
// Both administrator signatures (RSA with MD5) over the record.
struct EntrySignatures {
  std::vector<uint8_t> whole;  // pelorineAdminSignatureV300
  std::vector<uint8_t> first;  // pelorineAdminSignature
};
int SignEntry(const PLRPUBLICKEYATTRIBUTES& record, Bytes privateKey, int modulusBits, EntrySignatures& signatures);
// The attributes of the add request, in the order the schema lists them.
using EntryAttribute = std::pair<std::string, std::vector<std::string>>;
std::vector<EntryAttribute> EntryAttributes(const EntryContent& content, const PLRPUBLICKEYATTRIBUTES& record,
                                            const EntrySignatures& signatures);

}  // namespace guard::directory
