/*
 * Keeps the user records in one file of equal slots behind a header, and serves lookups, scans and
 * changes to clients known by handle. Opening goes in a fixed order: lock the file, check its
 * header, recover from the journal, then count the slots while building the key index and the list
 * of deleted slots. Reads are served from an image of the slots in memory. A record change goes
 * through the journal to the file, then to the image, and only after that to the counts and the
 * index, so a refused write leaves those two as they were. Each client entry remembers the
 * position and kind of its last request, from which the next-record calls continue.
 */
#include "keystore/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/safe_open.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/file_io.h"

namespace guard {
namespace {

constexpr int16_t kKeySizeField = static_cast<int16_t>(kKeyBufSize);

// The string takes exactly keyLen bytes, zero bytes included. Callers check the key with
// IsValidKey first, as a negative length would become a huge size here.
std::string IndexKey(const KEY& key) {
  return std::string(reinterpret_cast<const char*>(key.keyBuf), static_cast<size_t>(key.keyLen));
}

// A live slot whose first keyLen key bytes are the prefix's.
bool GenericKeyMatch(const SRV_KEY& slot, const KEY& prefix) {
  // The slot's own key length is not compared: the two-byte prefix AB matches the keys AB and ABC
  // alike.
  return slot.aFlag == kSlotLive && std::memcmp(slot.key.keyBuf, prefix.keyBuf, static_cast<size_t>(prefix.keyLen)) == 0;
}

// A negative length gets a status of its own, ahead of the general check against the record size
// of the file.
int CheckRecord(const CLN_REC& rec, size_t recSize) {
  if (rec.recLen < 0) return kInvalidRecordSize;
  return IsValidStoredRecord(rec, recSize) ? kOk : kBufferTooLarge;
}

std::vector<uint8_t> EncodeHeader(const HEADER& header) {
  std::vector<uint8_t> out(kHeaderSize);
  ByteWriter w(out);
  WriteHeader(w, header);
  return out;
}

// Makes the new file open at `fd` an empty database: mode 0660, locked, the
// header alone, synced.
int FillEmptyFile(int fd, size_t recSize) {
  // The mode is set explicitly because the umask may have narrowed it at creation, and mkostemp
  // starts with 0600. The lock comes before the header, while the file does not yet have the
  // database's name.
  if (fchmod(fd, 0660) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return LastSystemError();
  int status = WriteFullyAt(fd, EncodeHeader(HEADER{kKeySizeField, static_cast<int16_t>(recSize), 0, 0}), 0);
  return status == kOk ? SyncFile(fd) : status;
}

// Creates `path` (which must not exist) as an empty database, and leaves it
// open for reading and writing, and locked.
int CreateEmptyFile(const std::string& path, size_t recSize, int& fd) {
  // With O_EXCL anything already at the path, a symbolic link included, makes the call fail
  // instead of being opened.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return LastSystemError();
  TakeDirectoryGroup(path.c_str(), fd);
  const int status = FillEmptyFile(fd, recSize);
  // The unfinished file keeps its name here; DBResetFile removes it.
  if (status != kOk) {
    close(fd);
    fd = -1;
  }
  return status;
}

// Creates an empty database under a temporary name beside `path`, and gives
// it the name `path` once it is whole and locked, and only while nothing has
// that name: a creation that fails part-way (a full disk) or is killed
// leaves nothing under `path`. `fd` is then the new file, open and locked.
int CreateWholeFile(const std::string& path, size_t recSize, int& fd) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name over the six X characters, hence the writable buffer.
  fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return LastSystemError();
  TakeDirectoryGroup(temporary.c_str(), fd);
  int status = FillEmptyFile(fd, recSize);
  // link fails when the name is taken, where rename would replace the file that has it.
  if (status == kOk && link(temporary.c_str(), path.c_str()) != 0) status = LastSystemError();
  // Wanted in both outcomes: after a successful link the file lives on under `path`, and after a
  // failure nothing of it stays.
  unlink(temporary.c_str());
  if (status != kOk) {
    close(fd);
    fd = -1;
  }
  return status;
}

// True while `path` names the file open at `fd`: between an open and its
// lock, another process may have renamed a new file over the name.
bool StillNamed(int fd, const std::string& path) {
  // Device and inode together identify a file. lstat looks at the name itself, so a symbolic link
  // put in the file's place does not match.
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

constexpr int kOpenAttempts = 3;

}  // namespace

int alt_reclen = 0;

// A client number of -1 marks a free table entry. Handles are given out from firstHandle to
// lastHandle, and after that from 0.
StorageEngine::StorageEngine(CLN_HND firstHandle, CLN_HND lastHandle)
    : clients_(kMaxClients, CLIENT{-1, 0, 0}), nextCln_(firstHandle), lastCln_(lastHandle) {}

StorageEngine::~StorageEngine() { CloseDBFile(); }

// Drops what was learned from the file, and the lock goes with the descriptor. The path, access
// mode, record size and client table stay, which lets DBResetFile put a new file in place while
// handles remain known.
void StorageEngine::CloseDBFile() {
  journal_.Close();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  slots_.Clear();
  slotsLost_ = false;
  index_.clear();
  shadowed_.clear();
  deleted_.clear();
}

int StorageEngine::CreateDBFile(const std::string& path, size_t recSize) {
  int fd;
  if (int status = CreateWholeFile(path, recSize, fd); status != kOk) return status;
  // Closing also gives up the lock, so the new database is free for whoever opens it next.
  if (close(fd) != 0) return LastSystemError();
  return SyncParentDirectory(path);
}

void StorageEngine::UseFile(const std::string& path, size_t recSize, FileAccess access) {
  CloseDBFile();
  path_ = path;
  access_ = access;
  recSize_ = recSize;
  slotSize_ = SlotSize(recSize);
}

// The test for a short file has to come before LoadFile, whose header read would otherwise fail
// with a read error instead of reporting the file as missing. After a failure nothing stays open.
int StorageEngine::OpenDBFile(const std::string& path, size_t recSize, FileAccess access) {
  UseFile(path, recSize, access);
  if (logFlg_) {
    LogFormat("\nOpening <%s>\n", path.c_str());
    LogFormat("OpenDB: fopen %s file...\n", path.c_str());
  }
  int status = OpenLocked();
  if (status == kOk) status = TakeShortFileAsMissing();
  if (status == kOk) status = LoadFile();
  if (status != kOk) CloseDBFile();
  return status;
}

// An existing file makes this fail, since CreateWholeFile never replaces one. The descriptor that
// created the file is kept, so the lock is held without a gap from creation to use.
int StorageEngine::OpenNewDBFile(const std::string& path, size_t recSize) {
  UseFile(path, recSize, FileAccess::kReadWrite);
  int status = CreateWholeFile(path, recSize, fd_);
  if (status == kOk) status = SyncParentDirectory(path);
  if (status == kOk) status = LoadFile();
  if (status != kOk) CloseDBFile();
  return status;
}

// Only a creation that never completed (by an older program, or a write from
// outside) leaves a file shorter than its header, and such a file holds no
// record: it counts as missing, and goes when it is open for writing, so
// that the server creates the database anew.
int StorageEngine::TakeShortFileAsMissing() {
  const int64_t size = FileSize(fd_);
  if (size < 0) return LastSystemError();
  if (size >= static_cast<int64_t>(kHeaderSize)) return kOk;
  LogFormat("\n<%s> is shorter than its header and holds no record: it counts as missing\n", path_.c_str());
  // The name is removed while the lock is still held. ENOENT is returned in both access modes, but
  // a reader leaves the file where it is.
  if (access_ == FileAccess::kReadWrite && unlink(path_.c_str()) != 0) return LastSystemError();
  return SystemError(ENOENT);
}

// The lock is taken on the file itself, so that it holds whatever name, hard
// link or linked directory another process reaches the file by.
int StorageEngine::OpenLocked() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = OpenStoreFile(path_, access_ == FileAccess::kReadOnly ? O_RDONLY : O_RDWR, 0);
    if (fd < 0) {
      // Saved at once, because the logging calls may change errno.
      const int err = errno;
      LogFormat("fopen failed: errno=%d: (%s)\n", err, strerror(err));
      LogFormat(" euid=%d\n", static_cast<int>(geteuid()));
      return SystemError(err);
    }
    // LOCK_NB makes a database in use by another process fail immediately instead of waiting for
    // it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int status = LastSystemError();
      close(fd);
      return status;
    }
    if (StillNamed(fd, path_)) {
      fd_ = fd;
      return kOk;
    }
    // The name has moved to another file since the open, so the lock is on the wrong one. Opening
    // again finds the new file, and after three such rounds the caller gets EBUSY.
    close(fd);
  }
  return SystemError(EBUSY);
}

