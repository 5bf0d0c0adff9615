/*
 * Answers OCSP questions from memory with two tables under one shared/exclusive lock: one of
 * answers that expire, one of revocations that do not. Store lets Admit settle a new answer
 * against the remembered revocations, then purges and hands the result to Keep. Lookup takes the
 * exclusive lock only when the earliest expiry has passed, and otherwise just reads under the
 * shared one. The byte count and the earliest expiry describe the answer table and have to change
 * along with it.
 */
#include "pki/ocsp_cache.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "core/log.h"
#include "pki/ocsp_settings.h"
#include "protect/revocation.h"

namespace guard {
namespace {

// Undoes a lock when it goes out of scope.
template <void (CacheLock::*Release)()>
class Held {
 public:
  // After a timed-out lock call `held` is false and the pointer stays null, so the destructor does
  // not release a lock that was never taken.
  Held(CacheLock& lock, bool held) : lock_(held ? &lock : nullptr) {}
  ~Held() {
    if (lock_ != nullptr) (lock_->*Release)();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  CacheLock* lock_;
};
using Shared = Held<&CacheLock::UnlockShared>;
using Alone = Held<&CacheLock::Unlock>;

std::string_view ViewOf(Bytes id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// Missing evidence counts as time 0, so it compares as older than an answer with a real date.
long long ThisUpdateOf(bool hasEvidence, const OCSP_EVIDENCE& evidence) {
  return hasEvidence ? evidence.thisUpdate : 0;
}

}  // namespace

bool CacheLock::LockShared(Wait wait) {
  std::unique_lock hold(mutex_);
  // Waiting writers hold back new readers too, or a steady stream of readers could keep a writer
  // out. A thread that already holds the shared lock must therefore not ask for it again.
  if (!changed_.wait_for(hold, wait, [this] { return !writer_ && writersWaiting_ == 0; })) return false;
  ++readers_;
  return true;
}

void CacheLock::UnlockShared() {
  std::lock_guard hold(mutex_);
  if (--readers_ == 0) changed_.notify_all();
}

bool CacheLock::Lock(Wait wait) {
  std::unique_lock hold(mutex_);
  // Counted before the wait, so that readers arriving meanwhile stay behind this writer, and taken
  // back whether or not it got in.
  ++writersWaiting_;
  const bool entered = changed_.wait_for(hold, wait, [this] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  if (entered) {
    writer_ = true;
  } else {
    // Readers held back for this writer may go on.
    changed_.notify_all();
  }
  return entered;
}

void CacheLock::Unlock() {
  std::lock_guard hold(mutex_);
  writer_ = false;
  changed_.notify_all();
}

int OcspAnswerCache::CodeOf(const Entry& entry) {
  if (!entry.hasStatus) return kOcspUnknown;
  switch (entry.revocation.status) {
    // kOcspNoAnswer is the code a good certificate gets here, not a sign that nothing is kept.
    case CERT_STATUS_GOOD: return kOcspNoAnswer;
    case CERT_STATUS_REVOKED: return kOcspRevoked;
    default: return kOcspUnknown;
  }
}

// With kept 200 and fresh 100 the kept answer wins. At equal times it wins only as a revocation
// against something else; otherwise the fresh one replaces it.
bool OcspAnswerCache::KeptIsNewer(const Entry& kept, const Entry& fresh) {
  const long long keptTime = kept.hasEvidence ? kept.evidence.thisUpdate : 0;
  const long long freshTime = fresh.hasEvidence ? fresh.evidence.thisUpdate : 0;
  if (keptTime != freshTime) return keptTime > freshTime;
  return CodeOf(kept) == kOcspRevoked && CodeOf(fresh) != kOcspRevoked;
}

// RFC 6960 leaves a revocation final, but for certificateHold: a later
// answer may say the certificate is good again.
bool OcspAnswerCache::Lifts(const Entry& revocation, const Entry& fresh) {
  // The good answer must be strictly later: a hold of time 100 is not lifted by one of time 100,
  // nor by one without evidence, which counts as 0.
  return revocation.evidence.revocationReason == OCSP_REASON_CERTIFICATE_HOLD && CodeOf(fresh) == kOcspNoAnswer &&
         ThisUpdateOf(fresh.hasEvidence, fresh.evidence) > revocation.evidence.thisUpdate;
}

void OcspAnswerCache::Purge(long long now) {
  // An answer expiring exactly now is already gone, the same limit Lookup uses. The byte count and
  // earliest expiry are then rebuilt from what remains, kNever when that is nothing.
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  bytes_ = 0;
  long long earliest = kNever;
  for (const auto& [id, entry] : entries_) {
    bytes_ += id.size();
    earliest = std::min(earliest, entry.expires);
  }
  earliest_ = earliest;
}

void OcspAnswerCache::Admit(const std::string& id, Entry& fresh) {
  const auto known = revoked_.find(id);
  if (CodeOf(fresh) == kOcspRevoked) {
    if (known != revoked_.end()) {
      // A later word on a held certificate; a final revocation stays final.
      Entry& kept = known->second;
      // An equal time is enough here, unlike in Lifts. Once a hold has been replaced by another
      // reason, this condition fails and the record no longer changes.
      if (kept.evidence.revocationReason == OCSP_REASON_CERTIFICATE_HOLD &&
          ThisUpdateOf(fresh.hasEvidence, fresh.evidence) >= kept.evidence.thisUpdate)
        kept = fresh;
    } else if (revoked_.size() < bounds_.revocations) {
      // At the bound nothing is evicted to make room; the new revocation still counts as the
      // answer to this call.
      revoked_.emplace(id, fresh);
    } else if (!fullLogged_) {
      fullLogged_ = true;
      LogFormat("OCSP: this process remembers %zu revocations, the most it keeps; a later one is kept only as long "
                "as an answer.\n",
                revoked_.size());
    }
    return;
  }
  if (known == revoked_.end()) return;
  if (Lifts(known->second, fresh)) {
    revoked_.erase(known);
    return;
  }
  // Replaces the whole entry, its expiry included, which is why Store computes the expiry only
  // after Admit.
  fresh = known->second;
}

void OcspAnswerCache::Keep(std::string id, Entry fresh) {
  if (const auto kept = entries_.find(id); kept != entries_.end()) {
    if (KeptIsNewer(kept->second, fresh)) return;
    bytes_ -= id.size();
    entries_.erase(kept);
  }
  // Such an identifier could never fit, and the loop below would empty the table for nothing.
  if (id.size() > bounds_.bytes) return;
  // With the default bounds, 4096 kept answers mean one has to go before the next is added.
  while (!entries_.empty() && (entries_.size() + 1 > bounds_.entries || bytes_ + id.size() > bounds_.bytes)) {
    const auto oldest = std::ranges::min_element(entries_, {}, [](const auto& entry) { return entry.second.stored; });
    bytes_ -= oldest->first.size();
    entries_.erase(oldest);
  }
  // The sequence number gives the order of storing even when several answers arrive within the
  // same second of the clock.
  fresh.stored = ++sequence_;
  const long long expires = fresh.expires;
  bytes_ += id.size();
  entries_.emplace(std::move(id), fresh);
  // At worst earlier than the true earliest: a lookup then purges once for
  // nothing.
  earliest_ = std::min(earliest_.load(), expires);
}

size_t OcspAnswerCache::Entries() {
  // A timeout gives 0, the same as an empty table; the two counts below do likewise.
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  return shared ? entries_.size() : 0;
}

size_t OcspAnswerCache::CertificateBytes() {
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  return shared ? bytes_ : 0;
}

size_t OcspAnswerCache::Revocations() {
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  return shared ? revoked_.size() : 0;
}

void OcspAnswerCache::Clear() {
  Alone alone(lock_, lock_.Lock(waits_.writer));
  // On a timeout nothing is forgotten and the caller is not told.
  if (!alone) return;
  entries_.clear();
  revoked_.clear();
  bytes_ = 0;
  fullLogged_ = false;
  earliest_ = kNever;
}

int OcspAnswerCache::Revoked(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit) {
  hit = false;
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  if (!shared) return kOcspCacheError;
  const auto found = revoked_.find(ViewOf(id));
  // A hold can still be lifted by a later answer, so it is reported as no hit and the caller goes
  // on to other sources.
  if (found == revoked_.end() || found->second.evidence.revocationReason == OCSP_REASON_CERTIFICATE_HOLD)
    return kOcspUnknown;
  if (revocation != nullptr) *revocation = found->second.revocation;
  if (evidence != nullptr) *evidence = found->second.evidence;
  hit = true;
  return kOcspRevoked;
}

int OcspAnswerCache::Lookup(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit) {
  hit = false;
  const long long now = clock_();
  // The atomic is read without the lock, so lookups stay shared while nothing has expired.
  if (now >= earliest_) {
    // This scope must end before the shared lock is requested: the same thread holding both would
    // wait for itself until the timeout.
    Alone alone(lock_, lock_.Lock(waits_.writer));
    if (!alone) return kOcspCacheError;
    Purge(now);
  }
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  if (!shared) return kOcspCacheError;
  const auto found = entries_.find(ViewOf(id));
  // Checked again because Store may keep an answer whose nextUpdate has already passed.
  if (found == entries_.end() || found->second.expires <= now) return kOcspUnknown;
  const Entry& entry = found->second;
  if (revocation != nullptr && entry.hasStatus) *revocation = entry.revocation;
  if (evidence != nullptr && entry.hasEvidence) *evidence = entry.evidence;
  hit = true;
  return CodeOf(entry);
}

int OcspAnswerCache::Store(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, long retention) {
  Entry fresh;
  if (revocation != nullptr) {
    fresh.hasStatus = true;
    // The copy drops the caller's pointer, since the entry can outlive what it points to.
    fresh.revocation = {revocation->status, revocation->evidenceType, nullptr};
  }
  if (evidence != nullptr) {
    fresh.hasEvidence = true;
    fresh.evidence = *evidence;
  }
  if (id.size() > kLongestIdentifier) return CodeOf(fresh);
  Alone alone(lock_, lock_.Lock(waits_.writer));
  if (!alone) return kOcspCacheError;
  try {
    std::string key(ViewOf(id));
    // Runs before the retention test, so a revocation is remembered even when no answer is to be
    // kept.
    Admit(key, fresh);
    if (revocation != nullptr && fresh.hasStatus) *revocation = fresh.revocation;
    if (evidence != nullptr && fresh.hasEvidence) *evidence = fresh.evidence;
    if (retention <= 0) return CodeOf(fresh);
    const long long now = clock_();
    fresh.expires = now + retention;
    // At time 1000 with a retention of 300 and a nextUpdate of 1200 the answer expires at 1200;
    // without the flag, at 1300.
    if (fresh.hasEvidence && (fresh.evidence.flags & OCSP_EVIDENCE_NEXT_UPDATE) != 0)
      fresh.expires = std::min(fresh.expires, fresh.evidence.nextUpdate);
    // Comes before Keep so that expired answers neither push out live ones nor win over the fresh
    // one as newer.
    Purge(now);
    const int code = CodeOf(fresh);
    Keep(std::move(key), fresh);
    return code;
  } catch (const std::bad_alloc&) {
    return kOcspCacheError;
  }
}

OcspAnswerCache& ProcessAnswerCache() {
  // Never destroyed: exits may still check while the process exits.
  static auto* cache = new OcspAnswerCache([] { return static_cast<long long>(time(nullptr)); });
  return *cache;
}

}  // namespace guard
