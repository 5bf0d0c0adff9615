#include "keystore/record_cache.h"

#include <cstring>

#include "core/data_area.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/key_lookup.h"
#include "keystore/wiped.h"
#include "protect/recordcipher.h"
#include "core/wipe.h"

namespace guard {
namespace {

// The cache key of a user id: the id zero-padded to 48 bytes.
bool CacheKeyOf(std::string_view userId, uint8_t out[kKeyBufSize]) {
  if (userId.size() > kKeyBufSize) return false;
  std::memset(out, 0, kKeyBufSize);
  std::memcpy(out, userId.data(), userId.size());
  return true;
}

// The thread's area without creating one; 1120 when there is none.
int ThreadArea(PPLRDAT& area) { return SetStaticArea(&area, 1); }

}  // namespace

int GetUserFromCache(std::string_view userId, CLN_REC& rec) {
  PPLRDAT area = nullptr;
  if (int status = ThreadArea(area); status != kOk) return status;
  if (area->pCachedRecords == nullptr) return kNoThreadStorage;
  uint8_t wanted[kKeyBufSize];
  if (!CacheKeyOf(userId, wanted)) return kUserNotFound;
  const auto* entries = static_cast<const CACHE_REC*>(area->pCachedRecords);
  for (long i = 0; i < area->lcurrentCachedRecords; ++i) {
    if (std::memcmp(entries[i].cKey.keyBuf, wanted, kKeyBufSize) == 0) {
      rec = entries[i].cRec;
      return kOk;
    }
  }
  return kUserNotFound;
}

int GetUserDecryptedFromCache(std::string_view userId, UREC& user) {
  Wiped<CLN_REC> rec;
  if (int status = GetUserFromCache(userId, *rec); status != kOk) return status;
  return DecryptRecord(userId, user, *rec);
}

int SetUserEncryptedInCache(std::string_view userId, const UREC& user) {
  // Without a data area there is no cache to add to: nothing to encrypt.
  PPLRDAT area = nullptr;
  if (int status = ThreadArea(area); status != kOk) return status;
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

int SetUserInCache(std::string_view userId, const CLN_REC& rec) {
  PPLRDAT area = nullptr;
  if (int status = ThreadArea(area); status != kOk) return status;
  CACHE_REC entry{};
  if (!CacheKeyOf(userId, entry.cKey.keyBuf)) return kInvalidKeySize;
  entry.cRec = rec;
  auto* entries = static_cast<CACHE_REC*>(area->pCachedRecords);
  if (entries == nullptr || area->lcurrentCachedRecords >= area->lmaxCachedRecords) {
    const long capacity = (entries == nullptr ? 0 : area->lmaxCachedRecords) + kCacheGrowth;
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(CACHE_REC);
    void* grown = entries == nullptr ? GetThreadHeapStorage(bytes) : ExtendThreadHeapStorage(entries, bytes);
    if (grown == nullptr) return kNoMemory;
    entries = static_cast<CACHE_REC*>(grown);
    if (area->pCachedRecords == nullptr) area->lcurrentCachedRecords = 0;
    std::memset(entries + area->lcurrentCachedRecords, 0,
                static_cast<size_t>(capacity - area->lcurrentCachedRecords) * sizeof(CACHE_REC));
    area->pCachedRecords = entries;
    area->lmaxCachedRecords = capacity;
  }
  entries[area->lcurrentCachedRecords++] = entry;
  return kOk;
}

void DropRecordCache() {
  ForgetKeptDatabaseKey();
  PPLRDAT area = nullptr;
  if (ThreadArea(area) != kOk || area->pCachedRecords == nullptr) return;
  guard::SecureWipe(area->pCachedRecords, static_cast<size_t>(area->lmaxCachedRecords) * sizeof(CACHE_REC));
  area->lcurrentCachedRecords = 0;
}

}  // namespace guard