// The journal is trusted only once the file has shown it is a database.
int StorageEngine::LoadFile() {
  int status = ReadFileHeader();
  if (status == kOk) status = RecoverJournal();
  // Counting comes last, because a rollback may change the slots and may even add or remove some.
  if (status == kOk) status = RecountSlots();
  return status;
}

int StorageEngine::ReadFileHeader() {
  uint8_t raw[kHeaderSize];
  if (int status = ReadFullyAt(fd_, raw, 0); status != kOk) {
    // A system error is carried as 1280 plus errno, so errno 5 arrives as 1285 and is taken back
    // apart for the message.
    LogFormat("fread failed: errno=%d: (%s)\n", status - 1280, strerror(status - 1280));
    return status;
  }
  ByteReader r(raw, sizeof raw);
  HEADER header{};
  ReadHeader(r, header);
  // Slot offsets are computed from recSize_, so a file made with another record size would be read
  // at the wrong places throughout.
  if (static_cast<size_t>(header.recSize) != recSize_) return kInvalidRecordSize;
  if (header.keySize != kKeySizeField) return kInvalidKeySize;
  hdr_ = header;
  return kOk;
}

int StorageEngine::RecoverJournal() {
  const std::string journalPath = path_ + ".journal";
  if (int status = journal_.Open(journalPath, access_); status != kOk) return status;
  WriteJournal::Found found;
  if (int status = journal_.Recover(fd_, found); status != kOk) return status;
  switch (found) {
    case WriteJournal::Found::kReplayed:
      LogFormat("\nRolled back an interrupted write of <%s>\n", path_.c_str());
      // The rollback may have restored the header too, so the copy read before it is out of date.
      return ReadFileHeader();
    case WriteJournal::Found::kOtherFile:
      LogFormat("\nIgnored <%s>: it was written for another file than <%s>\n", journalPath.c_str(), path_.c_str());
      return kOk;
    // Rolling back needs write access. A reader is refused instead of being shown a change that is
    // half done.
    case WriteJournal::Found::kPending:
      LogFormat("\n<%s> holds an interrupted write of <%s>: open the file for writing to roll it back\n",
                journalPath.c_str(), path_.c_str());
      return SystemError(EBUSY);
    case WriteJournal::Found::kNothing:
      return kOk;
  }
  return kOk;
}

