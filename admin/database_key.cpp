#include "admin/database_key.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/record_cache.h"
#include "core/wiped.h"
#include "protect/keymaterial.h"
#include "protect/symcipher.h"

namespace guard::admin {
namespace {

constexpr size_t kKeyBufferSize = 48;  // key material buffer of the cipher types
constexpr char kRecordCipherType = 2;

// Puts key byte p into row r at column index[p] mod 16, walking the
// positions from 1 by the odd step, so that every position is placed once.
void ScatterKey(const uint8_t* key, const uint8_t* index, uint8_t* rows) {
  const uint8_t step = index[kDatabaseKeySize];
  size_t position = 1;
  for (size_t row = 0; row < kDatabaseKeySize; ++row) {
    position = (position + step) % kDatabaseKeySize;
    rows[row * kRowSize + index[position] % kDatabaseKeySize] = key[position];
  }
}

int BuildMasterRecord(uint8_t key[kDatabaseKeySize], CLN_REC& rec) {
  Wiped<uint8_t[kKeyBufferSize]> material;
  std::array<uint8_t, kMatrixSize> index{};
  int rc = GenerateDESKeyWithRandom(*material, static_cast<int>(kMatrixSize), index.data(),
                                    static_cast<int>(index.size()));
  if (rc != kOk) return rc;

  std::array<uint8_t, kUserRecordSize> zeros{};
  long length = sizeof rec.recBuf;
  rc = EncryptWithDESKey(zeros.data(), static_cast<long>(zeros.size()), *material, rec.recBuf, &length,
                         kRecordCipherType);
  if (rc != kOk) return rc;
  rec.recLen = static_cast<int16_t>(length);

  std::memset(rec.recBuf, 0, kKeyBufSize);
  std::copy(index.begin(), index.end(), rec.recBuf + kMatrixOffset);
  ScatterKey(*material, index.data(), rec.recBuf + kRowsOffset);
  std::memcpy(key, *material, kDatabaseKeySize);
  return kOk;
}

int StoreMasterRecord(const CLN_REC& master) {
  CLN_HND handle = 0;
  if (int rc = OpenPLRSDB(handle); rc != kOk) return rc;
  Wiped<CLN_REC> existing;
  int rc = RetrieveRec(*existing, MasterKey(), handle);
  if (rc == kOk) {
    LogMsg("Duplicate master record found, CreateEncryptKey() failed");
    rc = kDuplicateKey;
  } else {
    rc = InsertRec(master, MasterKey(), handle);
    if (rc == kUpdatedNotCached) rc = kOk;
    if (rc != kOk) LogFormat("Insert master record failed with %d", rc);
  }
  ClosePLRSDB(handle);
  // Records and keys cached under the old master record are stale now.
  if (rc == kOk) DropRecordCache();
  return rc;
}

}  // namespace

int CreateEncryptKey(uint8_t key[kDatabaseKeySize], CLN_REC* rec) {
  if (key == nullptr) return -1;
  Wiped<uint8_t[kDatabaseKeySize]> made;
  Wiped<CLN_REC> master;
  int rc = BuildMasterRecord(*made, *master);
  if (rc == kOk && rec == nullptr) rc = StoreMasterRecord(*master);
  if (rc != kOk) return rc;
  if (rec != nullptr) *rec = *master;
  std::memcpy(key, *made, kDatabaseKeySize);
  return kOk;
}

}  // namespace guard::admin
