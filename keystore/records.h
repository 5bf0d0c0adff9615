// Records of the user-key database and the layout of its file "PLRS.USR".
//
// The host structures below are what the code works on; on the file, on the
// socket and under the record cipher they are always written and read field by
// field, big-endian, through the functions declared here. The host structures
// happen to have the wire sizes too, which the asserts keep true so that a
// `sizeof` anywhere in the system means the stored size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace guard {

inline constexpr size_t kUserIdSize = 48;      // user id field, 1..47 characters and a zero
inline constexpr size_t kPasswordSize = 20;    // password field, at most 19 characters
inline constexpr size_t kPublicKeySize = 512;  // BER public key
inline constexpr size_t kPrivateKeySize = 2048;
inline constexpr size_t kKeyBufSize = 48;      // bytes of a record key
inline constexpr size_t kDatabaseKeySize = 16; // the key stored records are encrypted under
inline constexpr size_t kStoredRecSize = 2716;     // recBuf of the current format
inline constexpr size_t kStoredRecSize2048 = 2672; // recBuf of the 2048 format

// User types and the directory states of `status1`.
inline constexpr uint8_t kLocalUser = 1;
inline constexpr uint8_t kForeignUser = 2;
inline constexpr uint8_t kAdministrator = 4;
inline constexpr uint8_t kStatusPublished = 2;      // this system's user, in the directory
inline constexpr uint8_t kStatusFromDirectory = 3;  // a foreign user imported from it
inline constexpr uint8_t kStatusWithdrawn = 4;      // gone from the directory

// The user record; encrypted as a whole (2708 bytes) under the database key.
struct UREC {
  char user_id[kUserIdSize];
  char password[kPasswordSize];
  int16_t publ_klen;
  int16_t priv_klen;
  uint8_t publ_key[kPublicKeySize];
  uint8_t priv_key[kPrivateKeySize];
  int32_t createDate;
  int32_t expireDate;
  uint8_t chrSetID;
  uint8_t uType;
  uint8_t status1;
  uint8_t pkiStatus;
  int32_t ccsid;
  int16_t rsaModulusSize;
  uint8_t filler[14];
  uint8_t userIDHash[20];
  uint8_t distinguishedNameHash[20];
  int32_t userNameAVA;
};
using PUREC = UREC*;
inline constexpr size_t kUserRecordSize = 2708;
static_assert(sizeof(UREC) == kUserRecordSize);

// The user record of databases written before certificate-based users.
struct UREC_2048 {
  char user_id[kUserIdSize];
  char password[kPasswordSize];
  int16_t publ_klen;
  int16_t priv_klen;
  uint8_t publ_key[kPublicKeySize];
  uint8_t priv_key[kPrivateKeySize];
  int32_t createDate;
  int32_t expireDate;
  uint8_t chrSetID;
  uint8_t uType;
  uint8_t status1;
  uint8_t filler1;
  int32_t ccsid;
  int16_t rsaModulusSize;
  uint8_t filler[14];
};
inline constexpr size_t kUserRecordSize2048 = 2664;
static_assert(sizeof(UREC_2048) == kUserRecordSize2048);

// The directory control record: the directory login kept in the database.
struct CREC {
  char user_id[kUserIdSize];
  char ldap_user_id[kUserIdSize];
  char ldap_password[kPasswordSize];
};
inline constexpr size_t kControlRecordSize = 116;
static_assert(sizeof(CREC) == kControlRecordSize);

// Record key: the user id zero-padded, or one of the special 48-byte keys.
struct KEY {
  int16_t keyLen;
  uint8_t keyBuf[kKeyBufSize];
};
using PKEY = KEY*;
inline constexpr size_t kKeySize = 50;
static_assert(sizeof(KEY) == kKeySize);

