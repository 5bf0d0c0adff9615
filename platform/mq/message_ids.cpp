#include "platform/mq/message_ids.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/bytes.h"

namespace guard::mq {
namespace {

struct IdSource {
  std::mutex mutex;
  pid_t pid = -1;
  uint8_t random[12] = {};
  uint64_t counter = 0;
};

IdSource& Source() {
  static IdSource source;
  return source;
}

// A forked child draws its own random part, so parent and child never collide.
void Reseed(IdSource& s) {
  s.pid = getpid();
  size_t got = 0;
  while (got < sizeof s.random) {
    ssize_t n = getrandom(s.random + got, sizeof s.random - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof s.random) {
    // The random source failed: fall back on the process id and the clock.
    uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    StoreBe32(s.random, static_cast<uint32_t>(s.pid));
    StoreBe32(s.random + 4, static_cast<uint32_t>(now >> 32));
    StoreBe32(s.random + 8, static_cast<uint32_t>(now));
  }
  s.counter = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

void NewMessageId(uint8_t* id24) {
  IdSource& s = Source();
  std::lock_guard lock(s.mutex);
  if (s.pid != getpid()) Reseed(s);
  uint64_t n = ++s.counter;
  std::memcpy(id24, "PLR ", 4);
  std::memcpy(id24 + 4, s.random, sizeof s.random);
  StoreBe32(id24 + 16, static_cast<uint32_t>(n >> 32));
  StoreBe32(id24 + 20, static_cast<uint32_t>(n));
}

bool IsNoneId(const uint8_t* id24) { return std::all_of(id24, id24 + 24, [](uint8_t b) { return b == 0; }); }

}  // namespace guard::mq
