#include "admin/record_io.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "protect/recordcipher.h"

namespace guard::admin {
namespace {

constexpr int kRecordKeyBits = 128;

}  // namespace

int DbHandle::Open() {
  Close();
  int rc = OpenPLRSDB(handle_);
  open_ = rc == kOk;
  return rc;
}

void DbHandle::Close() {
  if (open_) ClosePLRSDB(handle_);
  open_ = false;
}

int OpenStoredRecord(const CLN_REC& rec, const uint8_t databaseKey[kDatabaseKeySize], RecordArea& area,
                     size_t& length) {
  if (!IsValidStoredRecord(rec)) return kInvalidRecordSize;
  long plainLength = static_cast<long>(kRecordAreaSize);
  int rc = Decrypt(rec.recBuf, rec.recLen, databaseKey, *area, &plainLength, kRecordKeyBits);
  if (rc == kOk) length = static_cast<size_t>(plainLength);
  return rc;
}

int SealStoredRecord(const RecordArea& area, size_t length, const uint8_t databaseKey[kDatabaseKeySize],
                     CLN_REC& rec) {
  long sealed = sizeof rec.recBuf;
  int rc = Encrypt(*area, static_cast<long>(length), databaseKey, rec.recBuf, &sealed, kRecordKeyBits);
  if (rc == kOk) rec.recLen = static_cast<int16_t>(sealed);
  return rc;
}

int GetPLRSDBRecCount(int& count) {
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  count = EmptyPLRSDB(handle.get());
  return kOk;
}

void RemoveDatabaseFile() {
  CLN_HND handle = 0;
  ShutDownPLRSDB(handle);
  std::string path;
  int rc = DefaultDatabasePath(path);
  if (rc == kOk && std::remove(path.c_str()) != 0 && errno != ENOENT) rc = LastSystemError();
  if (rc == kOk) return;
  LogFormat("\nInvalid user key database file not removed. Return Code = %ld", static_cast<long>(rc));
  LogFormat("\nPlease erase %s manually before issuing further commands", path.c_str());
}

}  // namespace guard::admin
