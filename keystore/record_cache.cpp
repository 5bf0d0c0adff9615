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
#include "keystore/reserved_range.h"

namespace guard {
namespace {

// The cache that the data area owns: its entries, in a range reserved for
// them (pCachedEntries) so that they never move while they fit, of which
// the first lmaxCachedRecords are in use, and a hash index of twice the
// entries' room (a power of two) in a heap block of its own
// (pCachedRecords). A slot holds an entry's number plus one, 0 when empty,
// in the bits below the slot count; the bits above carry high bits of the
// entry's key hash, so that a probe passes over another key's slot without
// reading that entry, a page of its own in a large cache. Growing the
// entries by ten at a time makes more of the range usable, and builds a new
// index, only when the room doubles: the entries the rebuild reads stay
// where they were, their pages mapped.
constexpr size_t kSmallestRoom = 16;
using Slot = uint32_t;

size_t RoomFor(long entries) { return std::max(kSmallestRoom, std::bit_ceil(static_cast<size_t>(entries))); }
size_t SlotCount(size_t room) { return 2 * room; }
size_t IndexBytes(size_t room) { return SlotCount(room) * sizeof(Slot); }

// The cache key of a user id: the id zero-padded to 48 bytes.
bool CacheKeyOf(std::string_view userId, uint8_t out[kKeyBufSize]) {
  if (userId.size() > kKeyBufSize) return false;
  std::memset(out, 0, kKeyBufSize);
  std::memcpy(out, userId.data(), userId.size());
  return true;
}

uint64_t HashOf(const uint8_t key[kKeyBufSize]) {
  uint64_t hash = 0x9E3779B97F4A7C15u;
  for (size_t at = 0; at < kKeyBufSize; at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, key + at, sizeof word);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 29;
  }
  return hash;
}

// Where a key's probe starts in an index of `room` entries, how it steps,
// and the tag its slots carry: hash bits above those that pick the slot.
struct Probe {
  Probe(uint64_t hash, size_t room)
      : mask(SlotCount(room) - 1),
        start(static_cast<size_t>(hash) & mask),
        tag(static_cast<Slot>(hash >> 32) & static_cast<Slot>(~mask)) {}

  size_t Next(size_t i) const { return (i + 1) & mask; }

  // The entry a slot names when its tag is this key's, else nullptr.
  const CACHE_REC* EntryOf(Slot slot, const CACHE_REC* entries) const {
    if ((slot & ~mask) != tag) return nullptr;
    return &entries[(slot & mask) - 1];
  }

  size_t mask;
  size_t start;
  Slot tag;
};

CACHE_REC* EntriesOf(const RecordCacheArea& area) {
  return static_cast<CACHE_REC*>(ReservedContents(area.pCachedEntries));
}

// The entries and the index of an area's cache.
class Block {
 public:
  explicit Block(const RecordCacheArea& area)
      : entries_(EntriesOf(area)),
        slots_(static_cast<Slot*>(area.pCachedRecords)),
        used_(area.lcurrentCachedRecords),
        room_(RoomFor(area.lmaxCachedRecords)) {}

  // The first entry whose key equals `wanted`, or nullptr.
  const CACHE_REC* Find(const uint8_t wanted[kKeyBufSize]) const {
    const Probe probe(HashOf(wanted), room_);
    const Slot slot = slots()[SlotOf(probe, wanted)];
    return slot == 0 ? nullptr : probe.EntryOf(slot, entries_);
  }

  // Indexes entry `n`, unless an earlier entry has its key: the first one
  // added keeps answering, as a scan in order of insertion would.
  void Index(long n) {
    const uint8_t* key = entries_[n].cKey.keyBuf;
    const Probe probe(HashOf(key), room_);
    Slot& slot = slots()[SlotOf(probe, key)];
    if (slot == 0) slot = probe.tag | static_cast<Slot>(n + 1);
  }

  void Reindex() {
    std::memset(slots(), 0, IndexBytes(room_));
    for (long n = 0; n < used_; ++n) Index(n);
  }

 private:
  Slot* slots() const { return slots_; }

  // The slot of the first entry whose key is `key`, else the empty slot
  // where its probe ends.
  size_t SlotOf(const Probe& probe, const uint8_t key[kKeyBufSize]) const {
    size_t i = probe.start;
    for (; slots()[i] != 0; i = probe.Next(i)) {
      const CACHE_REC* entry = probe.EntryOf(slots()[i], entries_);
      if (entry != nullptr && std::memcmp(entry->cKey.keyBuf, key, kKeyBufSize) == 0) break;
    }
    return i;
  }

  CACHE_REC* entries_;
  Slot* slots_;
  long used_;
  size_t room_;
};

// The thread's area without creating one; 1120 when there is none.
int ThreadArea(std::optional<RecordCacheArea>& area) { return AreaLookup<RecordCacheArea>::Find(1, area); }

// Makes room for one more entry: ten more in use and, when those do not fit,
// twice the room: more of the entries' range usable and a new index. The
// cache stays as it was when either cannot be had.
int Grow(RecordCacheArea& area) {
  const bool fresh = area.pCachedRecords == nullptr;
  if (fresh) area.lcurrentCachedRecords = 0;
  const long before = fresh ? 0 : area.lmaxCachedRecords;
  const long capacity = before + kCacheGrowth;
  const size_t room = RoomFor(capacity);
  const bool doubles = fresh || room > RoomFor(before);
  if (doubles) {
    void* range = GrowReservedRange(area.pCachedEntries, room * sizeof(CACHE_REC));
    if (range == nullptr) return kNoMemory;
    area.pCachedEntries = range;
    void* index = GetThreadHeapStorage(IndexBytes(room));
    if (index == nullptr) return kNoMemory;
    FreeThreadHeapStorage(area.pCachedRecords);
    area.pCachedRecords = index;
  }
  CACHE_REC* entries = EntriesOf(area);
  std::memset(entries + area.lcurrentCachedRecords, 0,
              static_cast<size_t>(capacity - area.lcurrentCachedRecords) * sizeof(CACHE_REC));
  area.lmaxCachedRecords = capacity;
  if (doubles) Block(area).Reindex();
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
  uint8_t key[kKeyBufSize];
  if (!CacheKeyOf(userId, key)) return kInvalidKeySize;
  if (area->pCachedRecords == nullptr || area->lcurrentCachedRecords >= area->lmaxCachedRecords) {
    if (int status = Grow(*area); status != kOk) return status;
  }
  // Written in place: the entry Grow cleared takes the key and the record
  // once, not through a copy of a record's size.
  const long n = area->lcurrentCachedRecords++;
  CACHE_REC& entry = EntriesOf(*area)[n];
  std::memcpy(entry.cKey.keyBuf, key, kKeyBufSize);
  entry.cRec = rec;
  Block(*area).Index(n);
  return kOk;
}

void DropRecordCache() {
  ForgetKeptDatabaseKey();
  std::optional<RecordCacheArea> area;
  if (ThreadArea(area) != kOk || area->pCachedRecords == nullptr) return;
  guard::SecureWipe(EntriesOf(*area), static_cast<size_t>(area->lmaxCachedRecords) * sizeof(CACHE_REC));
  area->lcurrentCachedRecords = 0;
  Block(*area).Reindex();
}

}  // namespace guard

extern "C" void* GetThreadHeapStorage(size_t size) { return std::malloc(size); }

extern "C" void* ExtendThreadHeapStorage(void* block, size_t size) { return std::realloc(block, size); }

extern "C" void FreeThreadHeapStorage(void* block) { std::free(block); }
