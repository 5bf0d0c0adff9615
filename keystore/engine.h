// Storage engine of the user-key database file.
//
// The engine owns the one open database file of the process that serves it,
// the table of client handles with their scan positions, and every read and
// write of the fixed-size slots. Writes go through a journal beside the file
// and reach the disk before they report success; an exclusive lock on the
// file itself keeps a second process from serving it at the same time,
// whatever name, hard link or linked directory that process reaches it by.
//
// Lookups by key use an in-memory index of the live slots, and look-ups and
// scans read the slots from an image of them in memory; both are built
// whenever the file is opened and follow every write the file has taken.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/journal.h"
#include "keystore/protocol.h"
#include "keystore/records.h"
#include "keystore/slot_image.h"

namespace guard {

// One entry of the client table.
struct CLIENT {
  CLN_HND clnNo;  // handle number, -1 for a free entry
  int64_t lPos;   // file offset just past the slot this handle last touched
  int16_t lReq;   // the handle's last request code
};

class StorageEngine {
 public:
  static constexpr size_t kMaxClients = 5000;
  // Delivery modes of the scans: only the key, or the record (and the key
  // when a key buffer is given).
  static constexpr int kKeyOnly = 16;
  static constexpr int kRecordAndKey = 32;

  // Handles are numbered from `firstHandle` to `lastHandle` and then from 0
  // again (a test starts near the end, or goes round a short range).
  explicit StorageEngine(CLN_HND firstHandle = 0, CLN_HND lastHandle = INT32_MAX);
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // Debug lines of the engine go to the log only when this is on.
  void SetDebug(bool on) { logFlg_ = on; }

  // Opens the file and checks its header; then a journal that a crash left
  // for this file is replayed and a header that disagrees with the slots is
  // recounted. Only a regular file of this user (or root), never a symbolic
  // link, is opened. A session that only reads (kReadOnly) writes nothing:
  // a recount stays in memory, and an interrupted write waiting in the
  // journal makes the open fail (1280 + EBUSY). 1539 for another record
  // size, 1538 for another key size, 1280 + errno for a failed file
  // operation (1280 + EWOULDBLOCK: another process holds the file). A file
  // shorter than its header holds no record and counts as missing (1280 +
  // ENOENT): it is removed unless the session only reads.
  int OpenDBFile(const std::string& path, size_t recSize = kStoredRecSize,
                 FileAccess access = FileAccess::kReadWrite);
  // Creates a missing database file (0660) holding only the empty header. It
  // is written whole under a temporary name and only then takes its name, so
  // a failed creation leaves no file behind; 1280 + EEXIST when the name is
  // taken.
  static int CreateDBFile(const std::string& path, size_t recSize = kStoredRecSize);
  // Creates the file as CreateDBFile does and opens it, locked from the
  // moment it has its name: no other process can open it in between.
  int OpenNewDBFile(const std::string& path, size_t recSize = kStoredRecSize);
  void CloseDBFile();
  bool IsOpen() const { return fd_ >= 0; }
  const HEADER& header() const { return hdr_; }
  const std::string& path() const { return path_; }

  // Client handles: numbers from 0 upwards; after the largest the count
  // starts at 0 again, passing over the numbers still in use, so that no
  // handle is ever given out while it is live.
  int NewClient(CLN_HND& handle);
  int RemoveClient(CLN_HND& handle);
  int FindClient(CLN_HND handle) const;  // table index, or -1