int StorageEngine::RecountSlots() {
  int64_t size = FileSize(fd_);
  if (size < 0) return LastSystemError();
  // The count comes from the file size, not from the header: a header, ten slots and 5 stray bytes
  // give whole = 10, and `end` lies 5 bytes before the end of the file.
  int64_t whole = (size - static_cast<int64_t>(kHeaderSize)) / static_cast<int64_t>(slotSize_);
  // Slot numbers are 32-bit, so a file with more slots could not be addressed.
  if (whole > INT32_MAX) return SystemError(EFBIG);
  int64_t end = static_cast<int64_t>(OffsetOf(static_cast<int32_t>(whole)));
  incompleteBytes_ = 0;
  if (end != size && access_ == FileAccess::kReadOnly) {
    // Left for the reader to judge: it holds what remains of a record.
    LogFormat("\n<%s> ends in %lld bytes of an incomplete slot\n", path_.c_str(), static_cast<long long>(size - end));
    incompleteBytes_ = size - end;
  } else if (end != size) {
    // Only a write from outside the server can leave part of a slot behind.
    LogFormat("\nDropping %lld bytes of an incomplete slot at the end of <%s>\n", static_cast<long long>(size - end),
        path_.c_str());
    if (ftruncate(fd_, end) != 0) return LastSystemError();
    if (int status = SyncFile(fd_); status != kOk) return status;
  }
  // Kept for the comparison below, which rewrites the header only when a count was wrong.
  const HEADER stated = hdr_;
  hdr_.totRecs = static_cast<int32_t>(whole);
  if (int status = slots_.Load(fd_, hdr_.totRecs, slotSize_); status != kOk) return status;
  int32_t live = 0;
  // The visitor returns false throughout, so that each slot is seen and kEndOfFile is the normal
  // result.
  int status = VisitSlots(0, [&](int32_t slot, Bytes bytes) {
    ByteReader r(bytes);
    SRV_KEY key;
    ReadSlotKey(r, key);
    if (key.aFlag == kSlotLive) {
      ++live;
      // The first slot with a key wins the index, and later slots with the same key wait in
      // shadowed_ until it is deleted. A live slot with an invalid key is counted, but a lookup by
      // key cannot reach it.
      if (IsValidKey(key.key) && !index_.emplace(IndexKey(key.key), slot).second) {
        shadowed_.emplace(IndexKey(key.key), slot);
      }
    } else if (key.aFlag == kSlotDeleted) {
      deleted_.insert(slot);
    }
    return false;
  });
  if (status != kEndOfFile) return status;
  hdr_.nRecs = live;
  if (stated.nRecs == hdr_.nRecs && stated.totRecs == hdr_.totRecs) return kOk;
  LogFormat("\nHeader of <%s> recounted: %d live records in %d slots\n", path_.c_str(), hdr_.nRecs, hdr_.totRecs);
  // A session that only reads keeps the count in memory.
  if (access_ == FileAccess::kReadOnly) return kOk;
  std::vector<uint8_t> header = EncodeHeader(hdr_);
  const WriteJournal::Change change[] = {{0, header}};
  return journal_.Apply(fd_, change);
}

