// User export strings and the registration of foreign users.
//
// A system hands its users' public keys to another system as export strings,
// one per user, written back to back into export messages and files. A string
// is a sequence of items: a one-byte tag, a big-endian 16-bit value length and
// the value. The first item (tag 16) has no value; its length field holds the
// length of the whole string, which says where the next string begins.
//
// Export strings arrive from other systems: the parser checks every length
// against the bytes it was given and against the field the value goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "keystore/database_key.h"
#include "keystore/protocol.h"
#include "keystore/records.h"

namespace guard {

// Item tags.
inline constexpr uint8_t kItemHeader = 16;
inline constexpr uint8_t kItemUserID = 17;
inline constexpr uint8_t kItemPassword = 18;
inline constexpr uint8_t kItemPublicKey = 19;
inline constexpr uint8_t kItemPrivateKey = 20;
inline constexpr uint8_t kItemCharSet = 21;
inline constexpr uint8_t kItemCreateDate = 22;
inline constexpr uint8_t kItemExpireDate = 23;
inline constexpr uint8_t kItemModulusSize = 25;

inline constexpr size_t kItemHeaderSize = 3;
// Modulus size of a user whose string does not carry one.
inline constexpr int16_t kDefaultExportModulusSize = 800;

// Writes the export string of `user` (user ID, public key, character-set
// code, dates, modulus size) at the start of `out`; `length` receives its
// length. 1030 when `out` is too short, with nothing written; 1048 when a
// field of `user` is out of range.
int ConvUrecToStr(const UREC& user, MutableBytes out, size_t& length);

// Parses the export string at the start of `in` into a cleared `user`, with
// its text fields converted to the local character set; `length` receives the
// string's length, at which the next string begins. 1048 "Invalid user info
// buffer" when the string is malformed or a value does not fit its field,
// 1039 when its character-set code is unknown; `user` is then cleared.
int ConvStrToUrec(UREC& user, Bytes in, size_t& length);

// Encrypts a user record under the database key into its stored form.
int SealUserRecord(const UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_REC& rec);
// Decrypts a stored user record with the database key; 1539 when what it
// holds is not a user record.
int OpenUserRecord(const CLN_REC& rec, const uint8_t databaseKey[kDatabaseKeySize], UREC& user);

// 0 and the decrypted record when a record is stored under `key` and its
// user ID equals the key bytes; else 1537, or the read or decrypt failure.
int UniqueUserID(const KEY& key, UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle);

// Inserts the foreign user `user`, or updates the foreign user of that ID
// with its public key. `voucher` is the administrator whose signed export
// brings the user (none for a certificate's owner), and `confirmed` tells
// that this system's administrator confirmed the import: a new user is
// recorded as vouched for by `voucher`, and an existing one is changed only
// by the administrator who vouched for her (keystore/voucher.h). 1537 for an
// empty ID, 1045 when a local user or the administrator has that ID, 1026
// when the change is not her voucher's (logged; nothing written in either
// case), else the store's status (1545: stored but not cached, which
// callers take as success). When another writer inserted the ID meanwhile,
// 0 if it stored the same foreign user with the same key, else 1541.
int RegisterForeignUser(const UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle,
                        std::string_view voucher = {}, bool confirmed = false);

// Another system's administrator key is replaced only by the local
// administrator's import of that system's administrator export, never by a
// signed message or a certificate: 1045, with a line, for an ID on the list
// of those administrators (keystore/foreign_admins.h); else 0 or the list's
// read failure.
int RefuseAdministratorKey(std::string_view id);

// Registers every user that an export message carries as a foreign user.
// `appID` is the receiver's origin tag ("NODE" in the command-queue reader,
// "APPL" in the administration program's import). A signed message is
// registered when its signature verifies and its signer is another system's
// administrator: a foreign user that came in by that system's unsigned
// administrator export (1026 for any other signer, 1537 for an unknown one,
// 1546 while the database holds fewer than two records); it never replaces
// such an administrator's key (1045), nor the key of a user another
// administrator vouched for (1026, RegisterForeignUser). An unsigned message carrying exactly
// one user is registered, and its user recorded as another system's
// administrator (keystore/foreign_admins.h), only by the import action;
// elsewhere it gets 1026. The users before a failing one stay registered.
// The import action also asks the operator before a signed import is
// registered.
enum class Registration { kReceived, kImportAction };
int RegisterFromMsg(int32_t appID, const uint8_t* msg, long msgLen,
                    Registration registration = Registration::kReceived);

}  // namespace guard
