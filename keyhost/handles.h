// Who holds the database handles that clients open through the server, so
// that handles left behind can be taken back before the table runs out.
//
// Clients open a handle on one connection and use it on later ones, so a
// handle belongs to the process that opened it (as the kernel names the peer
// of the socket), not to a connection. Handles that the server's own code
// takes straight from the engine are not tracked here and never taken back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "keystore/protocol.h"

namespace guard::keyhost {

// A process, told apart from a later one that reuses its number by the time
// it started. Number 0 is a peer that the server cannot see: never ended.
struct HandleOwner {
  pid_t pid = 0;
  uint64_t started = 0;  // clock ticks after boot; 0 when unknown
  bool operator==(const HandleOwner&) const = default;
};

// The process of that number as it is now.
HandleOwner OwnerOf(pid_t pid);
// True once the process has ended (a zombie has), or its number names
// another process.
bool OwnerEnded(const HandleOwner& owner);

class HandleOwners {
 public:
  using Clock = std::chrono::steady_clock;
  // Handles one process may hold: a fifth of the table, far above what a
  // client with many threads keeps open, so one leaking client cannot take
  // the table from everyone.
  static constexpr size_t kPerProcess = 1000;
  // A handle unused this long may go to another client when the table is
  // full; one in use more recently is never taken from a live process.
  static constexpr Clock::duration kIdleLimit = std::chrono::minutes(10);

  void Issued(CLN_HND handle, const HandleOwner& owner, Clock::time_point now);
  // Any request naming the handle counts as use; unknown handles are ignored.
  void Used(CLN_HND handle, Clock::time_point now);
  void Released(CLN_HND handle);

  // The handle an open by `owner` gives back first: its own least recently
  // used one once it holds kPerProcess.
  std::optional<CLN_HND> OverShare(const HandleOwner& owner) const;
  // The handles to take back when the table is full: those of every ended
  // process, or when there are none, the least recently used one that has
  // been idle past kIdleLimit.
  std::vector<CLN_HND> Reclaimable(Clock::time_point now) const;

 private:
  struct Holding {
    HandleOwner owner;
    Clock::time_point used;
  };
  template <typename Wanted>
  std::optional<CLN_HND> LeastRecentlyUsed(Wanted wanted) const;

  std::unordered_map<CLN_HND, Holding> holdings_;
};

}  // namespace guard::keyhost
