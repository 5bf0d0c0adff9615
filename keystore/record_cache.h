// The per-thread record cache: user records as stored (encrypted under the
// database key), kept in the calling thread's data area (the channel's inside
// the exits), so that a thread asks the server for a user at most once.
// Records are decrypted on every hit; no decrypted key stays in memory. An
// index by user id finds an entry without a scan; where ids repeat, the entry
// added first answers, as a scan in order of insertion would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keystore/records.h"

extern "C" {

// Heap blocks (the record cache's index among them): the data area frees
// them with FreeThreadHeapStorage. Extending keeps the contents, as realloc
// does.
void* GetThreadHeapStorage(size_t size);
void* ExtendThreadHeapStorage(void* block, size_t size);
void FreeThreadHeapStorage(void* block);

}  // extern "C"

namespace guard {

// The record cache's part of the calling thread's data area (in the exits,
// its channel's), found through AreaLookup<RecordCacheArea>
// (core/area_lookup.h).
struct RecordCacheArea {
  long& lmaxCachedRecords;
  long& lcurrentCachedRecords;
  void*& pCachedRecords;  // the entries' index, a heap block owned by the area
  void*& pCachedEntries;  // the entries' reserved range (keystore/reserved_range.h), owned by the area
};

// One entry: the user id zero-padded in cKey (keyLen stays 0) and the record.
struct CACHE_REC {
  KEY cKey;
  CLN_REC cRec;
};

// The entries grow by this many at a time.
inline constexpr long kCacheGrowth = 10;

// 0 and the stored record, 1537 when not cached, 1120 when the thread has no
// data area or no cache.
int GetUserFromCache(std::string_view userId, CLN_REC& rec);
// The same, pointing at the entry's record, which stays in place until the
// next add to the cache.
int FindCachedUser(std::string_view userId, const CLN_REC*& rec);
// 0 when the calling thread has a cache to add to, 1120 without a data area.
int RecordCacheStatus();
// Adds a stored record (callers add only after a miss: no duplicate check).
// 1120 without a data area, 1025 when the entries cannot grow.
int SetUserInCache(std::string_view userId, const CLN_REC& rec);
// Empties the calling thread's cache, keeping its capacity, and forgets the
// database key a thread without data area keeps.
void DropRecordCache();

// A thread without data area keeps the database key (kDatabaseKeySize bytes)
// instead, with the data directory it came from: the key is given only for
// that same directory.
bool GiveKeptDatabaseKey(const std::string& path, unsigned char* key);
void KeepDatabaseKey(const std::string& path, const unsigned char* key);
// Wipes the kept key, so that the next caller reads the master record again.
// True when a key was kept.
bool ForgetKeptDatabaseKey();

}  // namespace guard
