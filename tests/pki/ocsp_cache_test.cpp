// The cache of OCSP answers on a clock the test turns: what a lookup finds,
// when an entry expires, which of two answers for one certificate is kept,
// and eight threads reading and storing at once.
#include "pki/ocsp_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pki/ocsp_settings.h"
#include "protect/revocation.h"

namespace guard {
namespace {

constexpr long long kStart = 1'800'000'000;

struct Answer {
  int status;
  long long thisUpdate;
  long long nextUpdate = 0;  // 0: none given
  int reason = -1;           // of a revocation: the CRL reason code, -1 none
};

CERT_REVOCATION RecordOf(const Answer& a) { return {a.status, CERT_EVIDENCE_OCSP, nullptr}; }

// A next update is announced by a flag, so an answer without one leaves both the flag and the
// field at 0.
OCSP_EVIDENCE EvidenceOf(const Answer& a) {
  OCSP_EVIDENCE evidence{};
  evidence.thisUpdate = a.thisUpdate;
  evidence.producedAt = a.thisUpdate;
  evidence.revocationReason = a.reason;
  if (a.nextUpdate != 0) {
    evidence.flags |= OCSP_EVIDENCE_NEXT_UPDATE;
    evidence.nextUpdate = a.nextUpdate;
  }
  return evidence;
}

class AnswerCache : public ::testing::Test {
 protected:
  // Works on a record and evidence of its own, because the cache can rewrite what it is given;
  // callers of this helper see the returned code alone.
  int Store(const Bytes& cert, const Answer& a, long retention) {
    CERT_REVOCATION record = RecordOf(a);
    OCSP_EVIDENCE evidence = EvidenceOf(a);
    return cache_.Store(cert, &record, &evidence, retention);
  }
  // The cached code, or 0 for a miss.
  int Cached(const Bytes& cert, OCSP_EVIDENCE* evidence = nullptr) {
    bool hit = false;
    // A good status pairs with the code kOcspNoAnswer. The -1 is neither good nor revoked, so a
    // lookup that returned either of those codes without filling the record would fail the
    // comparison below.
    CERT_REVOCATION record{-1, 0, nullptr};
    const int rc = cache_.Lookup(cert, &record, evidence, hit);
    if (!hit) return 0;
    EXPECT_EQ(rc, record.status == CERT_STATUS_GOOD      ? kOcspNoAnswer
                  : record.status == CERT_STATUS_REVOKED ? kOcspRevoked
                                                         : kOcspUnknown);
    return rc;
  }

