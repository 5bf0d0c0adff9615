#include "keystore/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/safe_open.h"
#include "core/status.h"
#include "keystore/file_io.h"

namespace guard {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'L', 'R', 'J'};
constexpr uint16_t kVersion = 2;
// The leading bytes of the file that a journal names (the database header).
constexpr size_t kPrefixSize = 12;
using Prefix = std::array<uint8_t, kPrefixSize>;
// magic, version, reserved, body length, inode, birth time (seconds and
// nanoseconds), prefix before and after, old file size, region count
constexpr size_t kHeadSize = 4 + 2 + 2 + 4 + 8 + 8 + 4 + 2 * kPrefixSize + 8 + 4;
constexpr size_t kChecksumSize = 8;
// A journal holds one slot and a header; anything far larger is not ours.
constexpr int64_t kMaxJournalSize = 1 << 20;

// FNV-1a: enough to tell a complete journal from one torn by a crash.
uint64_t Checksum(Bytes data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool WriteU64(ByteWriter& w, uint64_t v) {
  return w.WriteU32(static_cast<uint32_t>(v >> 32)) && w.WriteU32(static_cast<uint32_t>(v));
}

bool ReadU64(ByteReader& r, uint64_t& v) {
  uint32_t hi, lo;
  if (!r.ReadU32(hi) || !r.ReadU32(lo)) return false;
  v = (uint64_t{hi} << 32) | lo;
  return true;
}

struct OldBytes {
  uint64_t offset;
  Bytes bytes;
};

// The file a journal was written for. An inode number is soon given to the
// next new file once its file is removed, so the birth time goes with it
// (zero where the file system keeps none). The device number is left out:
// it may change across the reboot after which a journal is replayed.
struct Identity {
  uint64_t inode = 0;
  uint64_t bornSeconds = 0;
  uint32_t bornNanoseconds = 0;
  Prefix before{};
  Prefix after{};
};

// The inode and birth time of the file open at `fd`; `size` its length.
int StatIdentity(int fd, Identity& id, int64_t& size) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &info) != 0) return LastSystemError();
  id.inode = info.stx_ino;
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  id.bornSeconds = born ? static_cast<uint64_t>(info.stx_btime.tv_sec) : 0;
  id.bornNanoseconds = born ? info.stx_btime.tv_nsec : 0;
  size = static_cast<int64_t>(info.stx_size);
  return kOk;
}

struct Undo {
  Identity file;
  uint64_t oldSize = 0;
  std::vector<OldBytes> regions;
};

// The file's first bytes, zero-padded when it is shorter.
int ReadPrefix(int fd, int64_t size, Prefix& prefix) {
  prefix.fill(0);
  const size_t length = static_cast<size_t>(std::clamp<int64_t>(size, 0, kPrefixSize));
  return ReadFullyAt(fd, MutableBytes(prefix).first(length), 0);
}

// The identity of the file open at `fd`, whose first bytes are `before`
// now and will be `after` once `changes` are written.
int IdentityOf(int fd, std::span<const WriteJournal::Change> changes, Identity& id) {
  int64_t size = 0;
  if (int status = StatIdentity(fd, id, size); status != kOk) return status;
  if (int status = ReadPrefix(fd, size, id.before); status != kOk) return status;
  id.after = id.before;
  for (const WriteJournal::Change& change : changes) {
    for (size_t i = 0; i < change.data.size() && change.offset + i < kPrefixSize; ++i) {
      id.after[change.offset + i] = change.data[i];
    }
  }
  return kOk;
}

// A crash leaves the file with its first bytes as they were before the
// write or as they are after it; anything else is not the journal's file.
int Belongs(int fd, const Identity& id, bool& belongs) {
  Identity now;
  int64_t size = 0;
  Prefix first;
  if (int status = StatIdentity(fd, now, size); status != kOk) return status;
  if (int status = ReadPrefix(fd, size, first); status != kOk) return status;
  belongs = now.inode == id.inode && now.bornSeconds == id.bornSeconds &&
            now.bornNanoseconds == id.bornNanoseconds && (first == id.before || first == id.after);
  return kOk;
}

// A journal is complete when its body's checksum follows it; a cleared or
// torn one fails here. The regions view into `file`.
bool ParseUndo(Bytes file, Undo& undo) {
  ByteReader head(file);
  uint8_t magic[4];
  uint16_t version;
  uint32_t bodyLength;
  if (!head.ReadBytes(magic, sizeof magic) || !std::equal(magic, magic + 4, kMagic) || !head.ReadU16(version) ||
      version != kVersion || !head.Skip(2) || !head.ReadU32(bodyLength) || bodyLength < kHeadSize ||
      file.size() < kChecksumSize || bodyLength > file.size() - kChecksumSize) {
    return false;
  }
  Bytes body = file.first(bodyLength);
  ByteReader tail(file.subspan(bodyLength, kChecksumSize));
  uint64_t stored;
  if (!ReadU64(tail, stored) || stored != Checksum(body)) return false;
  ByteReader r(body.subspan(12));
  uint32_t count;
  if (!ReadU64(r, undo.file.inode) || !ReadU64(r, undo.file.bornSeconds) || !r.ReadU32(undo.file.bornNanoseconds) ||
      !r.ReadBytes(undo.file.before) || !r.ReadBytes(undo.file.after) ||
      !ReadU64(r, undo.oldSize) || !r.ReadU32(count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    OldBytes region;
    uint32_t length;
    if (!ReadU64(r, region.offset) || !r.ReadU32(length) || !r.ReadView(length, region.bytes)) return false;
    undo.regions.push_back(region);
  }
  return r.empty();
}

}  // namespace