// Both ways of reading slots pass here first. If the reload fails, slotsLost_ stays set and the
// next read tries again.
int StorageEngine::SlotsReady() {
  if (!slotsLost_) return kOk;
  if (int status = slots_.Load(fd_, hdr_.totRecs, slotSize_); status != kOk) return status;
  slotsLost_ = false;
  return kOk;
}

// Should the image fail to follow (no memory to grow it), it is let go and
// loaded from the file at the next read: the file has the write.
int StorageEngine::ApplyChanges(std::span<const WriteJournal::Change> changes) {
  // The file comes first: when this fails, the image is left untouched.
  if (int status = journal_.Apply(fd_, changes); status != kOk) return status;
  for (const WriteJournal::Change& change : changes) {
    // Once the image is gone, the remaining changes need not be applied to it, as the reload takes
    // them from the file. The caller still gets 0, because the write itself succeeded.
    if (!slotsLost_ && slots_.Write(change.offset, change.data) != kOk) {
      slots_.Clear();
      slotsLost_ = true;
    }
  }
  return kOk;
}

// The visitor returns true to stop. kOk therefore means that it stopped at a slot, and kEndOfFile
// that the slots ran out first.
template <typename Visit>
int StorageEngine::VisitSlots(int32_t first, Visit visit) {
  if (int status = SlotsReady(); status != kOk) return status;
  for (int32_t slot = first; slot < hdr_.totRecs; ++slot) {
    const Bytes bytes = slots_.Slot(slot);
    if (bytes.empty()) return SystemError(EIO);
    if (visit(slot, bytes)) return kOk;
  }
  return kEndOfFile;
}

