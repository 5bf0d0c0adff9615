#include "keystore/record_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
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
// slot holds an entry's number plus one (0 when empty) and its key's hash,
// so that the index is rebuilt from the index alone: a cache of many users
// is not read through when it grows. Growing the entries by ten at a time
// moves the block only when the room doubles, and only then is the index
// rebuilt.
constexpr size_t kSmallestRoom = 16;
struct Slot {
  uint32_t entry;
  uint32_t hash;
};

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

uint32_t HashOf(const uint8_t key[kKeyBufSize]) {
  uint64_t hash = 0x9E3779B97F4A7C15u;
  for (size_t at = 0; at < kKeyBufSize; at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, key + at, sizeof word);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 29;
  }
  return static_cast<uint32_t>(hash ^ hash >> 32);
}

// The entries and the index of a cache block with room for `room` entries.
class Block {
 public:
  Block(void* block, size_t room) : entries_(static_cast<CACHE_REC*>(block)), room_(room) {}
  explicit Block(const RecordCacheArea& area) : Block(area.pCachedRecords, RoomFor(area.lmaxCachedRecords)) {}

  // The first entry whose key equals `wanted`, or nullptr.
  const CACHE_REC* Find(const uint8_t wanted[kKeyBufSize]) const {
    const uint32_t hash = HashOf(wanted);
    for (size_t i = hash & mask(); slots()[i].entry != 0; i = (i + 1) & mask()) {
      const CACHE_REC& entry = entries_[slots()[i].entry - 1];
      if (slots()[i].hash == hash && std::memcmp(entry.cKey.keyBuf, wanted, kKeyBufSize) == 0) return &entry;
    }
    return nullptr;
  }

  // Indexes entry `n`, unless an earlier entry has its key: the first one
  // added keeps answering, as a scan in order of insertion would.
  void Index(long n) {
    const uint8_t* key = entries_[n].cKey.keyBuf;
    const uint32_t hash = HashOf(key);
    size_t i = hash & mask();
    for (; slots()[i].entry != 0; i = (i + 1) & mask()) {
      if (slots()[i].hash == hash && std::memcmp(entries_[slots()[i].entry - 1].cKey.keyBuf, key, kKeyBufSize) == 0)
        return;
    }
    slots()[i] = Slot{static_cast<uint32_t>(n + 1), hash};
  }

  void Clear() { std::memset(slots(), 0, SlotCount(room_) * sizeof(Slot)); }

  // Indexes again what the index of `smaller` (the block's layout before the
  // room grew, its index still in place) held.
  void Reindex(const Block& smaller) {
    Clear();
    for (size_t from = 0; from < SlotCount(smaller.room_); ++from) {
      const Slot slot = smaller.slots()[from];
      if (slot.entry == 0) continue;
      size_t i = slot.hash & mask();
      while (slots()[i].entry != 0) i = (i + 1) & mask();
      slots()[i] = slot;
    }
  }

 private:
  Slot* slots() const { return reinterpret_cast<Slot*>(entries_ + room_); }
  size_t mask() const { return SlotCount(room_) - 1; }

  CACHE_REC* entries_;
  size_t room_;
};

// The thread's area without creating one; 1120 when there is none.
int ThreadArea(std::optional<RecordCacheArea>& area) { return AreaLookup<RecordCacheArea>::Find(1, area); }

// Makes room for one more entry: ten more in use, and a block twice as large
// (its index rebuilt) when those do not fit. Entries are written whole when
// they are added, so new ones are not cleared.
int Grow(RecordCacheArea& area) {
  void* block = area.pCachedRecords;
  if (block == nullptr) area.lcurrentCachedRecords = 0;
  const long before = block == nullptr ? 0 : area.lmaxCachedRecords;
  const long capacity = before + kCacheGrowth;
  if (block == nullptr || RoomFor(capacity) > RoomFor(before)) {
    const size_t bytes = BlockBytes(RoomFor(capacity));
    void* grown = block == nullptr ? GetThreadHeapStorage(bytes) : ExtendThreadHeapStorage(block, bytes);
    if (grown == nullptr) return kNoMemory;
    Block larger(grown, RoomFor(capacity));
    if (block == nullptr) {
      larger.Clear();
    } else {
      larger.Reindex(Block(grown, RoomFor(before)));
    }
    area.pCachedRecords = grown;
  }
  area.lmaxCachedRecords = capacity;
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
  const long n = area->lcurrentCachedRecords++;
  CACHE_REC& entry = static_cast<CACHE_REC*>(area->pCachedRecords)[n];
  entry.cKey.keyLen = 0;
  std::memcpy(entry.cKey.keyBuf, key, kKeyBufSize);
  entry.cRec = rec;
  Block(*area).Index(n);
  return kOk;
}

void DropRecordCache() {
  ForgetKeptDatabaseKey();
  std::optional<RecordCacheArea> area;
  if (ThreadArea(area) != kOk || area->pCachedRecords == nullptr) return;
  guard::SecureWipe(area->pCachedRecords, static_cast<size_t>(area->lmaxCachedRecords) * sizeof(CACHE_REC));
  area->lcurrentCachedRecords = 0;
  Block(*area).Clear();
}

}  // namespace guard

namespace {

// A cache block is a mapping of its own, its size in a head before it: a
// block that grows is moved by the kernel with its pages, never copied into
// new memory (which a virtual machine makes costly to touch first).
struct MappingHead {
  size_t bytes;
  size_t reserved;  // keeps the block 16-byte aligned
};

// A cache of thousands of users takes megabytes, each of its pages first
// written by the first look-up of a user; huge pages, where the system
// offers them, make that one fault per 2 MB instead of one per 4 KB.
constexpr size_t kHugePage = size_t{2} << 20;

void* Mapped(void* base, size_t bytes) {
  if (base == MAP_FAILED) return nullptr;
  if (bytes >= 2 * kHugePage) madvise(base, bytes, MADV_HUGEPAGE);
  auto* head = static_cast<MappingHead*>(base);
  head->bytes = bytes;
  return head + 1;
}

MappingHead* HeadOf(void* block) { return static_cast<MappingHead*>(block) - 1; }

}  // namespace

extern "C" void* GetThreadHeapStorage(size_t size) {
  const size_t bytes = sizeof(MappingHead) + size;
  return Mapped(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), bytes);
}

extern "C" void* ExtendThreadHeapStorage(void* block, size_t size) {
  if (block == nullptr) return GetThreadHeapStorage(size);
  const size_t bytes = sizeof(MappingHead) + size;
  return Mapped(mremap(HeadOf(block), HeadOf(block)->bytes, bytes, MREMAP_MAYMOVE), bytes);
}

extern "C" void FreeThreadHeapStorage(void* block) {
  if (block != nullptr) munmap(HeadOf(block), HeadOf(block)->bytes);
}
