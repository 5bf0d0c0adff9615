// The process-wide cache of OCSP answers, shared by every thread (and inside
// the exits by every channel of the agent), so that a certificate checked
// once is not sent to the responder again for every message. Entries are
// keyed by the certificate's DER and hold copies of their own; an entry
// lives until min(stored + retention, the answer's nextUpdate), or until the
// cache is full (in entries or in bytes) and it is the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "platform/certs/cert_ocsp.h"

namespace guard {

// Readers share, a writer is alone and goes before readers that come after
// it. Every wait is bounded; one that times out leaves no trace.
class CacheLock {
 public:
  using Wait = std::chrono::milliseconds;
  bool LockShared(Wait wait);
  void UnlockShared();
  bool Lock(Wait wait);
  void Unlock();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

class OcspAnswerCache {
 public:
  // Seconds since 1970-01-01 UTC.
  using Clock = std::function<long long()>;
  struct Waits {
    CacheLock::Wait reader;
    CacheLock::Wait writer;
  };
  static constexpr Waits kDefaultWaits{std::chrono::seconds(2), std::chrono::seconds(2)};
  // At most this many entries, holding at most this many bytes of
  // certificates: far more than the chains of the users a process deals
  // with, far less than a flood of certificates would take.
  struct Bounds {
    size_t entries;
    size_t bytes;
  };
  static constexpr Bounds kDefaultBounds{4096, size_t{8} << 20};

  explicit OcspAnswerCache(Clock clock, Waits waits = kDefaultWaits, Bounds bounds = kDefaultBounds)
      : clock_(std::move(clock)), waits_(waits), bounds_(bounds) {}

  // The current answer kept for a certificate: its code (1150 good, 1149
  // revoked, 1151 unknown or no status) with `hit` set, and copies of its
  // record and evidence into those given (either may be NULL). 1151 without
  // `hit` when none is kept; 1155 when the cache could not be read in time.
  int Lookup(Bytes cert, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit);
  // Keeps an answer (record and evidence may be NULL) for `retention`
  // seconds, or until its nextUpdate when that comes first. It replaces the
  // answer kept for the certificate unless that one is newer (an earlier
  // thisUpdate, or the same one and not a revocation where the kept one
  // is). The code of the answer given, or 1155.
  int Store(Bytes cert, const CERT_REVOCATION* revocation, const OCSP_EVIDENCE* evidence, long retention);
  // What the cache holds: entries, and bytes of certificates.
  size_t Entries();
  size_t CertificateBytes();

 private:
  struct Entry {
    std::vector<uint8_t> cert;
    long long expires = 0;
    bool hasStatus = false;
    CERT_REVOCATION revocation{};
    bool hasEvidence = false;
    OCSP_EVIDENCE evidence{};
  };

  static int CodeOf(const Entry& entry);
  static bool KeptIsNewer(const Entry& kept, const Entry& fresh);
  // With the lock held alone.
  void Purge(long long now);
  // With the lock held alone: drops the oldest entries until `fresh` fits.
  void MakeRoomFor(const Entry& fresh);

  Clock clock_;
  Waits waits_;
  Bounds bounds_;
  CacheLock lock_;
  // Oldest first: an answer stored again moves to the end.
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
  // The earliest expiry among the entries, so that lookups purge only when
  // something has expired.
  static constexpr long long kNever = INT64_MAX;
  std::atomic<long long> earliest_{kNever};
};

// The cache of this process, on the system clock.
OcspAnswerCache& ProcessAnswerCache();

}  // namespace guard
