// Administrator login and the first use of an empty database.
//
// Every action except set-up and password change first proves that the
// operator is the administrator. On a database without records the same
// step creates the database instead: a new database key with its master
// record, the administrator record, and the directory login when the
// directory is in use. The new database is complete before it replaces the
// live one, so a creation that fails or is killed leaves no part of one.
#pragma once

#include <cstdint>
#include <string_view>

#include "admin/command_line.h"
#include "keystore/database_key.h"

namespace guard::admin {

// Compares the given credentials with the administrator record: 0, 1028
// when the IDs differ, 1029 when the passwords differ, or the lookup's status.
int CheckAdminInfo(std::string_view adminID, std::string_view adminPassword,
                   const uint8_t databaseKey[kDatabaseKeySize]);

// Creates the database: a new key and its master record, the administrator
// and, when the directory is in use, the directory login, built beside the
// live database and renamed over it once complete (filling `databaseKey`).
// On the first use of an empty database (`replacing` false) a failure removes
// the empty file; a database being replaced stays as it was.
int CreateDatabase(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize], bool replacing);

// Proves the administrator, or creates the database when it holds no record
// (filling `databaseKey` with the new key). May change `args.action` (17
// becomes 25 once the directory login was stored at creation).
int ValidateAdmin(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize]);

// Stores the directory login in the directory control record and wipes the
// caller's copies; 0, 1545 or the first failure.
int SetLDAPInfo(FixedText<47>& ldapID, FixedText<19>& ldapPassword);

// The directory login, entered at the prompts in interactive mode or taken
// from the command line, stored with its message; 0 or the failure.
int StoreDirectoryLogin(CmdArgs& args);

}  // namespace guard::admin
