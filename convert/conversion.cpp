#include "convert/conversion.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "admin/database_file.h"
#include "admin/record_io.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/records.h"
#include "core/wiped.h"

namespace guard::convert {
namespace {

using admin::OpenStoredRecord;
using admin::RecordArea;
using admin::SealStoredRecord;

bool SameKey(const KEY& a, const KEY& b) {
  return a.keyLen == b.keyLen && std::memcmp(a.keyBuf, b.keyBuf, kKeyBufSize) == 0;
}

// The master record is kept in plain: its index and rows stay where they
// are, so the new file yields the same database key.
void ConvertMaster(const CLN_REC& old, CLN_REC& rec) {
  LogMsg("\nConverting master record.\n");
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.recBuf, old.recBuf, kUserRecordSize2048);
  rec.recLen = static_cast<int16_t>(kStoredRecSize);
}

// A record that decrypts to what no record holds (a byte of it changed, or
// a record of another database) stops the conversion: converted, it would
// be lost to every lookup.
int Impossible(const KEY& key, const char* what) {
  LogFormat("\nRecord <%.*s> decrypts to an impossible %s: the database is left as it was.\n",
            static_cast<int>(std::min<size_t>(key.keyLen, kKeyBufSize)), reinterpret_cast<const char*>(key.keyBuf),
            what);
  return kInvalidRecordSize;
}

int ConvertControlRecord(const CLN_REC& old, const uint8_t databaseKey[kDatabaseKeySize], CLN_REC& rec) {
  LogMsg("Converting LDAP control record.\n");
  RecordArea area;
  size_t length = 0;
  int rc = OpenStoredRecord(old, databaseKey, area, length);
  if (rc != kOk) return rc;
  if (length < kControlRecordSize) return kInvalidRecordSize;
  const KEY& key = ControlRecordKey();
  if (std::memcmp(*area, key.keyBuf, kKeyBufSize) != 0) {
    LogMsg("\nThe LDAP control record decrypts to an impossible layout: the database is left as it was.\n");
    return kInvalidRecordSize;
  }
  std::fill(*area + kControlRecordSize, *area + admin::kRecordAreaSize, 0);
  return SealStoredRecord(area, kUserRecordSize, databaseKey, rec);
}

// The field of a decrypted user record that no user record holds, or null:
// its id is the record's key, its key lengths fit their fields, its type is
// a user type.
const char* ImpossibleField(const KEY& key, const UREC_2048& user) {
  const size_t idLength = strnlen(user.user_id, sizeof user.user_id);
  if (idLength == sizeof user.user_id || idLength != static_cast<size_t>(key.keyLen) ||
      std::memcmp(user.user_id, key.keyBuf, idLength) != 0) {
    return "user id";
  }
  if (user.publ_klen < 0 || static_cast<size_t>(user.publ_klen) > sizeof user.publ_key || user.priv_klen < 0 ||
      static_cast<size_t>(user.priv_klen) > sizeof user.priv_key) {
    return "key length";
  }
  if (user.uType != kLocalUser && user.uType != kForeignUser && user.uType != kAdministrator) return "user type";
  return nullptr;
}

void MapUser(const UREC_2048& old, UREC& user) {
  std::memset(&user, 0, sizeof user);
  std::memcpy(user.user_id, old.user_id, sizeof user.user_id);
  std::memcpy(user.password, old.password, sizeof user.password);
  user.publ_klen = old.publ_klen;
  user.priv_klen = old.priv_klen;
  std::memcpy(user.publ_key, old.publ_key, sizeof user.publ_key);
  std::memcpy(user.priv_key, old.priv_key, sizeof user.priv_key);
  user.createDate = old.createDate;
  user.expireDate = old.expireDate;
  user.chrSetID = old.chrSetID;
  user.uType = old.uType;
  user.status1 = old.status1;
  user.pkiStatus = old.filler1;
  user.ccsid = old.ccsid;
  user.rsaModulusSize = old.rsaModulusSize;
  std::memcpy(user.filler, old.filler, sizeof user.filler);
}

int ConvertUser(const KEY& key, const CLN_REC& old, const uint8_t databaseKey[kDatabaseKeySize], CLN_REC& rec) {
  LogFormat("Converting %.*s.\n", static_cast<int>(key.keyLen), reinterpret_cast<const char*>(key.keyBuf));
  RecordArea area;
  size_t length = 0;
  int rc = OpenStoredRecord(old, databaseKey, area, length);
  if (rc != kOk) return rc;
  Wiped<UREC_2048> before;
  ByteReader in(*area, length);
  if (length != kUserRecordSize2048 || !ReadUser2048(in, *before)) return Impossible(key, "length");
  if (const char* what = ImpossibleField(key, *before)) return Impossible(key, what);
  Wiped<UREC> user;
  MapUser(*before, *user);
  area.Wipe();
  ByteWriter out(*area, kUserRecordSize);
  WriteUser(out, *user);
  return SealStoredRecord(area, kUserRecordSize, databaseKey, rec);
}

int ConvertRecord(const KEY& key, const CLN_REC& old, const uint8_t databaseKey[kDatabaseKeySize], CLN_REC& rec) {
  if (SameKey(key, MasterKey())) {
    ConvertMaster(old, rec);
    return kOk;
  }
  if (SameKey(key, ControlRecordKey())) return ConvertControlRecord(old, databaseKey, rec);
  return ConvertUser(key, old, databaseKey, rec);
}

// Every record of the old file, in file order, into the new one: `scan`
// walks the old file, `read` reads it, `write` writes the new one.
int CopyRecords(StorageEngine& old, StorageEngine& fresh, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND scan,
                CLN_HND read, CLN_HND write) {
  KEY key{};
  Wiped<CLN_REC> before;
  Wiped<CLN_REC> after;
  int rc;
  for (rc = old.DBGetFirst(nullptr, &key, scan, StorageEngine::kKeyOnly); rc == kOk;
       rc = old.DBGetNext(nullptr, &key, scan, StorageEngine::kKeyOnly)) {
    rc = old.DBRetrieveRec(before.get(), key, read);
    if (rc == kOk) rc = ConvertRecord(key, *before, databaseKey, *after);
    if (rc == kOk) rc = fresh.DBInsertRec(*after, key, write);
    if (rc == kUpdatedNotCached) rc = kOk;
    if (rc != kOk) return rc;
  }
  return rc == kEndOfFile ? kOk : rc;
}

// The old file's engine is the process's and outlives the conversion: the
// handles taken on it are given back.
int CopyConverted(StorageEngine& old, StorageEngine& fresh, const uint8_t databaseKey[kDatabaseKeySize]) {
  CLN_HND scan = -1, read = -1, write = -1;
  int rc = old.NewClient(scan);
  if (rc == kOk) rc = old.NewClient(read);
  if (rc == kOk) rc = fresh.NewClient(write);
  if (rc == kOk) rc = CopyRecords(old, fresh, databaseKey, scan, read, write);
  old.RemoveClient(scan);
  old.RemoveClient(read);
  return rc;
}

// A file cut inside a record (a copy that stopped short, a full disk) holds
// only part of that record: the conversion stops rather than drop it.
int CheckWholeSlots(StorageEngine& old) {
  std::optional<KEY> key;
  const int64_t bytes = old.IncompleteSlot(key);
  if (bytes == 0) return kOk;
  const int slot = static_cast<int>(old.header().totRecs) + 1;
  if (key) {
    LogFormat("\nRecord <%.*s> in slot %d is incomplete:", static_cast<int>(std::min<size_t>(key->keyLen, kKeyBufSize)),
              reinterpret_cast<const char*>(key->keyBuf), slot);
  } else {
    LogFormat("\nThe record in slot %d is incomplete, its key cut:", slot);
  }
  LogFormat(" the file ends %lld bytes into it. The database is left as it was.\n", static_cast<long long>(bytes));
  return kInvalidRecordSize;
}

}  // namespace

int ConvertDatabase_2048_V300(const uint8_t databaseKey[kDatabaseKeySize]) {
  StorageEngine& old = dbHnd();
  const std::string path = old.path();
  const std::string newPath = SiblingPath(path, "PLRS.NEW");
  const std::string backupPath = SiblingPath(path, "PLRS.OLD");
  int rc = CheckWholeSlots(old);
  if (rc != kOk) return rc;
  {
    StorageEngine fresh;
    rc = admin::CreateFreshDatabaseFile(fresh, newPath);
    if (rc != kOk) {
      LogFormat("\nUnable to create file %s\n", newPath.c_str());
      return rc;
    }
    rc = CopyConverted(old, fresh, databaseKey);
  }
  if (rc != kOk) {
    admin::DiscardDatabaseFile(newPath);
    return rc;
  }
  LogFormat("\nRenaming old database from %s to %s.\n", path.c_str(), backupPath.c_str());
  LogFormat("Renaming new database from %s to %s.\n", newPath.c_str(), path.c_str());
  rc = admin::ReplaceDatabaseFile(newPath, path, backupPath);
  if (rc != kOk) LogFormat("rename of %s to %s failed\n", newPath.c_str(), path.c_str());
  return rc;
}

}  // namespace guard::convert
