#include "keystore/record_cache.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/area_lookup.h"
#include "core/status.h"
#include "core/wipe.h"
#include "core/wiped.h"

namespace guard {
namespace {

// The cache block that the data area owns (and frees whole): room for a
// power of two of entries, of which the first lmaxCachedRecords are in use
// as the entry array, followed by a hash index of twice as many slots. A
// slot holds an entry's number plus one, 0 when empty. Growing the entries
// by ten at a time moves the block only when the room doubles, and only
// then is the index rebuilt.
constexpr size_t kSmallestRoom = 16;
using Slot = uint32_t;

size_t RoomFor(long entries) { return std::max(kSmallestRoom, std::bit_ceil(static_cast<size_t>(entries))); }
size_t SlotCount(size_t room) { return 2 * room; }
size_t BlockBytes(size_t room) { return room * sizeof(CACHE_REC) + SlotCount(room) * sizeof(Slot); }

// The cache key of a user id: the id zero-padded to 48 bytes.
bool CacheKeyOf(std::string_view userId, uint8_t out[kKeyBufSize]) {
  if (userId.size() > kKeyBufSize) return false;
  std::memset(out, 0, kKeyBufSize);
  std::memcpy(out, userId.data(), userId.size());
  return true;
}

size_t HashOf(const uint8_t key[kKeyBufSize]) {
  uint64_t hash = 0x9E3779B97F4A7C15u;
  for (size_t at = 0; at < kKeyBufSize; at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, key + at, sizeof word);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 29;
  }
  return static_cast<size_t>(hash);
}

// The entries and the index of an area's cache block.
class Block {
 public:
  explicit Block(const RecordCacheArea& area)
      : entries_(static_cast<CACHE_REC*>(area.pCachedRecords)),
        used_(area.lcurrentCachedRecords),
        room_(RoomFor(area.lmaxCachedRecords)) {}

  // The first entry whose key equals `wanted`, or nullptr.
  const CACHE_REC* Find(const uint8_t wanted[kKeyBufSize]) const {
    const size_t mask = SlotCount(room_) - 1;
    for (size_t i = HashOf(wanted) & mask; slots()[i] != 0; i = (i + 1) & mask) {
      const CACHE_REC& entry = entries_[slots()[i] - 1];
      if (std::memcmp(entry.cKey.keyBuf, wanted, kKeyBufSize) == 0) return &entry;
    }
    return nullptr;
  }

  // Indexes entry `n`, unless an earlier entry has its key: the first one
  // added keeps answering, as a scan in order of insertion would.
  void Index(long n) {
    const size_t mask = SlotCount(room_) - 1;
    const uint8_t* key = entries_[n].cKey.keyBuf;
    size_t i = HashOf(key) & mask;
    for (; slots()[i] != 0; i = (i + 1) & mask) {
      if (std::memcmp(entries_[slots()[i] - 1].cKey.keyBuf, key, kKeyBufSize) == 0) return;
    }
    slots()[i] = static_cast<Slot>(n + 1);
  }

  void Reindex() {
    std::memset(slots(), 0, SlotCount(room_) * sizeof(Slot));
    for (long n = 0; n < used_; ++n) Index(n);
  }

 private:
  Slot* slots() const { return reinterpret_cast<Slot*>(entries_ + room_); }

  CACHE_REC* entries_;
  long used_;
  size_t room_;
};

// The thread's area without creating one; 1120 when there is none.
int ThreadArea(std::optional<RecordCacheArea>& area) { return AreaLookup<RecordCacheArea>::Find(1, area); }

// Makes room for one more entry: ten more in use, and a block twice as large
// (its index rebuilt) when those do not fit.
int Grow(RecordCacheArea& area) {
  auto* entries = static_cast<CACHE_REC*>(area.pCachedRecords);
  if (entries == nullptr) area.lcurrentCachedRecords = 0;
  const long before = entries == nullptr ? 0 : area.lmaxCachedRecords;
  const long capacity = before + kCacheGrowth;
  const bool moves = entries == nullptr || RoomFor(capacity) > RoomFor(before);
  if (moves) {
    const size_t bytes = BlockBytes(RoomFor(capacity));
    void* grown = entries == nullptr ? GetThreadHeapStorage(bytes) : ExtendThreadHeapStorage(entries, bytes);
    if (grown == nullptr) return kNoMemory;
    entries = static_cast<CACHE_REC*>(grown);
  }
  std::memset(entries + area.lcurrentCachedRecords, 0,
              static_cast<size_t>(capacity - area.lcurrentCachedRecords) * sizeof(CACHE_REC));
  area.pCachedRecords = entries;
  area.lmaxCachedRecords = capacity;
  if (moves) Block(area).Reindex();
  return kOk;
}

// A thread without data area has no record cache to keep the master record
// in: it keeps the key rebuilt from it, with the data directory it came
// from, so that it asks the server for the key once rather than for every
// record it decrypts.
class KeptKey {
 public:
  KeptKey() = default;
  KeptKey(const KeptKey&) = delete;
  KeptKey& operator=(const KeptKey&) = delete;

