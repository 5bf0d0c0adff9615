#include "keystore/foreign_admins.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/safe_open.h"
#include "core/status.h"
#include "core/unique_fd.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/records.h"

namespace guard {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'L', 'R', 'A'};
constexpr size_t kHeadSize = sizeof kMagic + 4;
constexpr size_t kEntrySize = kUserIdSize;
static_assert(kHeadSize == 8 && kEntrySize == 48, "the list's layout is fixed");
// Far more systems than any installation exchanges keys with; it bounds what
// a damaged or hostile file can make us read.
constexpr uint32_t kMaxAdmins = 10000;
constexpr off_t kMaxFileSize = kHeadSize + kEntrySize * kMaxAdmins;

using IdList = std::vector<std::string>;

int ListPath(std::string_view suffix, std::string& path) {
  std::string database;
  if (int rc = DefaultDatabasePath(database); rc != kOk) return rc;
  path = SiblingPath(database, std::string(kForeignAdminsFile) + std::string(suffix));
  return kOk;
}

// One entry: the ID, zero-padded; an empty ID, one that fills the field or
// anything after its terminator is damage.
bool ReadEntry(ByteReader& in, IdList& ids) {
  Bytes field;
  if (!in.ReadView(kEntrySize, field)) return false;
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  if (end == field.begin() || end == field.end() || std::any_of(end, field.end(), [](uint8_t b) { return b != 0; })) {
    return false;
  }
  ids.emplace_back(reinterpret_cast<const char*>(field.data()), static_cast<size_t>(end - field.begin()));
  return true;
}

int Parse(Bytes file, IdList& ids) {
  ByteReader in(file);
  uint8_t magic[sizeof kMagic];
  uint32_t count = 0;
  if (!in.ReadBytes(magic, sizeof magic) || !std::equal(std::begin(magic), std::end(magic), kMagic) ||
      !in.ReadU32(count) || count > kMaxAdmins || in.remaining() != size_t{count} * kEntrySize) {
    return kInvalidUserInfoBuffer;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadEntry(in, ids)) return kInvalidUserInfoBuffer;
  }
  return kOk;
}

int Load(IdList& ids) {
  std::string path;
  if (int rc = ListPath("", path); rc != kOk) return rc;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? kOk : LastSystemError();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return LastSystemError();
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return kInvalidUserInfoBuffer;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  if (int rc = ReadFullyAt(fd.get(), bytes, 0); rc != kOk) return rc;
  return Parse(bytes, ids);
}

int Store(const IdList& ids) {
  std::vector<uint8_t> bytes(kHeadSize + kEntrySize * ids.size());
  ByteWriter out(bytes);
  bool ok = out.WriteBytes(kMagic, sizeof kMagic) && out.WriteU32(static_cast<uint32_t>(ids.size()));
  for (const std::string& id : ids) ok = ok && out.WriteFixed(id, kEntrySize);
  if (!ok) return kOutputTooShort;

  std::string path, temporary;
  int rc = ListPath("", path);
  if (rc == kOk) rc = ListPath(".tmp", temporary);
  if (rc != kOk) return rc;
  // A fresh file: a name planted there (a link to another file) is never
  // written through.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return LastSystemError();
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660));
  if (fd.get() < 0) return LastSystemError();
  rc = fchmod(fd.get(), 0660) == 0 ? kOk : LastSystemError();
  TakeDirectoryGroup(temporary.c_str(), fd.get());
  if (rc == kOk) rc = WriteFullyAt(fd.get(), bytes, 0);
  if (rc == kOk) rc = SyncFile(fd.get());
  if (int closed = fd.Close(); rc == kOk) rc = closed;
  if (rc == kOk && std::rename(temporary.c_str(), path.c_str()) != 0) rc = LastSystemError();
  if (rc != kOk) {
    std::remove(temporary.c_str());
    return rc;
  }
  return SyncParentDirectory(path);
}

// Runs `body` holding the list's lock, so that two administrators at work at
// once do not lose each other's change.
template <typename Body>
int Locked(Body body) {
  std::string lockPath;
  if (int rc = ListPath(".lock", lockPath); rc != kOk) return rc;
  const char* refusal = nullptr;
  UniqueFd lock(OpenRegularFile(lockPath.c_str(), O_RDWR | O_CREAT, 0660, refusal));
  if (lock.get() < 0) return LastSystemError();
  // Every administrator of the data directory's group takes this lock: the
  // one who made it opens it to the group whatever the umask.
  struct stat st {};
  if (fstat(lock.get(), &st) != 0 || (st.st_uid == geteuid() && fchmod(lock.get(), 0660) != 0)) {
    return LastSystemError();
  }
  if (flock(lock.get(), LOCK_EX) != 0) return LastSystemError();
  return body();
}

// Reads the list, lets `change` edit it and writes it back when it did.
template <typename Change>
int Update(Change change) {
  return Locked([&change] {
    IdList ids;
    if (int rc = Load(ids); rc != kOk) return rc;
    if (!change(ids)) return static_cast<int>(kOk);
    if (ids.size() > kMaxAdmins) return static_cast<int>(kTooManyRecords);
    return Store(ids);
  });
}

}  // namespace

int IsForeignAdmin(std::string_view id, bool& listed) {
  IdList ids;
  listed = false;
  if (int rc = Load(ids); rc != kOk) return rc;
  listed = std::find(ids.begin(), ids.end(), id) != ids.end();
  return kOk;
}

int ListForeignAdmins(std::vector<std::string>& ids) {
  IdList listed;
  if (int rc = Load(listed); rc != kOk) return rc;
  ids.insert(ids.end(), listed.begin(), listed.end());
  return kOk;
}

int AddForeignAdmin(std::string_view id) {
  if (id.empty() || id.size() >= kEntrySize || id.find('\0') != std::string_view::npos) return kInvalidParameters;
  return Update([id](IdList& ids) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.emplace_back(id);
    return true;
  });
}

int RemoveForeignAdmin(std::string_view id) {
  return Update([id](IdList& ids) { return std::erase(ids, id) != 0; });
}

int ClearForeignAdmins() {
  // A damaged list goes as well: nothing of it is wanted any more.
  return Locked([] {
    std::string path;
    int rc = ListPath("", path);
    if (rc == kOk && std::remove(path.c_str()) != 0) rc = errno == ENOENT ? kOk : LastSystemError();
    return rc == kOk ? SyncParentDirectory(path) : rc;
  });
}

}  // namespace guard
