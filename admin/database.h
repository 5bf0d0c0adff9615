// Whole-database actions of the administration program: the reset of an
// existing database before a new set-up, and the re-encryption of every
// record under a new database key.
#pragma once

#include <cstdint>

#include "admin/command_line.h"
#include "keystore/database_key.h"

namespace guard::admin {

// Action 1, set-up: creates a new database in place of the old one, after
// the administrator's credentials and a confirmation when it holds records,
// and after published users were withdrawn from the directory. The old
// database stays until the new one is complete. 0 once set up, else a status
// (1044 when not confirmed).
int InitDB(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize]);

// Re-encrypts every record under a new key with a new master record. The
// database server is stopped, the re-encrypted database is written to a new
// file and renamed over the old one; any record that fails leaves the old
// database untouched and its status is returned.
int ReEncryptDatabase(const uint8_t databaseKey[kDatabaseKeySize]);

}  // namespace guard::admin