  bool Give(const std::string& path, unsigned char* salt) const {
    if (!held_ || path != path_) return false;
    std::memcpy(salt, *key_, kDatabaseKeySize);
    return true;
  }
  void Keep(const std::string& path, const unsigned char* salt) {
    std::memcpy(*key_, salt, kDatabaseKeySize);
    path_ = path;
    held_ = true;
  }
  bool Forget() {
    key_.Wipe();
    return std::exchange(held_, false);
  }

 private:
  Wiped<uint8_t[kDatabaseKeySize]> key_;
  std::string path_;
  bool held_ = false;
};

KeptKey& ThreadKey() {
  thread_local KeptKey kept;
  return kept;
}

}  // namespace

bool GiveKeptDatabaseKey(const std::string& path, unsigned char* key) { return ThreadKey().Give(path, key); }

void KeepDatabaseKey(const std::string& path, const unsigned char* key) { ThreadKey().Keep(path, key); }

bool ForgetKeptDatabaseKey() { return ThreadKey().Forget(); }

int FindCachedUser(std::string_view userId, const CLN_REC*& rec) {
  std::optional<RecordCacheArea> area;
  if (int status = ThreadArea(area); status != kOk) return status;
  if (area->pCachedRecords == nullptr) return kNoThreadStorage;
  uint8_t wanted[kKeyBufSize];
  if (!CacheKeyOf(userId, wanted)) return kUserNotFound;
  const CACHE_REC* entry = Block(*area).Find(wanted);
  if (entry == nullptr) return kUserNotFound;
  rec = &entry->cRec;
  return kOk;
}

int GetUserFromCache(std::string_view userId, CLN_REC& rec) {
  const CLN_REC* found = nullptr;
  if (int status = FindCachedUser(userId, found); status != kOk) return status;
  rec = *found;
  return kOk;
}

int RecordCacheStatus() {
  std::optional<RecordCacheArea> area;
  return ThreadArea(area);
}

int SetUserInCache(std::string_view userId, const CLN_REC& rec) {
  std::optional<RecordCacheArea> area;
  if (int status = ThreadArea(area); status != kOk) return status;
  CACHE_REC entry{};
  if (!CacheKeyOf(userId, entry.cKey.keyBuf)) return kInvalidKeySize;
  entry.cRec = rec;
  if (area->pCachedRecords == nullptr || area->lcurrentCachedRecords >= area->lmaxCachedRecords) {
    if (int status = Grow(*area); status != kOk) return status;
  }
  const long n = area->lcurrentCachedRecords++;
  static_cast<CACHE_REC*>(area->pCachedRecords)[n] = entry;
  Block(*area).Index(n);
  return kOk;
}

void DropRecordCache() {
  ForgetKeptDatabaseKey();
  std::optional<RecordCacheArea> area;
  if (ThreadArea(area) != kOk || area->pCachedRecords == nullptr) return;
  guard::SecureWipe(area->pCachedRecords, static_cast<size_t>(area->lmaxCachedRecords) * sizeof(CACHE_REC));
  area->lcurrentCachedRecords = 0;
  Block(*area).Reindex();
}

}  // namespace guard

extern "C" void* GetThreadHeapStorage(size_t size) { return std::malloc(size); }

extern "C" void* ExtendThreadHeapStorage(void* block, size_t size) { return std::realloc(block, size); }

extern "C" void FreeThreadHeapStorage(void* block) { std::free(block); }