// Non-zero only after opening for reading, since an open for writing cuts the leftover off. `key`
// is set only when the remaining bytes hold a complete, live and valid slot key; the byte count is
// returned in any case.
int64_t StorageEngine::IncompleteSlot(std::optional<KEY>& key) {
  key.reset();
  if (incompleteBytes_ == 0) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(incompleteBytes_));
  if (ReadFullyAt(fd_, bytes, OffsetOf(hdr_.totRecs)) != kOk) return incompleteBytes_;
  ByteReader r(bytes);
  SRV_KEY slotKey;
  if (ReadSlotKey(r, slotKey) && slotKey.aFlag == kSlotLive && IsValidKey(slotKey.key)) key = slotKey.key;
  return incompleteBytes_;
}

int StorageEngine::ReadSlotAt(int32_t slot, SRV_REC& out) {
  if (int status = SlotsReady(); status != kOk) return status;
  const Bytes bytes = slots_.Slot(slot);
  if (bytes.empty()) return SystemError(EIO);
  ByteReader r(bytes);
  ReadSlot(r, out, recSize_);
  return kOk;
}

// A null prefix accepts each live slot. The key alone is decoded until a slot matches, and then a
// second reader starts over from the slot's first byte. `found` is filled only when the status is
// 0.
int StorageEngine::ScanFrom(int32_t first, const KEY* prefix, Found& found) {
  return VisitSlots(first, [&](int32_t slot, Bytes bytes) {
    ByteReader r(bytes);
    SRV_KEY key;
    ReadSlotKey(r, key);
    if (key.aFlag != kSlotLive || (prefix != nullptr && !GenericKeyMatch(key, *prefix))) return false;
    ByteReader whole(bytes);
    ReadSlot(whole, found.rec, recSize_);
    found.slot = slot;
    return true;
  });
}

// The inverse of OffsetOf. After slot 4 was delivered, lPos is the offset of slot 5, and this
// gives 5 back.
int32_t StorageEngine::SlotOf(int64_t offset) const {
  return static_cast<int32_t>((offset - static_cast<int64_t>(kHeaderSize)) / static_cast<int64_t>(slotSize_));
}

int StorageEngine::NewClient(CLN_HND& handle) {
  auto free = std::find_if(clients_.begin(), clients_.end(), [](const CLIENT& c) { return c.clnNo == -1; });
  if (free == clients_.end()) return kClientTableFull;
  // Until the count first starts again every number ahead is unused; after
  // that, a free entry leaves at most kMaxClients - 1 numbers live, so one
  // in kMaxClients numbers in a row is free (in a range that has as many).
  for (size_t passed = 0; wrapped_ && FindClient(nextCln_) >= 0; ++passed) {
    // Bounds the search, which would not end if a small range of numbers were wholly in use.
    if (passed == kMaxClients) return kClientTableFull;
    Advance();
  }
  *free = CLIENT{nextCln_, 0, REQID_OPEN};
  handle = nextCln_;
  Advance();
  return kOk;
}

// With a range of 5 to 7 the numbers run 5, 6, 7, 0, 1 and so on. From the first return to 0,
// NewClient has to check whether a number is still in use.
void StorageEngine::Advance() {
  if (nextCln_ >= lastCln_) {
    nextCln_ = 0;
    wrapped_ = true;
  } else {
    ++nextCln_;
  }
}

// The caller's handle becomes -1, which FindClient refuses, so using it again gives
// kUnknownClient.
int StorageEngine::RemoveClient(CLN_HND& handle) {
  int idx = FindClient(handle);
  if (idx < 0) return kUnknownClient;
  clients_[static_cast<size_t>(idx)] = CLIENT{-1, 0, REQID_CLOSE};
  handle = -1;
  return kOk;
}

int StorageEngine::FindClient(CLN_HND handle) const {
  // Without this test a handle of -1 would match a free table entry.
  if (handle < 0) return -1;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].clnNo == handle) return static_cast<int>(i);
  }
  return -1;
}

CLIENT* StorageEngine::ClientOf(CLN_HND handle) {
  int idx = FindClient(handle);
  return idx < 0 ? nullptr : &clients_[static_cast<size_t>(idx)];
}