// A stored record: the record cipher's output, or the master record in plain.
struct CLN_REC {
  int16_t recLen;
  uint8_t recBuf[kStoredRecSize];
};
using PCLN_REC = CLN_REC*;
inline constexpr size_t kClnRecSize = 2718;
static_assert(sizeof(CLN_REC) == kClnRecSize);

// The file header at offset 0.
struct HEADER {
  int16_t keySize;
  int16_t recSize;
  int32_t nRecs;
  int32_t totRecs;
};
inline constexpr size_t kHeaderSize = 12;
static_assert(sizeof(HEADER) == kHeaderSize);

// Slot flags.
inline constexpr int16_t kSlotLive = 10;
inline constexpr int16_t kSlotDeleted = 20;

// The first 60 bytes of a slot.
struct SRV_KEY {
  int16_t aFlag;
  int32_t recNo;
  KEY key;
};
inline constexpr size_t kSlotKeySize = 60;

struct SRV_REC {
  SRV_KEY sKey;
  CLN_REC sRec;
};

// A slot holds its key, the stored record (2 + recSize bytes) and 2 reserved
// bytes: 2780 bytes in the current format, 2736 in the 2048 format.
constexpr size_t SlotSize(size_t recSize) { return kSlotKeySize + 2 + recSize + 2; }
inline constexpr size_t kSlotSize = SlotSize(kStoredRecSize);
static_assert(kSlotSize == 2780 && SlotSize(kStoredRecSize2048) == 2736);
constexpr uint64_t SlotOffset(int64_t slot, size_t recSize) { return kHeaderSize + slot * SlotSize(recSize); }

// Field-by-field serialisation. Every function fails (returns false) when the
// buffer is too short. Readers take length fields as they come; whoever uses a
// record checks them (IsValidKey, IsValidStoredRecord) before relying on them.
bool WriteKey(ByteWriter& out, const KEY& key);
bool ReadKey(ByteReader& in, KEY& key);
// `recSize` is the width of recBuf on the medium: 2716, or 2672 in the 2048 format.
bool WriteStoredRecord(ByteWriter& out, const CLN_REC& rec, size_t recSize = kStoredRecSize);
bool ReadStoredRecord(ByteReader& in, CLN_REC& rec, size_t recSize = kStoredRecSize);
bool WriteUser(ByteWriter& out, const UREC& user);
bool ReadUser(ByteReader& in, UREC& user);
bool WriteUser2048(ByteWriter& out, const UREC_2048& user);
bool ReadUser2048(ByteReader& in, UREC_2048& user);
bool WriteControlRecord(ByteWriter& out, const CREC& rec);
bool ReadControlRecord(ByteReader& in, CREC& rec);
bool WriteHeader(ByteWriter& out, const HEADER& header);
bool ReadHeader(ByteReader& in, HEADER& header);
bool WriteSlotKey(ByteWriter& out, const SRV_KEY& key);
bool ReadSlotKey(ByteReader& in, SRV_KEY& key);
bool WriteSlot(ByteWriter& out, const SRV_REC& slot, size_t recSize = kStoredRecSize);
bool ReadSlot(ByteReader& in, SRV_REC& slot, size_t recSize = kStoredRecSize);

// The key of a user record: keyLen the id's length, the id zero-padded. An
// empty id gives the master record's key (48 zero bytes, keyLen 48). Fails for
// an id longer than the key field.
bool MakeUserKey(std::string_view userId, KEY& key);
// The master record's key and the directory control record's key.
KEY MasterKey();
KEY ControlRecordKey();
// True when keyLen is a usable key length (1..48).
bool IsValidKey(const KEY& key);
// True when recLen fits the record field of the given format.
bool IsValidStoredRecord(const CLN_REC& rec, size_t recSize = kStoredRecSize);
// Both key lengths 0: the user has been revoked.
bool IsRevoked(const UREC& user);
// The user id of a record as text (up to its first zero byte, at most 48 bytes).
std::string_view UserIdOf(const UREC& user);

}  // namespace guard
