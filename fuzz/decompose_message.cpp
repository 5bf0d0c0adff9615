// PLR_DecomposeMessage takes a received message apart from its trailer
// backwards, before any check of its signature or keys. Every piece goes to a
// caller buffer of exactly the capacity it states: the call first gets
// capacities of 0 and enlarges them as it is told until it succeeds or fails
// otherwise; a piece it asks room for must fit in the message, and no piece
// may come back longer than its buffer. The seeds are protected messages of
// every trailer type (those of analyze_msg).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/status.h"
#include "guard_api.h"

namespace {

constexpr int kSectionSize = 156;
constexpr int kCertEntrySize = 16;
// Each call that reports 1030 enlarges one piece; there are seven.
constexpr int kMaxCalls = 8;

struct Piece {
  PLRLONG count = 0;  // the capacity (in units) given, then the length found
  int unit = 1;
  std::vector<uint8_t> buffer;
};

// The seven pieces, in the order of the components record.
struct Pieces {
  Piece table{0, kCertEntrySize}, certs, blobs, sections{0, kSectionSize}, ranges{0, static_cast<int>(sizeof(RANGE))},
      trailer, body;

  Piece* all[7] = {&table, &certs, &blobs, &sections, &ranges, &trailer, &body};

  // Buffers of exactly the capacities, never null.
  void Allocate(PLRS_MESSAGE_COMPONENTS& c) {
    for (Piece* p : all) p->buffer.assign(std::max<size_t>(1, static_cast<size_t>(p->count) * p->unit), 0);
    c.pCertTable = table.buffer.data();
    c.lNumCertificates = table.count;
    c.pCertificates = certs.buffer.data();
    c.lCertificatesLen = certs.count;
    c.pBlobs = blobs.buffer.data();
    c.lBlobsLen = blobs.count;
    c.pClusterSections = sections.buffer.data();
    c.lNumClusterSections = sections.count;
    c.pRanges = reinterpret_cast<RANGE*>(ranges.buffer.data());
    c.lNumRanges = ranges.count;
    c.pSecurityTrailer = trailer.buffer.data();
    c.lSecurityTrailerLen = trailer.count;
    c.pMessage = body.buffer.data();
    c.lMessageLen = body.count;
  }

  // Takes the counts the call left, checking each against the message
  // (what it asks for) and against its buffer (what it wrote).
  void Collect(const PLRS_MESSAGE_COMPONENTS& c, size_t messageSize, bool succeeded) {
    const PLRLONG found[7] = {c.lNumCertificates, c.lCertificatesLen, c.lBlobsLen, c.lNumClusterSections,
                              c.lNumRanges,       c.lSecurityTrailerLen, c.lMessageLen};
    for (int i = 0; i < 7; ++i) {
      Piece& p = *all[i];
      if (found[i] < 0 || static_cast<uint64_t>(found[i]) * static_cast<uint64_t>(p.unit) > messageSize) std::abort();
      if (succeeded && found[i] > p.count) std::abort();
      p.count = found[i];
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the message is a read past the heap block.
  const std::vector<uint8_t> msg(data, data + size);
  const auto length = static_cast<PLRLONG>(msg.size());

  PLRS_MESSAGE_COMPONENTS none{};
  PLR_DecomposeMessage(msg.data(), length, &none);

  Pieces pieces;
  int rc = guard::kOutputTooShort;
  for (int call = 0; call < kMaxCalls && rc == guard::kOutputTooShort; ++call) {
    PLRS_MESSAGE_COMPONENTS c{};
    pieces.Allocate(c);
    rc = PLR_DecomposeMessage(msg.data(), length, &c);
    pieces.Collect(c, msg.size(), rc == guard::kOk);
  }
  if (rc == guard::kOutputTooShort) std::abort();
  return 0;
}