  int DBGetFirst(CLN_REC* rec, KEY* key, CLN_HND handle, int mode);
  int DBGetNext(CLN_REC* rec, KEY* key, CLN_HND handle, int mode);
  int DBGetFirstUser(CLN_REC* rec, KEY& prefix, CLN_HND handle, int mode);
  int DBGetNextUser(CLN_REC* rec, KEY& prefix, CLN_HND handle, int mode);
  int DBRetrieveRec(CLN_REC* rec, const KEY& key, CLN_HND handle);
  int DBUpdateRec(const CLN_REC& rec, const KEY& key, CLN_HND handle);
  int DBInsertRec(const CLN_REC& rec, const KEY& key, CLN_HND handle);
  int DBDeleteRec(const KEY& key, CLN_HND handle);
  // A file this session only reads may end in part of a slot, which a
  // session that writes cuts off when it opens the file: its bytes (0 when
  // there is none), and the key it begins with when it holds the whole of
  // a live slot's key.
  int64_t IncompleteSlot(std::optional<KEY>& key);
  // Replaces the file by an empty one in one step (written to "plrs.tmp"
  // beside it, then renamed over it). Handles and their positions survive.
  int DBResetFile();

 private:
  struct Found {
    int32_t slot;
    SRV_REC rec;
  };

  void UseFile(const std::string& path, size_t recSize, FileAccess access);
  int OpenLocked();
  int TakeShortFileAsMissing();
  int LoadFile();
  int ReadFileHeader();  // into hdr_ when it checks out
  int RecoverJournal();
  int RecountSlots();
  // The slot image, loaded anew when it could not follow a write.
  int SlotsReady();
  // Writes the changes to the file as one unit, then to the slot image.
  int ApplyChanges(std::span<const WriteJournal::Change> changes);
  // Calls visit(slot, bytes) for the slots from `first` on until it returns
  // true (then 0); 1543 after the last slot, or a read failure.
  template <typename Visit>
  int VisitSlots(int32_t first, Visit visit);
  int ReadSlotAt(int32_t slot, SRV_REC& out);
  // The first live slot from `first` on that, with a prefix, matches it.
  int ScanFrom(int32_t first, const KEY* prefix, Found& found);
  int Deliver(CLIENT& client, const Found& found, CLN_REC* rec, KEY* key, int mode, int16_t lReq);
  // The live slot holding exactly this key; positions the client past it.
  int RetrieveKey(const KEY& key, CLIENT& client, int32_t& slot);
  int32_t FindFreeSlot() const;  // lowest deleted slot, or -1
  int32_t SlotOf(int64_t offset) const;
  uint64_t OffsetOf(int32_t slot) const { return SlotOffset(slot, recSize_); }
  CLIENT* ClientOf(CLN_HND handle);
  void Advance();  // the next handle number, 0 after the largest
  int CheckAccess(CLIENT* client, const KEY& key, bool writes) const;

  bool logFlg_ = false;
  int fd_ = -1;  // holds the file's lock while open
  FileAccess access_ = FileAccess::kReadWrite;
  std::string path_;
  size_t recSize_ = kStoredRecSize;
  size_t slotSize_ = kSlotSize;
  HEADER hdr_{};
  WriteJournal journal_;
  std::vector<CLIENT> clients_;
  CLN_HND nextCln_ = 0;
  CLN_HND lastCln_ = INT32_MAX;
  bool wrapped_ = false;  // the numbers have started again from 0
  std::unordered_map<std::string, int32_t> index_;  // key bytes -> live slot
  // Later live slots of a key that a file written from outside holds more
  // than once, in slot order: a delete hands the key on to the next.
  std::multimap<std::string, int32_t> shadowed_;
  std::set<int32_t> deleted_;                       // slots free for reuse
  SlotImage slots_;
  bool slotsLost_ = false;  // the image missed a write: load it anew
  int64_t incompleteBytes_ = 0;  // of a slot at the end, left by a session that only reads
};

// Record size of the file the converter reads: 2672 while it reads a file of
// the 2048 format, else 0 (the current format).
extern int alt_reclen;

// The engine of this process (the database server's, or the converter's).
StorageEngine& dbHnd();

// The database file of the data directory: its path, a slash and "PLRS.USR".
// 1110 when the path would not fit 255 characters.
int DefaultDatabasePath(std::string& path);
inline constexpr size_t kMaxDatabasePath = 255;

}  // namespace guard
