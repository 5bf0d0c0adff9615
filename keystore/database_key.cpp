#include "keystore/database_key.h"

#include <cstring>
#include <string>

#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/record_cache.h"
#include "keystore/transport.h"
#include "core/wiped.h"
#include "protect/recordcipher.h"

namespace guard {
namespace {

// The master record as the database server gives it, on a handle of the
// calling thread's own. Inside the server the requests go to its own
// dispatcher, the one owner of its engine, like every other request.
class MasterSource {
 public:
  MasterSource() = default;
  MasterSource(const MasterSource&) = delete;
  MasterSource& operator=(const MasterSource&) = delete;
  ~MasterSource() {
    if (open_) ClosePLRSDB(handle_);
  }
  int Open() {
    int status = OpenPLRSDB(handle_);
    open_ = status == kOk;
    return status;
  }
  int LiveRecords() { return EmptyPLRSDB(handle_); }
  int Read(CLN_REC& rec) { return RetrieveRec(rec, MasterKey(), handle_); }

 private:
  CLN_HND handle_ = 0;
  bool open_ = false;
};

int KeyFromDatabase(MasterSource& source, unsigned char* salt, bool useCache) {
  if (int status = source.Open(); status != kOk) return status;
  if (source.LiveRecords() == 0) return kUserNotFound;
  if (salt == nullptr) return kKeySeedNull;
  Wiped<CLN_REC> master;
  int status = source.Read(*master);
  if (status == kUserNotFound) {
    // Records but no master record: the database uses the default key.
    MakeKeyIV(salt);
    return kOk;
  }
  if (status == kOk) status = RebuildDatabaseKey(*master, salt);
  if (status != kOk || !useCache) return status;
  status = SetUserInCache("", *master);
  if (status != kNoThreadStorage) return status;
  std::string path;
  if (MakeSocketPath(path) == kOk) KeepDatabaseKey(path, salt);
  return kOk;
}

}  // namespace

int RebuildDatabaseKey(const CLN_REC& master, uint8_t key[kDatabaseKeySize]) {
  if (!IsValidStoredRecord(master) ||
      static_cast<size_t>(master.recLen) < kRowsOffset + kDatabaseKeySize * kRowSize) {
    return kInvalidRecordSize;
  }
  const uint8_t* matrix = master.recBuf + kMatrixOffset;
  const uint8_t* rows = master.recBuf + kRowsOffset;
  std::memset(key, 0, kDatabaseKeySize);
  unsigned position = 1;
  for (size_t row = 0; row < kDatabaseKeySize; ++row) {
    position = (position + matrix[16]) % 16;
    key[position] = rows[row * kRowSize + matrix[position] % 16];
  }
  return kOk;
}

}  // namespace guard

extern "C" int GetRandomKeyIV(unsigned char* Salt) {
  using namespace guard;
  // The server keeps nothing: a re-encryption replaces the master record
  // while it runs.
  if (KeyHostFlag) {
    MasterSource server;
    return KeyFromDatabase(server, Salt, false);
  }
  // The master record is read where the cache keeps it: rebuilding the key
  // adds nothing to the cache, so the entry stays in place.
  const CLN_REC* cached = nullptr;
  int status = FindCachedUser("", cached);
  if (status == kOk) {
    if (Salt == nullptr) return kKeySeedNull;
    return RebuildDatabaseKey(*cached, Salt);
  }
  if (status != kUserNotFound && status != kNoThreadStorage) return status;
  std::string path;
  if (status == kNoThreadStorage && Salt != nullptr && MakeSocketPath(path) == kOk && GiveKeptDatabaseKey(path, Salt)) {
    return kOk;
  }
  MasterSource client;
  return KeyFromDatabase(client, Salt, true);
}

int guard::SetUserEncryptedInCache(std::string_view userId, const UREC& user) {
  // Without a data area there is no cache to add to: nothing to encrypt.
  if (int status = RecordCacheStatus(); status != kOk) return status;
  Wiped<uint8_t[kDatabaseKeySize]> key;
  if (int status = GetRandomKeyIV(*key); status != kOk) return status;
  Wiped<uint8_t[kUserRecordSize]> plain;
  ByteWriter w(*plain, sizeof *plain);
  WriteUser(w, user);
  Wiped<CLN_REC> rec;
  long length = sizeof rec->recBuf;
  int status = Encrypt(*plain, static_cast<long>(sizeof *plain), *key, rec->recBuf, &length, 128);
  if (status != kOk) return status;
  rec->recLen = static_cast<int16_t>(length);
  return SetUserInCache(userId, *rec);
}