  // Atomic because the thread test moves the clock while the cache reads it. It is declared before
  // cache_, whose clock callback uses it, and so is built first and destroyed last.
  std::atomic<long long> now_{kStart};
  OcspAnswerCache cache_{[this] { return now_.load(); }};
  const std::vector<uint8_t> certA_ = std::vector<uint8_t>(300, 0x41);
  // The same length, one byte apart.
  const std::vector<uint8_t> certB_ = [] {
    // The difference is in the last byte, so a key made of the length or of a leading part would
    // mix up the two certificates.
    std::vector<uint8_t> b(300, 0x41);
    b[299] = 0x42;
    return b;
  }();
};

TEST_F(AnswerCache, AStoredAnswerIsFoundForItsOwnCertificateOnly) {
  EXPECT_EQ(Cached(certA_), 0);
  EXPECT_EQ(Store(certA_, {CERT_STATUS_GOOD, kStart}, 60), kOcspNoAnswer);
  EXPECT_EQ(Store(certB_, {CERT_STATUS_REVOKED, kStart}, 60), kOcspRevoked);
  OCSP_EVIDENCE evidence{};
  EXPECT_EQ(Cached(certA_, &evidence), kOcspNoAnswer);
  EXPECT_EQ(evidence.thisUpdate, kStart);
  EXPECT_EQ(Cached(certB_), kOcspRevoked);
  // The first 299 bytes of certA_ count as another certificate, not as a partial match.
  EXPECT_EQ(Cached(std::vector<uint8_t>(299, 0x41)), 0);
}

TEST_F(AnswerCache, AnAnswerWithoutStatusIsAHitThatSaysUnknown) {
  EXPECT_EQ(cache_.Store(certA_, nullptr, nullptr, 60), kOcspUnknown);
  bool hit = false;
  // The output pointers may be null; hit is what tells a kept unknown answer from a miss.
  EXPECT_EQ(cache_.Lookup(certA_, nullptr, nullptr, hit), kOcspUnknown);
  EXPECT_TRUE(hit);
}

TEST_F(AnswerCache, AnEntryExpiresAfterItsRetentionOrAtItsNextUpdateWhicheverComesFirst) {
  struct Case {
    const char* what;
    long retention;
    long long nextUpdate;
    long long lastSecond;  // the entry is found until now = kStart + lastSecond
  } cases[] = {
      {"retention, no next update", 60, 0, 59},
      {"next update before the retention ends", 60, kStart + 30, 29},
      {"next update after the retention ends", 60, kStart + 600, 59},
  };
  // With 60 seconds of retention the entry is found at kStart + 59 and gone at kStart + 60. With a
  // next update at kStart + 30 it is gone at that very second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = kStart;
    ASSERT_EQ(Store(certA_, {CERT_STATUS_GOOD, kStart, c.nextUpdate}, c.retention), kOcspNoAnswer);
    now_ = kStart + c.lastSecond;
    EXPECT_EQ(Cached(certA_), kOcspNoAnswer);
    now_ = kStart + c.lastSecond + 1;
    EXPECT_EQ(Cached(certA_), 0);
    // At kStart the entry would be valid again if it still existed, so a miss here shows that the
    // lookup before deleted it.
    now_ = kStart;
    EXPECT_EQ(Cached(certA_), 0) << "an expired entry is removed, not hidden";
  }
}

TEST_F(AnswerCache, ANewerAnswerReplacesTheKeptOneAndAnOlderOneNeverHidesARevocation) {
  struct Case {
    const char* what;
    Answer first, second;
    // Between answers of equal time the revocation stays, and an older unknown does not replace a
    // good answer.
    int kept;
  } cases[] = {
      {"newer revocation over good", {CERT_STATUS_GOOD, kStart - 10}, {CERT_STATUS_REVOKED, kStart}, kOcspRevoked},
      {"older good after a revocation", {CERT_STATUS_REVOKED, kStart}, {CERT_STATUS_GOOD, kStart - 10}, kOcspRevoked},
      {"good of the same time after a revocation", {CERT_STATUS_REVOKED, kStart}, {CERT_STATUS_GOOD, kStart},
       kOcspRevoked},
      {"newer good over unknown", {CERT_STATUS_UNKNOWN, kStart - 10}, {CERT_STATUS_GOOD, kStart}, kOcspNoAnswer},
      {"older unknown after good", {CERT_STATUS_GOOD, kStart}, {CERT_STATUS_UNKNOWN, kStart - 10}, kOcspNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row number fills the certificate, so the rows do not meet each other's entries.
    const std::vector<uint8_t> cert(40, static_cast<uint8_t>(&c - cases));
    Store(cert, c.first, 60);
    Store(cert, c.second, 60);
    EXPECT_EQ(Cached(cert), c.kept);
  }
}

TEST_F(AnswerCache, ARevocationOutlivesItsAnswerAndOutweighsEveryLaterAnswerButTheGoodOneThatLiftsAHold) {
  constexpr int kKeyCompromise = 1;
  struct Case {
    const char* what;
    int reason;
    Answer after;
    // The last row alone lifts the revocation: the reason is a hold, the answer is good and its
    // thisUpdate is later. An equal time is not enough, and neither is a later unknown.
    int counts;  // what the answer after counts as
  } cases[] = {
      {"no reason, good of before", -1, {CERT_STATUS_GOOD, kStart - 10}, kOcspRevoked},
      {"key compromise, good of the same time", kKeyCompromise, {CERT_STATUS_GOOD, kStart}, kOcspRevoked},
      {"key compromise, good of later", kKeyCompromise, {CERT_STATUS_GOOD, kStart + 10}, kOcspRevoked},
      {"key compromise, unknown of later", kKeyCompromise, {CERT_STATUS_UNKNOWN, kStart + 10}, kOcspRevoked},
      {"hold, good of before", OCSP_REASON_CERTIFICATE_HOLD, {CERT_STATUS_GOOD, kStart - 10}, kOcspRevoked},
      {"hold, good of the same time", OCSP_REASON_CERTIFICATE_HOLD, {CERT_STATUS_GOOD, kStart}, kOcspRevoked},
      {"hold, unknown of later", OCSP_REASON_CERTIFICATE_HOLD, {CERT_STATUS_UNKNOWN, kStart + 10}, kOcspRevoked},
      {"hold, good of later", OCSP_REASON_CERTIFICATE_HOLD, {CERT_STATUS_GOOD, kStart + 10}, kOcspNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share certA_, so a revocation remembered from the row before would decide this one.
    cache_.Clear();
    now_ = kStart;
    // Told of the revocation with no answer kept (retention 0): it is
    // remembered all the same.
    ASSERT_EQ(Store(certA_, {CERT_STATUS_REVOKED, kStart, kStart + 60, c.reason}, 0), kOcspRevoked);
    // Answers and remembered revocations are looked up apart: Lookup misses because nothing was
    // retained, while Revoked still knows of a revocation that is not a hold.
    EXPECT_EQ(Cached(certA_), 0);
    bool hit = false;
    EXPECT_EQ(cache_.Revoked(certA_, nullptr, nullptr, hit), c.reason == OCSP_REASON_CERTIFICATE_HOLD ? kOcspUnknown
                                                                                                      : kOcspRevoked);
    EXPECT_EQ(hit, c.reason != OCSP_REASON_CERTIFICATE_HOLD) << "a hold is asked about again";
    // An hour on, the answer's next update at kStart + 60 is long past, yet the remembered
    // revocation still counts.
    now_ = kStart + 3600;
    CERT_REVOCATION record = RecordOf(c.after);
    OCSP_EVIDENCE evidence = EvidenceOf(c.after);
    // Store weighs the new answer against the remembered revocation and writes the outcome into
    // the caller's record and evidence, so those are checked along with the code.
    EXPECT_EQ(cache_.Store(certA_, &record, &evidence, 60), c.counts);
    EXPECT_EQ(record.status, c.counts == kOcspRevoked ? CERT_STATUS_REVOKED : CERT_STATUS_GOOD);
    EXPECT_EQ(evidence.thisUpdate, c.counts == kOcspRevoked ? kStart : c.after.thisUpdate)
        << "the evidence is the revocation's";
    // A lifting answer has no next update and lives for its 60 seconds of retention, so it is
    // found.
    EXPECT_EQ(Cached(certA_), c.counts == kOcspRevoked ? 0 : kOcspNoAnswer)
        << "the revocation's own answer expired at its nextUpdate";
    // Lifting a hold also removes it from the remembered revocations.
    EXPECT_EQ(cache_.Revocations(), c.counts == kOcspRevoked ? 1u : 0u);
  }
}

TEST_F(AnswerCache, EightThreadsReadAndStoreWithoutLosingAnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Numbers are unique across the threads, from 0 to 7 * 300 + 299 = 2399, and fit the two
        // bytes written below: 2399 is 0x095F, stored as 09 5F. No thread touches another's
        // certificate, so each has to read back just what it stored.
        const int serial = t * kRounds + i;
        std::vector<uint8_t> cert(64, 0x30);
        cert[0] = static_cast<uint8_t>(serial >> 8);
        cert[1] = static_cast<uint8_t>(serial);
        const int status = (t + i) % 3;
        // The clock step below happens 6 times per thread, 48 seconds in total. That stays under
        // the 60 of retention, so an entry can't expire before its own lookup.
        const int code = Store(cert, {status, kStart}, 60);
        // Expiry makes other threads purge while this one reads.
        if (i % 50 == 0) now_.fetch_add(1);
        bool hit = false;
        CERT_REVOCATION record{};
        const int found = cache_.Lookup(cert, &record, nullptr, hit);
        // A cache error means that a call was refused, not that an answer was lost or mixed up, so
        // it is counted apart.
        if (code == kOcspCacheError || found == kOcspCacheError) {
          ++refused;
        } else if (!hit || found != code || record.status != status) {
          ++wrong;
        }
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before it does; the
  // counters are final after the last join.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "no wait for the lock comes near its limit";
  // The lock is free again: a lookup and a store both get in.
  EXPECT_EQ(Store(certA_, {CERT_STATUS_GOOD, kStart}, 600), kOcspNoAnswer);
  EXPECT_EQ(Cached(certA_), kOcspNoAnswer);
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

TEST(AnswerCacheBounds, AFloodOfAnswersKeepsTheCacheWithinItsEntriesAndBytesAndDropsTheOldestFirst) {
  long long now = kStart;
  constexpr OcspAnswerCache::Bounds kBounds{8, 4000};
  OcspAnswerCache cache([&now] { return now; }, OcspAnswerCache::kDefaultWaits, kBounds);
  CERT_REVOCATION unknown{CERT_STATUS_UNKNOWN, CERT_EVIDENCE_OCSP, nullptr};
  struct Case {
    const char* what;
    // Eight certificates of 100 bytes take 800 of the 4000 bytes, so the limit of 8 entries acts
    // first. At 1000 bytes, four fill the 4000 exactly and a fifth has to push one out.
    size_t certSize;
    size_t kept;  // the newest ones kept
  } cases[] = {{"small certificates: the entries bound", 100, 8}, {"large ones: the bytes bound", 1000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> certs;
    for (int i = 0; i < 100; ++i) {
      certs.emplace_back(c.certSize, static_cast<uint8_t>(i));
      // One second per store gives the entries an order of age. Dropping the oldest first leaves
      // numbers 92 to 99 in the first case and 96 to 99 in the second.
      ++now;
      ASSERT_EQ(cache.Store(certs.back(), &unknown, nullptr, 3600), kOcspUnknown);
      EXPECT_LE(cache.Entries(), kBounds.entries);
      EXPECT_LE(cache.CertificateBytes(), kBounds.bytes);
    }
    EXPECT_EQ(cache.Entries(), c.kept);
    for (size_t i = 0; i < certs.size(); ++i) {
      bool hit = false;
      cache.Lookup(certs[i], nullptr, nullptr, hit);
      EXPECT_EQ(hit, i >= certs.size() - c.kept) << i;
    }
  }
  // A certificate larger than the whole bound is not kept, and evicts nothing.
  const std::vector<uint8_t> huge(kBounds.bytes + 1, 0xEE);
  // At 4001 bytes the certificate would not fit even in an empty cache. The caller still gets its
  // status back.
  const size_t before = cache.Entries();
  EXPECT_EQ(cache.Store(huge, &unknown, nullptr, 3600), kOcspUnknown);
  EXPECT_EQ(cache.Entries(), before);
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

TEST(AnswerCacheBounds, NeitherAFloodOfAnswersNorOfRevocationsPushesOutARevocation) {
  long long now = kStart;
  // The third bound limits the remembered revocations to 4, apart from the 8 entries for answers.
  constexpr OcspAnswerCache::Bounds kBounds{8, 4000, 4};
  OcspAnswerCache cache([&now] { return now; }, OcspAnswerCache::kDefaultWaits, kBounds);
  const auto store = [&](uint8_t fill, int status, long long thisUpdate) {
    const std::vector<uint8_t> id(40, fill);
    CERT_REVOCATION record{status, CERT_EVIDENCE_OCSP, nullptr};
    OCSP_EVIDENCE evidence{};
    evidence.thisUpdate = thisUpdate;
    // Left at zero, the field would state reason code 0; -1 says that none was given.
    evidence.revocationReason = -1;
    return cache.Store(id, &record, &evidence, 3600);
  };
  // Ten revocations meet room for four: fill values 0 to 3 are remembered, 4 to 9 are kept as
  // ordinary answers.
  for (uint8_t fill = 0; fill < 10; ++fill) ASSERT_EQ(store(fill, CERT_STATUS_REVOKED, now), kOcspRevoked);
  EXPECT_EQ(cache.Revocations(), kBounds.revocations);
  // Fill values 100 to 199 stand for other certificates than the revoked ones. A hundred of them
  // in 8 entries push out the answers of 4 to 9, while the remembered 0 to 3 take up no entry.
  for (uint8_t fill = 100; fill < 200; ++fill) ASSERT_EQ(store(fill, CERT_STATUS_GOOD, ++now), kOcspNoAnswer);
  EXPECT_EQ(cache.Entries(), kBounds.entries);
  for (uint8_t fill = 0; fill < 10; ++fill) {
    SCOPED_TRACE(static_cast<int>(fill));
    bool hit = false;
    const std::vector<uint8_t> id(40, fill);
    EXPECT_EQ(cache.Revoked(id, nullptr, nullptr, hit), fill < 4 ? kOcspRevoked : kOcspUnknown);
    // The later good answer does not lift 0 to 3, whose revocation was no hold. For 4 to 9 nothing
    // is left that could outweigh it.
    EXPECT_EQ(store(fill, CERT_STATUS_GOOD, ++now), fill < 4 ? kOcspRevoked : kOcspNoAnswer)
        << "the first revocations are kept, the later ones only as answers";
  }
}

}  // namespace
}  // namespace guard
