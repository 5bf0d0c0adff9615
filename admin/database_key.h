// A new database key and the master record it is rebuilt from.
//
// The key is stored nowhere whole: its 16 bytes are scattered over 16 rows
// of the master record by a walk over a random index table with an odd step,
// and the key store rebuilds it by the same walk.
#pragma once

#include <cstdint>

#include "keystore/database_key.h"
#include "keystore/records.h"

namespace guard::admin {

// Makes a new key into `key` and the stored form of its master record: a
// record of zeros encrypted under the key, with the key area cleared and the
// index table and the scattered key written over the ciphertext. With `rec`
// the master record is handed back for the caller to store; without, it is
// inserted under the master key, and 1541 answers a database that already
// has a master record (the new key must then not be used). 0 or a status.
int CreateEncryptKey(uint8_t key[kDatabaseKeySize], CLN_REC* rec);

}  // namespace guard::admin
