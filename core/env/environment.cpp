#include "core/env/environment.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace guard::env {
namespace {

std::shared_mutex& Lock() {
  // Never destroyed: threads may read settings while the process exits.
  static auto* lock = new std::shared_mutex;
  return *lock;
}

// Moves on with every write of the system's own, under the lock for writing.
std::atomic<uint64_t> g_writes{0};

// What the calling thread last saw of the environment: its entries (the
// strings' addresses, in order) and the settings it read from them since.
// setenv, putenv, unsetenv and clearenv each add, remove or replace an entry
// string, and no string of the environment is ever freed, so an environment
// whose entries are the same strings in the same order holds the same
// values: a value read from it before is still the value. Plain memory with
// nothing to destroy, so that it serves a thread to its very end (the data
// area's own clean-up reads settings after the thread's C++ objects are
// gone); an environment of more entries, or a name longer, than it has room
// for is simply read every time.
class SeenEnvironment {
 public:
  // Under the lock: takes the environment as it is now.
  void Look() {
    writes_ = g_writes.load(std::memory_order_relaxed);
    if (valid_ && StillSeen()) return;
    ++generation_;
    reads_ = 0;
    size_t n = 0;
    for (char** entry = environ; entry != nullptr && entry[n] != nullptr; ++n) {
      if (n == kMaxEntries) {
        valid_ = false;
        return;
      }
      entries_[n] = entry[n];
    }
    entries_[n] = nullptr;
    valid_ = true;
  }

  // Within a call, what was seen stands until the system writes.
  bool Holds() const { return calls_ > 0 && valid_ && writes_ == g_writes.load(std::memory_order_acquire); }

  // The value read before, when there is one.
  bool Known(const char* name, const char*& value) const {
    if (!valid_) return false;
    // The system names a setting by the same literal every time, so the
    // name's address finds its entry without measuring the name; the text
    // is still compared, as the same address may hold another name later.
    for (size_t i = 0; i < reads_; ++i) {
      const Remembered& read = read_[i];
      if (read.asked == name && std::strncmp(read.name, name, kMaxName) == 0) {
        value = read.value;
        return true;
      }
    }
    const size_t length = strnlen(name, kMaxName);
    for (size_t i = 0; i < reads_; ++i) {
      const Remembered& read = read_[i];
      if (read.length == length && std::memcmp(read.name, name, length) == 0) {
        value = read.value;
        return true;
      }
    }
    return false;
  }

  // Under the lock: reads a name and remembers its value where there is room.
  const char* Read(const char* name) {
    const char* value = std::getenv(name);
    const size_t length = strnlen(name, kMaxName);
    if (!valid_ || length == kMaxName) return value;
    if (reads_ == kMaxReads) reads_ = 0;
    Remembered& read = read_[reads_++];
    std::memcpy(read.name, name, length);
    read.name[length] = '\0';
    read.length = length;
    read.asked = name;
    read.value = value;
    return value;
  }

  uint64_t Generation() const { return valid_ ? generation_ : 0; }

  void Enter() { ++calls_; }
  void Leave() { --calls_; }
  bool Outermost() const { return calls_ == 1; }

 private:
  static constexpr size_t kMaxEntries = 512;
  static constexpr size_t kMaxReads = 32;
  static constexpr size_t kMaxName = 64;

  struct Remembered {
    char name[kMaxName];  // with its terminating null
    size_t length;
    const char* asked;  // the address it was asked by
    const char* value;
  };

  // The entries seen end in the terminating null, so an environment that is
  // shorter now differs at its own end, before any entry beyond it is read.
  bool StillSeen() const {
    char** entries = environ;
    if (entries == nullptr) return entries_[0] == nullptr;
    for (size_t n = 0;; ++n) {
      if (entries[n] != entries_[n]) return false;
      if (entries[n] == nullptr) return true;
    }
  }

  const char* entries_[kMaxEntries + 1];
  bool valid_;
  Remembered read_[kMaxReads];
  size_t reads_;
  uint64_t writes_;
  uint64_t generation_;  // moves on whenever what was read may differ
  int calls_;
};
static_assert(std::is_trivially_destructible_v<SeenEnvironment>);

thread_local SeenEnvironment t_seen;

// The address of the thread's own, found once by each caller: read inside
// the loops, the variable itself would be looked up at every entry.
[[gnu::noinline]] SeenEnvironment& Seen() { return t_seen; }

}  // namespace

const char* Get(const char* name) {
  if (name == nullptr) return nullptr;
  SeenEnvironment& seen = Seen();
  const char* value = nullptr;
  if (seen.Holds() && seen.Known(name, value)) return value;
  std::shared_lock lock(Lock());
  if (!seen.Holds()) seen.Look();
  return seen.Known(name, value) ? value : seen.Read(name);
}

uint64_t Generation() {
  SeenEnvironment& seen = Seen();
  if (!seen.Holds()) {
    std::shared_lock lock(Lock());
    seen.Look();
  }
  return seen.Generation();
}

std::unique_lock<std::shared_mutex> LockForWriting() {
  std::unique_lock lock(Lock());
  g_writes.fetch_add(1, std::memory_order_release);
  return lock;
}

CallView::CallView() {
  SeenEnvironment& seen = Seen();
  seen.Enter();
  if (!seen.Outermost()) return;
  std::shared_lock lock(Lock());
  seen.Look();
}

CallView::~CallView() { Seen().Leave(); }

}  // namespace guard::env
