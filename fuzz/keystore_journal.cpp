// A journal left beside the database is read back when the database opens:
// recover a database from the input as its journal, as it stands and once
// more naming that database and with its checksum made to match (so that the
// region list behind them is explored too), and check that recovery always
// empties it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/status.h"
#include "fuzz/private_directory.h"
#include "keystore/journal.h"

namespace {

constexpr size_t kBodyLengthOffset = 8;
// Inode, birth time and the first twelve bytes before the write.
constexpr size_t kFileOffset = 12;
constexpr size_t kFileSize = 8 + 8 + 4 + 12;
constexpr size_t kDatabaseSize = 4000;

// The same FNV-1a sum that closes a complete journal.
uint64_t Checksum(guard::Bytes data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The input with the checksum written where its body length field says the
// body ends; the input unchanged when that field is missing or absurd.
std::vector<uint8_t> Sealed(guard::Bytes input) {
  std::vector<uint8_t> sealed(input.begin(), input.end());
  if (input.size() < kBodyLengthOffset + 4) return sealed;
  const uint32_t bodyLength = guard::LoadBe32(input.data() + kBodyLengthOffset);
  if (bodyLength > input.size()) return sealed;
  sealed.resize(std::max<size_t>(sealed.size(), bodyLength + 8));
  guard::StoreBe32(sealed.data() + bodyLength, static_cast<uint32_t>(Checksum(input.first(bodyLength)) >> 32));
  guard::StoreBe32(sealed.data() + bodyLength + 4, static_cast<uint32_t>(Checksum(input.first(bodyLength))));
  return sealed;
}

// The input with the database at `dbFd` named as the file it was written
// for; the input unchanged when it is too short to name one.
std::vector<uint8_t> Naming(guard::Bytes input, int dbFd) {
  std::vector<uint8_t> named(input.begin(), input.end());
  struct statx info;
  if (named.size() < kFileOffset + kFileSize ||
      statx(dbFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) {
    return named;
  }
  uint8_t* at = named.data() + kFileOffset;
  guard::StoreBe32(at, static_cast<uint32_t>(info.stx_ino >> 32));
  guard::StoreBe32(at + 4, static_cast<uint32_t>(info.stx_ino));
  const uint64_t seconds = (info.stx_mask & STATX_BTIME) != 0 ? static_cast<uint64_t>(info.stx_btime.tv_sec) : 0;
  guard::StoreBe32(at + 8, static_cast<uint32_t>(seconds >> 32));
  guard::StoreBe32(at + 12, static_cast<uint32_t>(seconds));
  guard::StoreBe32(at + 16, (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime.tv_nsec : 0);
  std::fill(at + 20, at + kFileSize, 'o');
  return named;
}

// Recovers a fresh database from the input as its journal; `named`: from
// the input made to name that database and sealed.
void RecoverFrom(guard::Bytes input, bool named) {
  using guard::fuzz::WriteFile;
  const std::string db = guard::fuzz::PrivatePath("db");
  const std::string journalPath = guard::fuzz::PrivatePath("db.journal");
  WriteFile(db, std::vector<uint8_t>(kDatabaseSize, 'o'));
  int fd = open(db.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) std::abort();
  WriteFile(journalPath, named ? Sealed(Naming(input, fd)) : std::vector<uint8_t>(input.begin(), input.end()));
  guard::WriteJournal journal;
  if (journal.Open(journalPath) != guard::kOk) std::abort();
  guard::WriteJournal::Found found;
  int status = journal.Recover(fd, found);
  close(fd);
  if (status == guard::kOk && std::filesystem::file_size(journalPath) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const guard::Bytes input(data, size);
  RecoverFrom(input, false);
  RecoverFrom(input, true);
  return 0;
}
