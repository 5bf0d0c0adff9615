/*
 * Derives a user name from a certificate's subject and keeps encrypted records that tie the two
 * names together. On the way in, one subject attribute, chosen by number or by a setting, becomes
 * the user name; InsertMappingRecord then lays header and names out in a fixed area, encrypts it
 * and stores it twice, under the SHA-1 digest of each name. RetrieveMappingRecord takes either
 * name's digest back to the same contents. WriteMappingArea and ReadMappingArea must agree on
 * field order and sizes, and both sides must build their keys with MappingKey.
 */
#include "pki/mapping.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/user_id.h"
#include "core/wiped.h"
#include "pki/toolkit.h"
#include "platform/crypto/digest.h"
#include "protect/recordcipher.h"

namespace guard {
namespace {

constexpr int32_t kRecordVersion = 1;
// Zero bytes in front of the digest in a record key; the 20 digest bytes fill the buffer from here
// exactly to its end.
constexpr size_t kZeroKeyPrefix = kKeyBufSize - crypto::kSha1Size;
constexpr int kRecordKeyBits = 128;
// Room for a decrypted record area and its padding.
constexpr size_t kPlainCapacity = kStoredRecSize + 16;
constexpr const char* kMappingSetting = "PELORINE_ID_MAPPING_ATTRIBUTE";

// oidLen says how many bytes of oid count, since the array is padded with zeros: COMMON_NAME uses
// 3 of the 10. Comparing the whole array would match nothing shorter than 10 bytes.
struct AttributeRow {
  const char* keyword;
  std::array<uint8_t, 10> oid;
  size_t oidLen;
};

// Numbered from 1 in this order; identifiers as their DER contents.
constexpr std::array<AttributeRow, 18> kAttributes{{
    {"COMMON_NAME", {0x55, 0x04, 0x03}, 3},
    {"LOCALITY", {0x55, 0x04, 0x07}, 3},
    {"STATE", {0x55, 0x04, 0x08}, 3},
    {"ORGANIZATION", {0x55, 0x04, 0x0A}, 3},
    {"ORG_UNIT", {0x55, 0x04, 0x0B}, 3},
    {"COUNTRY", {0x55, 0x04, 0x06}, 3},
    {"STREET_ADDRESS", {0x55, 0x04, 0x09}, 3},
    {"DOMAIN_COMPONENT", {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, 10},
    {"SERIAL_NUMBER", {0x55, 0x04, 0x05}, 3},
    {"TITLE", {0x55, 0x04, 0x0C}, 3},
    {"POSTAL_CODE", {0x55, 0x04, 0x11}, 3},
    {"EMAIL_ADDRESS", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, 9},
    {"DN_QUALIFIER", {0x55, 0x04, 0x2E}, 3},
    {"SURNAME", {0x55, 0x04, 0x04}, 3},
    {"GIVEN_NAME", {0x55, 0x04, 0x2A}, 3},
    {"INITIALS", {0x55, 0x04, 0x2B}, 3},
    {"GENERATION_QUALIFIER", {0x55, 0x04, 0x2C}, 3},
    {"NAME", {0x55, 0x04, 0x29}, 3},
}};

// Needs a number from 1 to 18, which the callers ensure; 1 is COMMON_NAME and 8 is
// DOMAIN_COMPONENT. The identifier refers to the static table, so it stays valid after the return.
NameAttribute Row(int number) {
  const AttributeRow& row = kAttributes[static_cast<size_t>(number - 1)];
  return {number, Bytes(row.oid.data(), row.oidLen)};
}

// A value matches a keyword when it is the keyword's first characters.
bool IsPrefixOf(std::string_view value, std::string_view keyword) {
  // This also keeps std::equal from reading past the keyword. An empty value passes and matches
  // any keyword.
  if (value.size() > keyword.size()) return false;
  // Only the value is raised to upper case, so the table's keywords must be written in upper case.
  return std::equal(value.begin(), value.end(), keyword.begin(),
                    [](char v, char k) { return std::toupper(static_cast<unsigned char>(v)) == k; });
}

// The ASN.1 universal tag number of BMPString.
constexpr int kBmpString = 30;

// A BMPString's big-endian two-byte characters as UTF-8; false for an odd
// length or a surrogate, which no BMPString holds.
bool DecodeBmpString(Bytes bytes, std::string& text) {
  if (bytes.size() % 2 != 0) return false;
  text.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned c = (unsigned{bytes[i]} << 8) | bytes[i + 1];
    // Characters decoded before this one stay in text, so a caller must not use it after false.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes up to U+07FF: 00 E9 gives C3 A9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes for the rest: 20 AC gives E2 82 AC. Four are never needed, as two input bytes
      // end at U+FFFF.
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// The value of the chosen attribute, the first one in the name's encoded order.
int FindAttribute(Bytes subject, Bytes oid, std::string& value) {
  pki::NameObject name;
  NAME_OBJ made = nullptr;
  int rc = C_CreateNameObject(&made);
  // Handed over before the status is looked at, so that the early returns below need no cleanup of
  // their own.
  name.reset(made);
  if (rc == kOk) rc = C_SetNameBER(name.get(), subject.data(), static_cast<unsigned int>(subject.size()));
  unsigned int count = 0;
  if (rc == kOk) rc = C_GetNameAVACount(name.get(), &count);
  if (rc != kOk) return rc;
  for (unsigned int i = 0; i < count; ++i) {
    NAME_AVA ava{};
    if (rc = C_GetNameAVA(name.get(), i, &ava); rc != kOk) return rc;
    // The identifier is compared as DER contents, without tag and length, which is the form the
    // table holds.
    if (!std::ranges::equal(pki::BytesOf(ava.type), oid)) continue;
    const Bytes bytes = pki::BytesOf(ava.value);
    // Values of other string types are taken byte for byte, without conversion.
    if (ava.tag != kBmpString) {
      value.assign(bytes.begin(), bytes.end());
    } else if (!DecodeBmpString(bytes, value)) {
      return kInvalidCharacterSet;
    }
    // A comma would end the name in the lists and settings that carry it.
    std::replace(value.begin(), value.end(), ',', ' ');
    return kOk;
  }
  return kAvaNotFound;
}

int Sha1(Bytes data, uint8_t (&digest)[crypto::kSha1Size]) {
  return crypto::Digest(crypto::EvpDigest::kSha1, data, digest);
}

// Encrypts the record area under the database key and inserts it; a record
// stored under that key already stays as it is.
int StoreArea(Bytes area, const KEY& key, const uint8_t* databaseKey, CLN_HND handle) {
  Wiped<CLN_REC> rec;
  // Goes in as the room in recBuf and comes back as the length of the encrypted data.
  long length = static_cast<long>(sizeof rec->recBuf);
  int rc = Encrypt(area.data(), static_cast<long>(area.size()), databaseKey, rec->recBuf, &length, kRecordKeyBits);
  if (rc != kOk) return rc;
  rec->recLen = static_cast<int16_t>(length);
  rc = InsertRec(*rec, key, handle);
  // Because a duplicate counts as success, an insertion that stored one copy and failed on the
  // other can be repeated: the copy already there is passed over and the missing one is tried
  // again.
  return rc == kDuplicateKey || rc == kUpdatedNotCached ? kOk : rc;
}

// Both copies of a record: under the subject name's digest, then under the
// user name's.
int StoreBothCopies(MappingRecord& record, CLN_HND handle) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (int rc = GetRandomKeyIV(*databaseKey); rc != kOk) return rc;
  uint8_t nameHash[crypto::kSha1Size];
  if (int rc = Sha1(AsBytes(record.name), nameHash); rc != kOk) return rc;
  Wiped<uint8_t[kUserRecordSize]> area;
  // The two areas differ only in the key written at their start; header, user name and subject are
  // the same, so either copy answers a lookup in full.
  for (const Bytes digest : {Bytes(record.header.subjectNameHash), Bytes(nameHash)}) {
    const KEY key = MappingKey(digest);
    // One buffer serves both passes, so it is cleared before each.
    area.Wipe();
    if (!WriteMappingArea(key, record, *area)) return kOutputTooShort;
    if (int rc = StoreArea(*area, key, *databaseKey, handle); rc != kOk) return rc;
  }
  return kOk;
}

// What the subject yields, as far as it goes: the subject name, then the
// attribute number used, then the user name.
int Derive(CERTC_CTX ctx, Bytes certDer, int inAVAtype, DerivedName& derived) {
  // Fields of derived are filled as they become known and stay filled on a later failure. Callers
  // rely on this: they look at the subject's size before the status, and must not use the name
  // unless the status is kOk.
  pki::CertObject cert;
  CERT_FIELDS fields{};
  int rc = pki::LoadCertificate(ctx, certDer, cert);
  if (rc == kOk) rc = C_GetCertFields(cert.get(), &fields);
  if (rc != kOk) {
    LogFormat("ExtractPelorineNameFromCertificate: certificate not read. Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  const Bytes subject = pki::BytesOf(fields.subjectName);
  // Copied, because the certificate object ends with this function while the caller still needs
  // the subject.
  derived.subject.assign(subject.begin(), subject.end());
  NameAttribute attribute;
  // 0 leaves the choice to the setting; any other number overrides it.
  if (inAVAtype != 0) {
    attribute = GetAVAfromInputAVA(inAVAtype);
  } else if ((rc = GetAVAfromEnvVar(attribute)) != kOk) {
    LogFormat("ExtractPelorineNameFromCertificate: GetAVAfromEnvVar. Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  // Set before the search, so the caller learns which attribute was tried even when the subject
  // lacks it.
  derived.ava = attribute.number;
  return FindAttribute(subject, attribute.oid, derived.name);
}

}  // namespace

int GetAVAfromEnvVar(NameAttribute& attribute) {
  const char* setting = Setting(kMappingSetting);
  if (setting == nullptr) {
    LogMsg("\nTvdGetEnv:GetAVAfromEnvVar: PELORINE_ID_MAPPING_ATTRIBUTE not configured");
    LogMsg("\nTvdGetEnv:GetAVAfromEnvVar: defaulting to COMMON_NAME\n");
    attribute = Row(kCommonNameAttribute);
    return kOk;
  }
  for (size_t i = 0; i < kAttributes.size(); ++i) {
    // The first match in table order wins: "S" gives STATE, and it takes "STR" to reach
    // STREET_ADDRESS; "ORG" gives ORGANIZATION, "ORG_" gives ORG_UNIT. Reordering the table would
    // change both the meaning of short settings and the attribute numbers.
    if (IsPrefixOf(setting, kAttributes[i].keyword)) {
      attribute = Row(static_cast<int>(i + 1));
      return kOk;
    }
  }
  // A setting that matches no keyword is an error, not a reason to fall back: "COMMON NAME" with a
  // space ends here, while a missing setting gives COMMON_NAME.
  return kMappingAttributeUnknown;
}

NameAttribute GetAVAfromInputAVA(int number) {
  if (number >= 1 && number <= static_cast<int>(kAttributes.size())) return Row(number);
  LogMsg("\nGetAVAfromInputAVA: Mapping attribute (AVA) defaulting to COMMON_NAME\n");
  // The caller's number is kept beside the default identifier: 25 searches for the common name but
  // is still reported as 25.
  return {number, Row(kCommonNameAttribute).oid};
}

int CheckUserName(std::string_view name) {
  // Receives the end of the sentence logged below when the name is refused.
  const char* why = nullptr;
  const int rc = CheckUserIdText(name, &why);
  // The name itself is not logged: it is what could spoof the log.
  if (rc != kOk) LogFormat("Certificate registration: the user name in the certificate's subject %s.\n", why);
  return rc;
}

int DeriveUserName(CERTC_CTX ctx, Bytes certDer, int inAVAtype, DerivedName& derived) {
  const int rc = Derive(ctx, certDer, inAVAtype, derived);
  // Tested before the status, so an oversized subject is reported as such even if no attribute was
  // found. When the certificate could not be read the subject is empty, and the next line returns
  // that error.
  if (derived.subject.size() > kDerivedNameCapacity) return kOutputTooShort;
  if (rc != kOk) return rc;
  if (derived.name.size() > kDerivedNameCapacity) return kOutputTooShort;
  return CheckUserName(derived.name);
}

// The digest may have at most 20 bytes, or the copy would run past keyBuf. keyLen covers the whole
// buffer, leading zeros included.
KEY MappingKey(Bytes digest) {
  KEY key{};
  key.keyLen = static_cast<int16_t>(kKeyBufSize);
  std::copy(digest.begin(), digest.end(), key.keyBuf + kZeroKeyPrefix);
  return key;
}

bool WriteMappingArea(const KEY& key, const MappingRecord& record, MutableBytes area) {
  const MAPRECORD& h = record.header;
  ByteWriter w(area);
  // Writes key, header, user name, subject and then zeros to the end of the area. The chain stops
  // at the first field that does not fit, and the result is then false with the area partly
  // written.
  return w.WriteBytes(key.keyBuf, sizeof key.keyBuf) && w.WriteI32(h.recordLen) && w.WriteI32(h.recordVersion) &&
         w.WriteBytes(h.subjectNameHash, sizeof h.subjectNameHash) && w.WriteI32(h.PelorineNameOffset) &&
         w.WriteI32(h.PelorineNameLen) && w.WriteI32(h.subjectNameOffset) && w.WriteI32(h.subjectNameLen) &&
         w.WriteI32(h.PelorineNameAVA) && w.WriteI32(h.trustFlag) && w.WriteBytes(AsBytes(record.name)) &&
         w.WriteBytes(record.subject) && w.WriteZeros(w.remaining());
}

bool ReadMappingArea(Bytes area, MappingRecord& record) {
  MAPRECORD& h = record.header;
  ByteReader r(area);
  Bytes name, subject;
  // The key at the start is skipped, not compared. The fields must be read in the order
  // WriteMappingArea writes them.
  if (!r.Skip(kUserIdSize) || !r.ReadI32(h.recordLen) || !r.ReadI32(h.recordVersion) ||
      !r.ReadBytes(h.subjectNameHash, sizeof h.subjectNameHash) || !r.ReadI32(h.PelorineNameOffset) ||
      !r.ReadI32(h.PelorineNameLen) || !r.ReadI32(h.subjectNameOffset) || !r.ReadI32(h.subjectNameLen) ||
      !r.ReadI32(h.PelorineNameAVA) || !r.ReadI32(h.trustFlag))
    return false;
  // The layout this system writes, and nothing that reaches past the area.
  const int64_t nameLen = h.PelorineNameLen, subjectLen = h.subjectNameLen;
  // Name and subject must follow the header without gaps: with a name of 5 bytes and a subject of
  // 60, the subject starts at header size plus 5 and recordLen is header size plus 65. The lengths
  // are widened to 64 bits first, so that large stored values cannot overflow the sums.
  if (h.PelorineNameOffset != static_cast<int32_t>(kMappingHeaderSize) || nameLen < 0 || subjectLen < 0 ||
      h.subjectNameOffset != h.PelorineNameOffset + nameLen ||
      h.recordLen != static_cast<int64_t>(kMappingHeaderSize) + nameLen + subjectLen ||
      h.recordLen > static_cast<int32_t>(kMappingCapacity))
    return false;
  if (!r.ReadView(static_cast<size_t>(nameLen), name) || !r.ReadView(static_cast<size_t>(subjectLen), subject))
    return false;
  // The strings are filled only after every check, but the header is overwritten as it is read, so
  // after false the record must not be used.
  record.name.assign(name.begin(), name.end());
  record.subject.assign(subject.begin(), subject.end());
  return true;
}

int RetrieveMappingRecord(std::string_view name, Bytes subjectHash, MappingRecord& record) {
  uint8_t digest[crypto::kSha1Size];
  // A name takes precedence over subjectHash. Without one, the hash must have exactly the size of
  // a SHA-1 digest and is used as it is, not hashed again.
  if (!name.empty()) {
    if (int rc = Sha1(AsBytes(name), digest); rc != kOk) return rc;
  } else if (subjectHash.size() == sizeof digest) {
    std::copy(subjectHash.begin(), subjectHash.end(), digest);
  } else {
    return kInvalidParameters;
  }
  DatabaseHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  Wiped<CLN_REC> rec;
  if (int rc = RetrieveRec(*rec, MappingKey(digest), handle.get()); rc != kOk) {
    // A missing record gets its own status and no log line; other failures are logged.
    if (rc == kUserNotFound) return kMappingRecordNotFound;
    LogFormat("RetrieveMappingRecord: RetrieveRec failed rc = %d\n", rc);
    return rc;
  }
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (int rc = GetRandomKeyIV(*databaseKey); rc != kOk) return rc;
  if (!IsValidStoredRecord(*rec)) return kInvalidRecordSize;
  Wiped<uint8_t[kPlainCapacity]> plain;
  long length = static_cast<long>(kPlainCapacity);
  if (int rc = Decrypt(rec->recBuf, rec->recLen, *databaseKey, *plain, &length, kRecordKeyBits); rc != kOk)
    return rc;
  // The whole area was encrypted, zeros included, so a decrypted record has this one length
  // however short its names are.
  if (length != static_cast<long>(kUserRecordSize) || !ReadMappingArea(Bytes(*plain, kUserRecordSize), record))
    return kInvalidRecordSize;
  return kOk;
}

}  // namespace guard

using namespace guard;

extern "C" int ExtractPelorineNameFromCertificate(CERTC_CTX ctx, const unsigned char* certDER,
                                                  unsigned int certDERLen, int inAVAtype, int* outAVAtype,
                                                  unsigned char** distinguishedName,
                                                  unsigned int* distinguishedNameLen, unsigned char** PelorineName,
                                                  unsigned int* PelorineNameLen) {
  // Both name pointers must already point to buffers of the caller, with their capacities in the
  // length arguments; nothing is allocated here. On return the lengths hold the bytes delivered
  // or, with kOutputTooShort, the bytes needed.
  if (ctx == nullptr || certDER == nullptr || certDERLen == 0 || outAVAtype == nullptr ||
      distinguishedName == nullptr || *distinguishedName == nullptr || distinguishedNameLen == nullptr ||
      PelorineName == nullptr || *PelorineName == nullptr || PelorineNameLen == nullptr)
    return kInvalidParameters;
  DerivedName derived;
  const int rc = Derive(ctx, Bytes(certDER, certDERLen), inAVAtype, derived);
  if (derived.subject.size() > *distinguishedNameLen) {
    *distinguishedNameLen = static_cast<unsigned int>(derived.subject.size());
    return kOutputTooShort;
  }
  // Delivered before the status is returned, so the caller gets the subject even when no user name
  // could be derived from it. No terminator is added.
  std::copy(derived.subject.begin(), derived.subject.end(), *distinguishedName);
  *distinguishedNameLen = static_cast<unsigned int>(derived.subject.size());
  // 0 means that no attribute had been chosen yet; the caller's value then stays.
  if (derived.ava != 0) *outAVAtype = derived.ava;
  if (rc != kOk) return rc;
  // By this point the subject and the attribute number have already been delivered, even if the
  // name does not fit.
  if (derived.name.size() > *PelorineNameLen) {
    *PelorineNameLen = static_cast<unsigned int>(derived.name.size());
    return kOutputTooShort;
  }
  std::copy(derived.name.begin(), derived.name.end(), *PelorineName);
  *PelorineNameLen = static_cast<unsigned int>(derived.name.size());
  return kOk;
}

extern "C" int InsertMappingRecord(const unsigned char* subjectNameDER, unsigned int subjectNameDERLen,
                                   const unsigned char* PelorineName, unsigned int PelorineNameLen,
                                   int PelorineNameAVA, int trustFlag) {
  if (subjectNameDER == nullptr || subjectNameDERLen == 0 || PelorineName == nullptr || PelorineNameLen == 0 ||
      PelorineNameAVA == 0)
    return kInvalidParameters;
  // The sum is formed in size_t. Once it is within kMappingCapacity, the casts to 32 bits below
  // lose nothing.
  const size_t total = kMappingHeaderSize + size_t{subjectNameDERLen} + PelorineNameLen;
  if (total > kMappingCapacity) return kOutputTooShort;
  MappingRecord record;
  MAPRECORD& h = record.header;
  h.recordLen = static_cast<int32_t>(total);
  h.recordVersion = kRecordVersion;
  h.PelorineNameOffset = static_cast<int32_t>(kMappingHeaderSize);
  h.PelorineNameLen = static_cast<int32_t>(PelorineNameLen);
  // The user name comes first, so the subject's offset moves with the name's length;
  // ReadMappingArea refuses any other arrangement.
  h.subjectNameOffset = static_cast<int32_t>(kMappingHeaderSize + PelorineNameLen);
  h.subjectNameLen = static_cast<int32_t>(subjectNameDERLen);
  h.PelorineNameAVA = PelorineNameAVA;
  h.trustFlag = trustFlag;
  record.name.assign(reinterpret_cast<const char*>(PelorineName), PelorineNameLen);
  record.subject.assign(subjectNameDER, subjectNameDER + subjectNameDERLen);
  // The digest covers the DER bytes as given, so a lookup by subject must hash the same encoding.
  // It has to be set before StoreBothCopies, which makes the first copy's key from it.
  if (int rc = Sha1(record.subject, h.subjectNameHash); rc != kOk) return rc;
  DatabaseHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  return StoreBothCopies(record, handle.get());
}
