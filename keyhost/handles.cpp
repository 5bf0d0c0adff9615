/*
 * Remembers the owner and last use of each handle issued through the dispatcher, and picks the
 * ones to give up. OverShare and Reclaimable only name candidates; the caller must remove them
 * from the engine and then call Released. Nothing here locks: the dispatcher makes these calls
 * while holding g_serving.
 */
#include "keyhost/handles.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "core/process_stat.h"

namespace guard::keyhost {

HandleOwner OwnerOf(pid_t pid) {
  if (pid <= 0) return HandleOwner{};
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  return HandleOwner{pid, stat ? stat->started : 0};
}

bool OwnerEnded(const HandleOwner& owner) {
  if (owner.pid <= 0) return false;
  std::optional<ProcessStat> stat = ReadProcessStat(owner.pid);
  // Without a readable stat only ESRCH proves the end; a refusal such as EPERM means that the
  // process exists, so its handles stay.
  if (!stat) return kill(owner.pid, 0) != 0 && errno == ESRCH;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  // A start time of 0 is unknown and cannot show that the number was reused.
  return owner.started != 0 && stat->started != owner.started;
}

void HandleOwners::Issued(CLN_HND handle, const HandleOwner& owner, Clock::time_point now) {
  holdings_[handle] = Holding{owner, now};
}

void HandleOwners::Used(CLN_HND handle, Clock::time_point now) {
  auto found = holdings_.find(handle);
  if (found != holdings_.end()) found->second.used = now;
}

void HandleOwners::Released(CLN_HND handle) { holdings_.erase(handle); }

template <typename Wanted>
std::optional<CLN_HND> HandleOwners::LeastRecentlyUsed(Wanted wanted) const {
  std::optional<CLN_HND> oldest;
  Clock::time_point oldestUse;
  for (const auto& [handle, holding] : holdings_) {
    if (wanted(holding) && (!oldest || holding.used < oldestUse)) {
      oldest = handle;
      oldestUse = holding.used;
    }
  }
  return oldest;
}

std::optional<CLN_HND> HandleOwners::OverShare(const HandleOwner& owner) const {
  auto owned = [&owner](const Holding& holding) { return holding.owner == owner; };
  auto held =
      std::count_if(holdings_.begin(), holdings_.end(), [&owned](const auto& entry) { return owned(entry.second); });
  // Counted before the new handle is issued: an owner with 1000 gives one back and ends at 1000
  // again, one with 999 gives none.
  return static_cast<size_t>(held) >= kPerProcess ? LeastRecentlyUsed(owned) : std::nullopt;
}

std::vector<CLN_HND> HandleOwners::Reclaimable(Clock::time_point now) const {
  std::vector<CLN_HND> ended;
  std::map<std::pair<pid_t, uint64_t>, bool> endedOwners;  // each process looked at once
  for (const auto& [handle, holding] : holdings_) {
    auto [known, fresh] = endedOwners.try_emplace({holding.owner.pid, holding.owner.started}, false);
    if (fresh) known->second = OwnerEnded(holding.owner);
    if (known->second) ended.push_back(handle);
  }
  if (!ended.empty()) return ended;
  // Exactly ten minutes counts as idle. If none qualifies the result is empty, and the open fails
  // with the table still full.
  auto idle = [now](const Holding& holding) { return now - holding.used >= kIdleLimit; };
  if (std::optional<CLN_HND> idlest = LeastRecentlyUsed(idle)) ended.push_back(*idlest);
  return ended;
}

}  // namespace guard::keyhost