// Stores the offset just past the delivered slot, so that the next call goes on with the slot
// after it. In key-only mode the caller's record is left alone.
int StorageEngine::Deliver(CLIENT& client, const Found& found, CLN_REC* rec, KEY* key, int mode, int16_t lReq) {
  if (mode != kKeyOnly && rec != nullptr) *rec = found.rec.sRec;
  if (key != nullptr) *key = found.rec.sKey.key;
  client.lPos = static_cast<int64_t>(OffsetOf(found.slot) + slotSize_);
  client.lReq = lReq;
  return kOk;
}

int StorageEngine::DBGetFirst(CLN_REC* rec, KEY* key, CLN_HND handle, int mode) {
  CLIENT* client = ClientOf(handle);
  if (client == nullptr) return kUnknownClient;
  if (!IsOpen()) return SystemError(EBADF);
  if (hdr_.nRecs < 1) return kEndOfFile;
  Found found;
  if (int status = ScanFrom(0, nullptr, found); status != kOk) return status;
  return Deliver(*client, found, rec, key, mode, REQID_GETFIRST);
}

int StorageEngine::DBGetNext(CLN_REC* rec, KEY* key, CLN_HND handle, int mode) {
  CLIENT* client = ClientOf(handle);
  if (client == nullptr) return kUnknownClient;
  if (!IsOpen()) return SystemError(EBADF);
  // Any other request on the handle in between, a retrieve for example, makes the scan start again
  // at slot 0. Reaching the end changes nothing in the client entry.
  bool continues = client->lReq == REQID_GETFIRST || client->lReq == REQID_GETNEXT;
  Found found;
  if (int status = ScanFrom(continues ? SlotOf(client->lPos) : 0, nullptr, found); status != kOk) return status;
  return Deliver(*client, found, rec, key, mode, REQID_GETNEXT);
}

int StorageEngine::DBGetFirstUser(CLN_REC* rec, KEY& prefix, CLN_HND handle, int mode) {
  CLIENT* client = ClientOf(handle);
  if (client == nullptr) return kUnknownClient;
  if (!IsOpen()) return SystemError(EBADF);
  if (!IsValidKey(prefix)) return kInvalidKeySize;
  if (hdr_.nRecs < 1) return kEndOfFile;
  Found found;
  int status = ScanFrom(0, &prefix, found);
  // No match is kUserNotFound here, while an empty database gives kEndOfFile and so does
  // DBGetNextUser when it runs out of matches.
  if (status == kEndOfFile) return kUserNotFound;
  if (status != kOk) return status;
  // `prefix` is overwritten with the full key that was found. A caller that wants to go on with
  // the same prefix must keep its own copy.
  return Deliver(*client, found, rec, &prefix, mode, REQID_GETNEXTUSER);
}

int StorageEngine::DBGetNextUser(CLN_REC* rec, KEY& prefix, CLN_HND handle, int mode) {
  CLIENT* client = ClientOf(handle);
  if (client == nullptr) return kUnknownClient;
  if (!IsOpen()) return SystemError(EBADF);
  if (!IsValidKey(prefix)) return kInvalidKeySize;
  // The client entry does not store the prefix, so each call matches against the one it is given.
  bool continues = client->lReq == REQID_GETFIRSTUSER || client->lReq == REQID_GETNEXTUSER;
  Found found;
  if (int status = ScanFrom(continues ? SlotOf(client->lPos) : 0, &prefix, found); status != kOk) return status;
  return Deliver(*client, found, rec, &prefix, mode, REQID_GETNEXTUSER);
}

// Also the first step of insert, update and delete. A hit moves the client's position and last
// request even if the calling method fails afterwards, so a refused duplicate insert also ends a
// running scan.
int StorageEngine::RetrieveKey(const KEY& key, CLIENT& client, int32_t& slot) {
  auto it = index_.find(IndexKey(key));
  if (it == index_.end()) return kUserNotFound;
  if (logFlg_) LogFormat("KeyMatch() return value = %d\n", kOk);
  slot = it->second;
  client.lPos = static_cast<int64_t>(OffsetOf(slot) + slotSize_);
  client.lReq = REQID_RETRIEVE;
  return kOk;
}

