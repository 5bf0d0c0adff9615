// Undo journal that makes a group of writes to the database file atomic.
//
// Before a write touches the database, the bytes it will overwrite and the
// file's length go to the journal file and are synced; then the database is
// written and synced; then the journal is cleared (overwritten with zeros, so
// that the file keeps its size and the sync stays cheap) and synced. A crash
// at any point leaves either a cleared or torn journal (the database was not
// touched yet) or a complete one, whose replay restores the old bytes and
// length. So every record ends up either old or new, never half of each.
//
// A journal names the file it was written for: that file's inode number,
// its birth time and its first bytes (the database header) before and after
// the write. It is replayed only into that file, as a crash left it; a
// journal of any other file (one since replaced or restored under the same
// name) is not.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "keystore/file_io.h"

namespace guard {

class WriteJournal {
 public:
  struct Change {
    uint64_t offset;
    Bytes data;
  };

  // What recovery found in the journal.
  enum class Found {
    kNothing,    // no complete journal: nothing to undo
    kReplayed,   // the interrupted write was undone
    kOtherFile,  // a complete journal of another file: not replayed
    kPending,    // read-only: an interrupted write of this file waits
  };

  WriteJournal() = default;
  ~WriteJournal();
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  // Opens the journal at `path`, a store file (see OpenStoreFile). For
  // writing it is created 0660 when missing; for reading, a missing journal
  // is no journal.
  int Open(const std::string& path, FileAccess access = FileAccess::kReadWrite);
  void Close();

  // Replays a complete journal left by an interrupted write of the database
  // `dbFd` and empties it; a torn journal or one of another file is only
  // emptied. A journal opened for reading is only looked at.
  int Recover(int dbFd, Found& found);

  // Writes all changes to `dbFd` as one unit. On failure the database is
  // rolled back to its old bytes (or, if even that fails, the journal stays
  // for the next Recover) and the status is returned.
  int Apply(int dbFd, std::span<const Change> changes);

 private:
  int Clear();
  int Record(int dbFd, std::span<const Change> changes);

  int fd_ = -1;
  FileAccess access_ = FileAccess::kReadWrite;
  size_t used_ = 0;      // bytes of the current journal, zeroed by Clear
  bool broken_ = false;  // a rollback failed: the journal must wait for Recover
};

}  // namespace guard
