// The database key: the 16 bytes under which every stored record except the
// master record is encrypted. It is never stored whole; it is rebuilt from the
// master record whenever a caller needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keystore/records.h"

namespace guard {

// Where the master record keeps its index bytes and its 16 rows of 16 bytes
// (the places of publ_key and priv_key in a user record).
inline constexpr size_t kMatrixOffset = 72;
inline constexpr size_t kMatrixSize = 17;
inline constexpr size_t kRowsOffset = 584;
inline constexpr size_t kRowSize = 16;

// Rebuilds the key from a master record: 1539 when the record is too short
// to hold its index and rows.
int RebuildDatabaseKey(const CLN_REC& master, uint8_t key[kDatabaseKeySize]);

// Encrypts the user record under the database key and adds it to the
// calling thread's record cache (keystore/record_cache.h).
int SetUserEncryptedInCache(std::string_view userId, const UREC& user);

}  // namespace guard

extern "C" {
// Obtains the database key into `Salt` (16 bytes): from the master record,
// cached per thread (a thread without data area keeps the key instead), or, when the database holds records but no master
// record, the default key material. 1537 when the database is empty, 1070
// without `Salt`, else the status of the database or the cache.
int GetRandomKeyIV(unsigned char* Salt);
}