// On status 0 the client is not null and the key is valid, which the callers rely on without
// testing again. Writing to a database opened for reading gives EBADF.
int StorageEngine::CheckAccess(CLIENT* client, const KEY& key, bool writes) const {
  if (client == nullptr) return kUnknownClient;
  if (!IsOpen() || (writes && access_ == FileAccess::kReadOnly)) return SystemError(EBADF);
  return IsValidKey(key) ? kOk : kInvalidKeySize;
}

int StorageEngine::DBRetrieveRec(CLN_REC* rec, const KEY& key, CLN_HND handle) {
  CLIENT* client = ClientOf(handle);
  if (int status = CheckAccess(client, key, false); status != kOk) return status;
  int32_t slot;
  if (int status = RetrieveKey(key, *client, slot); status != kOk) return status;
  // Without a record to fill, the call only tells whether the key exists.
  if (rec == nullptr) return kOk;
  SRV_REC found;
  if (int status = ReadSlotAt(slot, found); status != kOk) return status;
  *rec = found.sRec;
  return kOk;
}

// -1 makes DBInsertRec append a slot instead of reusing one.
int32_t StorageEngine::FindFreeSlot() const { return deleted_.empty() ? -1 : *deleted_.begin(); }

int StorageEngine::DBInsertRec(const CLN_REC& rec, const KEY& key, CLN_HND handle) {
  CLIENT* client = ClientOf(handle);
  if (int status = CheckAccess(client, key, true); status != kOk) return status;
  if (int status = CheckRecord(rec, recSize_); status != kOk) return status;
  int32_t existing;
  if (RetrieveKey(key, *client, existing) == kOk) return kDuplicateKey;

  // The new counts are prepared in a copy, and hdr_ takes them only after the write has succeeded.
  HEADER next = hdr_;
  SRV_REC slot;
  slot.sKey = SRV_KEY{kSlotLive, 0, key};
  slot.sRec = rec;
  int32_t target = FindFreeSlot();
  if (target >= 0) {
    SRV_REC old;
    if (int status = ReadSlotAt(target, old); status != kOk) return status;
    // A reused slot keeps its number and totRecs stays the same. An appended slot takes the live
    // count as its number: with 3 live records in 3 slots, the new one is slot 3 with number 3.
    slot.sKey.recNo = old.sKey.recNo;
  } else {
    if (hdr_.totRecs == INT32_MAX) return kTooManyRecords;
    target = hdr_.totRecs;
    slot.sKey.recNo = hdr_.nRecs;
    ++next.totRecs;
  }
  ++next.nRecs;
  std::vector<uint8_t> slotBytes(slotSize_);
  ByteWriter w(slotBytes);
  WriteSlot(w, slot, recSize_);
  std::vector<uint8_t> header = EncodeHeader(next);
  // Slot and header go into one journaled change, so that an interruption between the two can be
  // rolled back as a whole.
  const WriteJournal::Change changes[] = {{OffsetOf(target), slotBytes}, {0, header}};
  if (int status = ApplyChanges(changes); status != kOk) return status;

  hdr_ = next;
  index_[IndexKey(key)] = target;
  // Does nothing for an appended slot, which was never in the set.
  deleted_.erase(target);
  client->lPos = static_cast<int64_t>(OffsetOf(target) + slotSize_);
  client->lReq = REQID_INSERT;
  return kOk;
}

int StorageEngine::DBUpdateRec(const CLN_REC& rec, const KEY& key, CLN_HND handle) {
  CLIENT* client = ClientOf(handle);
  if (client == nullptr) LogFormat("DBUpdateRec: Invalid client (idx=%d, id=%d)\n", -1, handle);
  if (int status = CheckAccess(client, key, true); status != kOk) return status;
  if (int status = CheckRecord(rec, recSize_); status != kOk) return status;
  int32_t slot;
  if (int status = RetrieveKey(key, *client, slot); status != kOk) return status;
  std::vector<uint8_t> recBytes(2 + recSize_);
  ByteWriter w(recBytes);
  WriteStoredRecord(w, rec, recSize_);
  // Only the part after the slot key is written. Flag, number, key and counts stay the same, so
  // the header is not part of the change.
  const WriteJournal::Change change[] = {{OffsetOf(slot) + kSlotKeySize, recBytes}};
  if (int status = ApplyChanges(change); status != kOk) return status;
  client->lReq = REQID_UPDATE;
  return kOk;
}

