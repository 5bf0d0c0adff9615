// The life cycle of local users: registration with a new key pair,
// revocation (keys and password wiped, record kept), deletion, and the
// change of a user's own password.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "keystore/database_key.h"

namespace guard::admin {

// The key pair of a PKCS #12 key bag and what its certificate tells, for a
// user registered with it in place of a new key pair.
struct PKCS12_INFO {
  Bytes publicKey;   // the certificate's SubjectPublicKeyInfo
  Bytes privateKey;  // PKCS #8 PrivateKeyInfo
  Bytes certificate;
  uint8_t userIDHash[20];             // SHA-1 of the user name
  uint8_t distinguishedNameHash[20];  // SHA-1 of the DER subject name
  int32_t userNameAVA;
  int32_t trustFlag;
};

// Creates the user's record with a new RSA key pair (or the key pair of
// `keyBag`, with modulus size `modulusSize`), or replaces the record of a
// revoked user (of a user that still has keys only when confirmed). 1537
// empty ID, 1045 a foreign user has the ID, 1066 the administrator has it,
// 1044 not confirmed, CheckNewUserId's refusal of a new ID that cannot be
// one or looks like another user's; else the store's status (1545 counts as
// success).
int RegisterUser(std::string_view userID, std::string_view password, const uint8_t databaseKey[kDatabaseKeySize],
                 uint8_t userType, int16_t modulusSize, uint8_t cmdFlag, int16_t firstArg,
                 const PKCS12_INFO* keyBag = nullptr);

// Revokes the user, or deletes the record when `cmdFlag` has the -t bit: a
// certificate user as any other (a CRL only refuses keys for as long as it
// lists their certificate; this destroys them). 1049 for a user already
// revoked, 1122 when the record could not be deleted.
int DeleteUser(std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize], uint8_t cmdFlag);

// Checks the user's current password and stores the new one, asked for
// when `newPassword` is empty. 1029 for a wrong current password; 0 without
// change for a foreign or revoked user.
int ChangePassword(std::string_view userID, std::string_view password, std::string_view newPassword,
                   const uint8_t databaseKey[kDatabaseKeySize]);

// Action 4: the user of the command line, or users entered until "/x".
int AddUsersToDB(const uint8_t databaseKey[kDatabaseKeySize], std::string_view userID, std::string_view password,
                 int16_t modulusSize, uint8_t cmdFlag, int16_t firstArg);

// Action 2: the user of the command line, or users chosen from a list until
// "/x". The administrator cannot be removed (1045).
int DeleteUsersFromDB(std::string_view adminID, std::string_view userID,
                      const uint8_t databaseKey[kDatabaseKeySize], uint8_t cmdFlag);

}  // namespace guard::admin
