// A new database key and the master record it is rebuilt from.
//
// The key is stored nowhere whole: its 16 bytes are scattered over 16 rows
// of the master record by a walk over a random index table with an odd step,
// and the key store rebuilds it by the same walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace guard::admin {

inline constexpr size_t kDatabaseKeySize = 16;
inline constexpr size_t kKeyIndexSize = 17;      // 16 positions and the step
inline constexpr size_t kKeyIndexOffset = 72;    // in the master record
inline constexpr size_t kKeyRowsOffset = 584;    // 16 rows of 16 bytes
inline constexpr size_t kMasterRecordSpace = 2716;

// Makes a new key into `key` and the stored form of its master record into
// `recBuf` (its length into `recLen`): a record of zeros encrypted under the
// key, with the key area cleared, the index table and the scattered key
// written over the ciphertext. 0 or the failing toolkit status.
int BuildMasterRecord(std::span<uint8_t, kDatabaseKeySize> key, std::span<uint8_t, kMasterRecordSpace> recBuf,
                      int16_t& recLen);

}  // namespace guard::admin
