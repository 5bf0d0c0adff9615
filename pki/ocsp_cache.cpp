#include "pki/ocsp_cache.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "pki/ocsp_settings.h"
#include "protect/revocation.h"

namespace guard {
namespace {

// Undoes a lock when it goes out of scope.
template <void (CacheLock::*Release)()>
class Held {
 public:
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

}  // namespace

bool CacheLock::LockShared(Wait wait) {
  std::unique_lock hold(mutex_);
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
    case CERT_STATUS_GOOD: return kOcspNoAnswer;
    case CERT_STATUS_REVOKED: return kOcspRevoked;
    default: return kOcspUnknown;
  }
}

bool OcspAnswerCache::KeptIsNewer(const Entry& kept, const Entry& fresh) {
  const long long keptTime = kept.hasEvidence ? kept.evidence.thisUpdate : 0;
  const long long freshTime = fresh.hasEvidence ? fresh.evidence.thisUpdate : 0;
  if (keptTime != freshTime) return keptTime > freshTime;
  return CodeOf(kept) == kOcspRevoked && CodeOf(fresh) != kOcspRevoked;
}

void OcspAnswerCache::Purge(long long now) {
  std::erase_if(entries_, [now](const Entry& entry) { return entry.expires <= now; });
  bytes_ = 0;
  for (const Entry& entry : entries_) bytes_ += entry.cert.size();
  long long earliest = kNever;
  for (const Entry& entry : entries_) earliest = std::min(earliest, entry.expires);
  earliest_ = earliest;
}

void OcspAnswerCache::MakeRoomFor(const Entry& fresh) {
  size_t drop = 0;
  size_t bytes = bytes_;
  while (drop < entries_.size() &&
         (entries_.size() - drop + 1 > bounds_.entries || bytes + fresh.cert.size() > bounds_.bytes)) {
    bytes -= entries_[drop].cert.size();
    ++drop;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
  bytes_ = bytes;
}

size_t OcspAnswerCache::Entries() {
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  return shared ? entries_.size() : 0;
}

size_t OcspAnswerCache::CertificateBytes() {
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  return shared ? bytes_ : 0;
}

int OcspAnswerCache::Lookup(Bytes cert, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit) {
  hit = false;
  const long long now = clock_();
  if (now >= earliest_) {
    Alone alone(lock_, lock_.Lock(waits_.writer));
    if (!alone) return kOcspCacheError;
    Purge(now);
  }
  Shared shared(lock_, lock_.LockShared(waits_.reader));
  if (!shared) return kOcspCacheError;
  for (const Entry& entry : entries_) {
    if (entry.expires <= now || !std::ranges::equal(entry.cert, cert)) continue;
    if (revocation != nullptr && entry.hasStatus) *revocation = entry.revocation;
    if (evidence != nullptr && entry.hasEvidence) *evidence = entry.evidence;
    hit = true;
    return CodeOf(entry);
  }
  return kOcspUnknown;
}

int OcspAnswerCache::Store(Bytes cert, const CERT_REVOCATION* revocation, const OCSP_EVIDENCE* evidence,
                           long retention) {
  Entry fresh;
  try {
    fresh.cert.assign(cert.begin(), cert.end());
  } catch (const std::bad_alloc&) {
    return kOcspCacheError;
  }
  if (revocation != nullptr) {
    fresh.hasStatus = true;
    fresh.revocation = {revocation->status, revocation->evidenceType, nullptr};
  }
  if (evidence != nullptr) {
    fresh.hasEvidence = true;
    fresh.evidence = *evidence;
  }
  const int code = CodeOf(fresh);
  Alone alone(lock_, lock_.Lock(waits_.writer));
  if (!alone) return kOcspCacheError;
  const long long now = clock_();
  fresh.expires = now + retention;
  if (fresh.hasEvidence && (fresh.evidence.flags & OCSP_EVIDENCE_NEXT_UPDATE) != 0)
    fresh.expires = std::min(fresh.expires, fresh.evidence.nextUpdate);
  Purge(now);
  const auto kept =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.cert == fresh.cert; });
  const long long expires = fresh.expires;
  if (fresh.cert.size() > bounds_.bytes) return code;
  try {
    if (kept != entries_.end()) {
      if (KeptIsNewer(*kept, fresh)) return code;
      bytes_ -= kept->cert.size();
      entries_.erase(kept);
    }
    MakeRoomFor(fresh);
    bytes_ += fresh.cert.size();
    entries_.push_back(std::move(fresh));
  } catch (const std::bad_alloc&) {
    return kOcspCacheError;
  }
  // At worst earlier than the true earliest: a lookup then purges once for
  // nothing.
  earliest_ = std::min(earliest_.load(), expires);
  return code;
}

OcspAnswerCache& ProcessAnswerCache() {
  // Never destroyed: exits may still check while the process exits.
  static auto* cache = new OcspAnswerCache([] { return static_cast<long long>(time(nullptr)); });
  return *cache;
}

}  // namespace guard
