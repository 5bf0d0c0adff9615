// Stored records of the user-key database as the administration program
// handles them: a database handle that closes itself, and the record cipher
// under a given database key for records of any kind (users, the directory
// control record, certificate mapping records).
#pragma once

#include <cstddef>
#include <cstdint>

#include "keystore/database_key.h"
#include "keystore/protocol.h"
#include "keystore/records.h"
#include "core/wiped.h"

namespace guard::admin {

// A database handle for the life of the object.
class DbHandle {
 public:
  DbHandle() = default;
  ~DbHandle() { Close(); }
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  int Open();
  void Close();
  CLN_HND get() const { return handle_; }

 private:
  CLN_HND handle_ = 0;
  bool open_ = false;
};

// Room for any decrypted stored record.
inline constexpr size_t kRecordAreaSize = kStoredRecSize + 16;
using RecordArea = Wiped<uint8_t[kRecordAreaSize]>;

// Decrypts a stored record with the database key into `area`; `length`
// receives the plaintext length. 1539 for a record length out of range.
int OpenStoredRecord(const CLN_REC& rec, const uint8_t databaseKey[kDatabaseKeySize], RecordArea& area,
                     size_t& length);
// Encrypts `length` bytes of `area` with the database key into `rec`.
int SealStoredRecord(const RecordArea& area, size_t length, const uint8_t databaseKey[kDatabaseKeySize],
                     CLN_REC& rec);

// The number of live records, or the failure of opening the database.
int GetPLRSDBRecCount(int& count);

// Stops the database server and removes the database file, showing what
// to do when the file cannot be removed.
void RemoveDatabaseFile();

}  // namespace guard::admin
