#include "keystore/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/status.h"
#include "keystore/file_io.h"

namespace guard {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'L', 'R', 'J'};
constexpr uint16_t kVersion = 1;
// magic, version, reserved, body length, old file size, region count
constexpr size_t kHeadSize = 4 + 2 + 2 + 4 + 8 + 4;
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

struct Undo {
  uint64_t oldSize = 0;
  std::vector<OldBytes> regions;
};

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
  if (!ReadU64(r, undo.oldSize) || !r.ReadU32(count)) return false;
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

int WriteJournal::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd_ < 0) return LastSystemError();
  if (fchmod(fd_, 0660) != 0) {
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

int WriteJournal::Recover(int dbFd, bool& replayed) {
  replayed = false;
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
    for (const OldBytes& region : undo.regions) {
      if (int status = WriteFullyAt(dbFd, region.bytes, region.offset); status != kOk) return status;
    }
    if (ftruncate(dbFd, static_cast<off_t>(undo.oldSize)) != 0) return LastSystemError();
    if (int status = SyncData(dbFd); status != kOk) return status;
    replayed = true;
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
            w.WriteU32(static_cast<uint32_t>(total - kChecksumSize)) && WriteU64(w, static_cast<uint64_t>(size)) &&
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
  bool replayed;
  if (Recover(dbFd, replayed) != kOk) broken_ = true;
  return status;
}

}  // namespace guard
