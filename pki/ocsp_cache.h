// The process-wide cache of OCSP answers, shared by every thread (and inside
// the exits by every channel of the agent), so that a certificate checked
// once is not sent to the responder again for every message; and the
// revocations the process has been told of, which it keeps for its life.
// Both are keyed by the certificate's OCSP identifier (the hashes of its
// issuer's name and key and its serial number: the same however the
// certificate's bytes were encoded) and hold copies of their own. An answer
// lives until min(stored + retention, the answer's nextUpdate), or until
// the cache is full (in entries or in bytes) and it is the oldest; a
// revocation is never pushed out by answers, nor by other revocations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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
  // At most this many answers, holding at most this many bytes of
  // identifiers, and this many revocations: far more than the chains of the
  // users a process deals with.
  struct Bounds {
    size_t entries;
    size_t bytes;
    size_t revocations;
  };
  static constexpr Bounds kDefaultBounds{4096, size_t{1} << 20, 16384};
  // No certificate a CA issues has a longer identifier (its serial number
  // is at most 20 bytes): a longer one is neither kept nor remembered.
  static constexpr size_t kLongestIdentifier = 1024;

  explicit OcspAnswerCache(Clock clock, Waits waits = kDefaultWaits, Bounds bounds = kDefaultBounds)
      : clock_(std::move(clock)), waits_(waits), bounds_(bounds) {}

  // A revocation of the certificate that no later answer may undo (for any
  // reason but certificateHold), remembered from an answer the process took:
  // 1149 with `hit` set and copies of its record and evidence into those
  // given (either may be NULL). 1151 without `hit` when there is none; 1155
  // when the cache could not be read in time.
  int Revoked(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit);
  // The current answer kept for a certificate: its code (1150 good, 1149
  // revoked, 1151 unknown or no status) with `hit` set, and copies of its
  // record and evidence into those given (either may be NULL). 1151 without
  // `hit` when none is kept; 1155 when the cache could not be read in time.
  int Lookup(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, bool& hit);
  // Takes an answer just received (record and evidence may be NULL) and
  // returns the code of what counts: a revocation is remembered; an answer
  // that is not one, after a revocation of the certificate was remembered,
  // counts as that revocation (record and evidence, when given, receive it),
  // unless the revocation was a certificateHold and the answer a "good" of a
  // later thisUpdate, which lifts it. With a retention above 0, what counts
  // is kept for that many seconds, or until its nextUpdate when that comes
  // first; it replaces the answer kept for the certificate unless that one
  // is newer (a later thisUpdate, or the same one and a revocation where
  // this is none). 1155 when the cache could not be written in time.
  int Store(Bytes id, CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence, long retention);
  // What the cache holds: answers, their bytes of identifiers, revocations.
  size_t Entries();
  size_t CertificateBytes();
  size_t Revocations();
  // Forgets every answer and revocation, as a new process starts. For the
  // tests, which check the same certificates many times in one process.
  void Clear();

 private:
  struct Entry {
    long long expires = 0;
    uint64_t stored = 0;  // the order of storing, oldest lowest
    bool hasStatus = false;
    CERT_REVOCATION revocation{};
    bool hasEvidence = false;
    OCSP_EVIDENCE evidence{};
  };
  using Table = std::map<std::string, Entry, std::less<>>;

  static int CodeOf(const Entry& entry);
  static bool KeptIsNewer(const Entry& kept, const Entry& fresh);
  static bool Lifts(const Entry& revocation, const Entry& fresh);
  // With the lock held alone.
  void Purge(long long now);
  // With the lock held alone: what counts of `fresh`, the revocations
  // remembered brought up to date.
  void Admit(const std::string& id, Entry& fresh);
  // With the lock held alone: keeps `fresh`, dropping the oldest answers
  // until it fits.
  void Keep(std::string id, Entry fresh);

  Clock clock_;
  Waits waits_;
  Bounds bounds_;
  CacheLock lock_;
  Table entries_;
  Table revoked_;
  size_t bytes_ = 0;
  uint64_t sequence_ = 0;
  bool fullLogged_ = false;
  // The earliest expiry among the answers, so that lookups purge only when
  // something has expired.
  static constexpr long long kNever = INT64_MAX;
  std::atomic<long long> earliest_{kNever};
};

// The cache of this process, on the system clock.
OcspAnswerCache& ProcessAnswerCache();

}  // namespace guard