WriteJournal::~WriteJournal() { Close(); }

int WriteJournal::Open(const std::string& path, FileAccess access) {
  Close();
  access_ = access;
  if (access == FileAccess::kReadOnly) {
    fd_ = OpenStoreFile(path, O_RDONLY, 0);
    return fd_ >= 0 || errno == ENOENT ? kOk : LastSystemError();
  }
  fd_ = OpenStoreFile(path, O_RDWR | O_CREAT, 0660);
  if (fd_ < 0) return LastSystemError();
  if (SetOwnFileMode(fd_, 0660) != 0) {
    int status = LastSystemError();
    Close();
    return status;
  }
  return SyncParentDirectory(path);
}

void WriteJournal::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  broken_ = false;
}

int WriteJournal::Clear() {
  std::vector<uint8_t> zeros(used_);
  if (int status = WriteFullyAt(fd_, zeros, 0); status != kOk) return status;
  if (int status = SyncData(fd_); status != kOk) return status;
  used_ = 0;
  return kOk;
}

int WriteJournal::Recover(int dbFd, Found& found) {
  found = Found::kNothing;
  if (fd_ < 0) return kOk;
  int64_t size = FileSize(fd_);
  if (size < 0) return LastSystemError();
  if (size == 0) {
    broken_ = false;
    return kOk;
  }
  Undo undo;
  std::vector<uint8_t> journal;
  if (size <= kMaxJournalSize) {
    journal.resize(static_cast<size_t>(size));
    if (int status = ReadFullyAt(fd_, journal, 0); status != kOk) return status;
  }
  if (ParseUndo(journal, undo)) {
    bool belongs = false;
    if (int status = Belongs(dbFd, undo.file, belongs); status != kOk) return status;
    found = !belongs ? Found::kOtherFile : access_ == FileAccess::kReadOnly ? Found::kPending : Found::kReplayed;
  }
  if (access_ == FileAccess::kReadOnly) return kOk;
  if (found == Found::kReplayed) {
    for (const OldBytes& region : undo.regions) {
      if (int status = WriteFullyAt(dbFd, region.bytes, region.offset); status != kOk) return status;
    }
    if (ftruncate(dbFd, static_cast<off_t>(undo.oldSize)) != 0) return LastSystemError();
    if (int status = SyncData(dbFd); status != kOk) return status;
  }
  if (ftruncate(fd_, 0) != 0) return LastSystemError();
  int status = SyncFile(fd_);
  if (status == kOk) {
    used_ = 0;
    broken_ = false;
  }
  return status;
}

int WriteJournal::Record(int dbFd, std::span<const Change> changes) {
  int64_t size = FileSize(dbFd);
  if (size < 0) return LastSystemError();
  Identity file;
  if (int status = IdentityOf(dbFd, changes, file); status != kOk) return status;
  size_t total = kHeadSize + kChecksumSize;
  std::vector<std::vector<uint8_t>> old;
  for (const Change& change : changes) {
    uint64_t end = std::min<uint64_t>(change.offset + change.data.size(), static_cast<uint64_t>(size));
    std::vector<uint8_t> bytes(end > change.offset ? end - change.offset : 0);
    if (int status = ReadFullyAt(dbFd, bytes, change.offset); status != kOk) return status;
    total += 8 + 4 + bytes.size();
    old.push_back(std::move(bytes));
  }
  std::vector<uint8_t> journal(total);
  ByteWriter w(journal);
  bool ok = w.WriteBytes(kMagic, sizeof kMagic) && w.WriteU16(kVersion) && w.WriteZeros(2) &&
            w.WriteU32(static_cast<uint32_t>(total - kChecksumSize)) && WriteU64(w, file.inode) &&
            WriteU64(w, file.bornSeconds) && w.WriteU32(file.bornNanoseconds) && w.WriteBytes(file.before) && w.WriteBytes(file.after) && WriteU64(w, static_cast<uint64_t>(size)) &&
            w.WriteU32(static_cast<uint32_t>(changes.size()));
  for (size_t i = 0; ok && i < changes.size(); ++i) {
    ok = WriteU64(w, changes[i].offset) && w.WriteU32(static_cast<uint32_t>(old[i].size())) && w.WriteBytes(old[i]);
  }
  ok = ok && WriteU64(w, Checksum(Bytes(journal).first(w.written())));
  if (!ok) return SystemError(EOVERFLOW);
  used_ = std::max(used_, journal.size());
  if (int status = WriteFullyAt(fd_, journal, 0); status != kOk) return status;
  return SyncData(fd_);
}

int WriteJournal::Apply(int dbFd, std::span<const Change> changes) {
  if (access_ == FileAccess::kReadOnly) return SystemError(EBADF);
  if (broken_) return SystemError(EIO);
  if (int status = Record(dbFd, changes); status != kOk) {
    Clear();
    return status;
  }
  int status = kOk;
  for (const Change& change : changes) {
    status = WriteFullyAt(dbFd, change.data, change.offset);
    if (status != kOk) break;
  }
  if (status == kOk) status = SyncData(dbFd);
  if (status == kOk) status = Clear();
  if (status == kOk) return kOk;
  // Undo what reached the file. Should even that fail, the journal must
  // survive for the next open, so no later write may overwrite it.
  Found found;
  if (Recover(dbFd, found) != kOk) broken_ = true;
  return status;
}

}  // namespace guard