int StorageEngine::DBDeleteRec(const KEY& key, CLN_HND handle) {
  CLIENT* client = ClientOf(handle);
  if (int status = CheckAccess(client, key, true); status != kOk) return status;
  int32_t slot;
  if (int status = RetrieveKey(key, *client, slot); status != kOk) return status;
  SRV_REC old;
  if (int status = ReadSlotAt(slot, old); status != kOk) return status;
  // Only the flag changes. The number is kept because DBInsertRec carries it over when it reuses
  // the slot.
  SRV_KEY deleted{kSlotDeleted, old.sKey.recNo, old.sKey.key};
  std::vector<uint8_t> keyBytes(kSlotKeySize);
  ByteWriter w(keyBytes);
  WriteSlotKey(w, deleted);
  // The slot stays in the file and is merely marked, so nRecs drops while totRecs does not.
  HEADER next = hdr_;
  --next.nRecs;
  std::vector<uint8_t> header = EncodeHeader(next);
  const WriteJournal::Change changes[] = {{OffsetOf(slot), keyBytes}, {0, header}};
  if (int status = ApplyChanges(changes); status != kOk) return status;

  hdr_ = next;
  const std::string indexKey = IndexKey(key);
  index_.erase(indexKey);
  // As a lookup from the first slot would, the key now finds its next slot.
  if (auto later = shadowed_.lower_bound(indexKey); later != shadowed_.end() && later->first == indexKey) {
    // With the same key in slots 2 and 7, the index held 2; deleting it moves 7 from shadowed_ to
    // the index.
    index_.emplace(indexKey, later->second);
    shadowed_.erase(later);
  }
  deleted_.insert(slot);
  client->lReq = REQID_DELETE;
  return kOk;
}

int StorageEngine::DBResetFile() {
  if (path_.empty() || access_ == FileAccess::kReadOnly) return SystemError(EBADF);
  std::string tmp = SiblingPath(path_, "plrs.tmp");
  LogFormat("Creating <%s>\n", tmp.c_str());
  // An earlier reset that was cut short may have left this file, and CreateEmptyFile refuses a
  // name that exists.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return LastSystemError();
  // Locked before it takes the database's name, so that no other process
  // can open it as the database in between.
  int fd = -1;
  int status = CreateEmptyFile(tmp, recSize_, fd);
  if (status == kOk) {
    LogFormat("Rename old=<%s>, new=<%s>\n", tmp.c_str(), path_.c_str());
    // rename swaps the name in one step: `path_` names either the old file or the new one, never
    // nothing.
    if (rename(tmp.c_str(), path_.c_str()) != 0) status = LastSystemError();
  }
  if (status != kOk) {
    // The old file is still in place and open: nothing changed.
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return status;
  }
  // Must come before fd_ takes the new descriptor, because it closes whatever fd_ holds, here the
  // old file.
  CloseDBFile();
  fd_ = fd;
  int synced = SyncParentDirectory(path_);
  int loaded = LoadFile();
  if (loaded != kOk) CloseDBFile();
  // A load failure takes precedence. If only the directory sync failed, its status is returned,
  // but the new database is open and in use.
  return loaded != kOk ? loaded : synced;
}

// The limit applies to the whole path with the file name. `path` is filled in even when it is too
// long.
int DefaultDatabasePath(std::string& path) {
  path = DataDirectory();
  path += "/PLRS.USR";
  return path.size() <= kMaxDatabasePath ? kOk : kFilenameTooLong;
}

// The engine shared by the whole process, built at the first call. Its methods take no mutex, so
// callers on several threads have to take turns.
StorageEngine& dbHnd() {
  static StorageEngine engine;
  return engine;
}

}  // namespace guard
