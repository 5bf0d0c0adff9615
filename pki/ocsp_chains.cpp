/*
 * Holds the validated chains in one vector under a mutex. Find skips expired entries without
 * removing them; Keep removes them, then appends the new chain, so the front is the one stored
 * longest ago.
 */
#include "pki/ocsp_chains.h"

#include <algorithm>
#include <ctime>
#include <new>

namespace guard {

bool ValidatedChains::Find(const std::string& user, Bytes key, Chain& chain) {
  const long long now = clock_();
  std::lock_guard hold(lock_);
  for (const Entry& entry : entries_) {
    if (entry.expires > now && entry.user == user && std::ranges::equal(entry.key, key)) {
      chain = entry.chain;
      return true;
    }
  }
  return false;
}

void ValidatedChains::Keep(const std::string& user, Bytes key, Chain chain, long retention) {
  Entry fresh{user, std::vector<uint8_t>(key.begin(), key.end()), std::move(chain), clock_() + retention};
  std::lock_guard hold(lock_);
  const long long now = clock_();
  // Dropping the user's earlier chain leaves one per user, whatever the key, and means a live
  // chain of another user is evicted only if 1024 remain after this.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.expires <= now || entry.user == user; });
  if (entries_.size() >= kMaxChains) entries_.erase(entries_.begin());
  entries_.push_back(std::move(fresh));
}

void ValidatedChains::Clear() {
  std::lock_guard hold(lock_);
  entries_.clear();
}

ValidatedChains& ProcessChains() {
  // Never destroyed: exits may still check while the process exits.
  static auto* chains = new ValidatedChains([] { return static_cast<long long>(time(nullptr)); });
  return *chains;
}

}  // namespace guard
