// Subject-to-user mapping: the user name a certificate's subject carries
// (the value of one chosen name attribute), and the mapping records of the
// user-key database that tie a subject name to its user name. Each record is
// stored twice, under the SHA-1 of the DER subject name and under the SHA-1
// of the user name, so that either side finds the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "keystore/records.h"
#include "platform/certs/certc.h"

extern "C" {

// The header of a mapping record in host order; on the file it is 52 bytes
// of big-endian numbers, followed by the user name and the DER subject name.
typedef struct mapping_record {
  int32_t recordLen;            // 52 + user name length + subject name length
  int32_t recordVersion;        // 1
  uint8_t subjectNameHash[20];  // SHA-1 of the DER subject name
  int32_t PelorineNameOffset;   // 52
  int32_t PelorineNameLen;
  int32_t subjectNameOffset;  // 52 + user name length
  int32_t subjectNameLen;
  int32_t PelorineNameAVA;  // the name attribute's number
  int32_t trustFlag;        // as given at registration
} MAPRECORD, *PMAPRECORD;

// Derives the user name from a certificate: the DER subject name into
// *distinguishedName and the user name (no terminator) into *PelorineName,
// each with its capacity in and length out (1030 with the length needed),
// and the attribute number used into *outAVAtype. `inAVAtype` 1 to 18 names
// the attribute, 0 takes the setting PELORINE_ID_MAPPING_ATTRIBUTE. 1132 when
// the subject has no such attribute, 1133 for a setting that names none.
int ExtractPelorineNameFromCertificate(CERTC_CTX ctx, const unsigned char* certDER, unsigned int certDERLen,
                                       int inAVAtype, int* outAVAtype, unsigned char** distinguishedName,
                                       unsigned int* distinguishedNameLen, unsigned char** PelorineName,
                                       unsigned int* PelorineNameLen);

// Stores the mapping of a subject name to a user name under both keys. A
// record already stored under a key stays as it is. 1030 when the record
// would exceed 2660 bytes; nothing is stored then.
int InsertMappingRecord(const unsigned char* subjectNameDER, unsigned int subjectNameDERLen,
                        const unsigned char* PelorineName, unsigned int PelorineNameLen, int PelorineNameAVA,
                        int trustFlag);

}  // extern "C"

namespace guard {

inline constexpr size_t kMappingHeaderSize = 52;
static_assert(sizeof(MAPRECORD) == kMappingHeaderSize);
// Header, name and subject share the record area behind the 48-byte key copy.
inline constexpr size_t kMappingCapacity = kUserRecordSize - kUserIdSize;
// Room for a derived user name or subject name.
inline constexpr size_t kDerivedNameCapacity = 1001;
inline constexpr int kCommonNameAttribute = 1;

// A name attribute: its number and the DER contents of its identifier.
struct NameAttribute {
  int number = 0;
  Bytes oid;
};

// The attribute the setting PELORINE_ID_MAPPING_ATTRIBUTE names (a prefix of
// a keyword, any case; COMMON_NAME when unset): 0 or 1133.
int GetAVAfromEnvVar(NameAttribute& attribute);
// The attribute of a number 1 to 18; commonName for any other number, which
// is kept as the number used.
NameAttribute GetAVAfromInputAVA(int number);

// What a certificate's subject yields.
struct DerivedName {
  std::vector<uint8_t> subject;  // DER subject name
  std::string name;              // the user name
  int ava = 0;                   // the attribute number used
};
// ExtractPelorineNameFromCertificate for in-process callers, with the
// 1001-byte limits of both names and a user name that can be a user id
// (CheckUserName).
int DeriveUserName(CERTC_CTX ctx, Bytes certDer, int inAVAtype, DerivedName& derived);

// Whether a name taken from a certificate can be a user id
// (CheckUserIdText, keystore/user_id.h), with a line saying why not. A
// BMPString value is taken as its characters in UTF-8.
int CheckUserName(std::string_view name);

// A mapping record as read back.
struct MappingRecord {
  MAPRECORD header{};
  std::string name;
  std::vector<uint8_t> subject;
};

// The mapping record of a user name, or (with an empty name) of the SHA-1
// digest of a subject name. 1138 when there is none.
int RetrieveMappingRecord(std::string_view name, Bytes subjectHash, MappingRecord& record);

// The key a mapping record is stored under: 28 zero bytes and the digest.
KEY MappingKey(Bytes digest);

// The 2708-byte record area of a mapping record stored under `key`, and back.
bool WriteMappingArea(const KEY& key, const MappingRecord& record, MutableBytes area);
bool ReadMappingArea(Bytes area, MappingRecord& record);

}  // namespace guard
