/*
 * Finds the delimited ranges of a message, checks ranges an application supplies, and rebuilds a
 * message with its ranges replaced. One walk, driven by two delimiter matchers, serves counting
 * and filling alike; GetInRanges runs it twice, first to count and check lengths, then to fill an
 * array of that size. The rebuild copies the bytes between ranges itself and leaves each range to
 * a callback, so it knows nothing of ciphers. Arrays handed to callers come from calloc and go
 * back through FreeInRanges.
 */
#include "protect/ranges.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/status.h"
#include "protect/trailer.h"

namespace guard {
namespace {

bool Usable(const char* delim) { return delim && delim[0] != '\0'; }

// Walks the delimited ranges of the input, handing each to `found`.
template <typename Found>
long ScanRanges(const uint8_t* in, long inLen, const char* leftD, const char* rightD, Found found) {
  // GetState reads the delimiter without checking it, so a null or empty one has to stop here.
  if (!in || inLen <= 0 || !Usable(leftD) || !Usable(rightD)) return 0;
  STATE_M left, right;
  InitAutomaton(left, leftD);
  InitAutomaton(right, rightD);
  long count = 0;
  long p = 0;
  while (p < inLen) {
    bool opened = false;
    while (p < inLen && !opened) opened = GetState(left, in[p++]) == kMatch;
    if (!opened) break;
    // p already stands past the delimiter: a two-byte delimiter at offsets 4 and 5 leaves p at 6,
    // so the range starts at 4.
    const long start = p - left.dlen;
    bool closed = false;
    while (p < inLen && !closed) closed = GetState(right, in[p++]) == kMatch;
    // An opening delimiter that is never closed ends the scan and is not counted.
    if (!closed) break;
    found(count++, start, p - start);
  }
  return count;
}

}  // namespace

void InitAutomaton(STATE_M& m, const char* delim) {
  m.delim = delim;
  m.dlen = delim ? static_cast<int32_t>(std::strlen(delim)) : 0;
  m.state = 0;
}

int GetState(STATE_M& m, uint8_t byte) {
  // The mismatching byte is dropped, not retried: for the delimiter "ab", the input "aab" goes
  // through states 1, 0, 0 and never matches.
  if (byte != static_cast<uint8_t>(m.delim[m.state])) {
    m.state = 0;
    return kNoMatch;
  }
  if (++m.state < m.dlen) return kNoMatch;
  m.state = 0;
  return kMatch;
}

bool RangesFitMessage(std::span<const RANGE> ranges, size_t limit) {
  int64_t end = 0;
  for (const RANGE& r : ranges) {
    // Since `end` starts at 0, this also refuses a negative offset. Ranges that touch are
    // accepted, such as offset 0 length 4 followed by offset 4. The sum is taken in 64 bits so
    // that it cannot overflow.
    if (r.offset < end || r.length < 0 || int64_t{r.offset} + r.length > static_cast<int64_t>(limit)) return false;
    end = int64_t{r.offset} + r.length;
  }
  return true;
}

bool ReadRangeTable(Bytes table, size_t count, std::vector<RANGE>& ranges) {
  ByteReader r(table);
  // On a failed read the vector still has `count` entries, those not reached being zero.
  ranges.assign(count, RANGE{});
  for (RANGE& range : ranges)
    if (!RangeToNumbers(r, range)) return false;
  return true;
}

long GetRanges(std::span<RANGE> out, const unsigned char* inMsg, long inLen, const char* leftD, const char* rightD) {
  return ScanRanges(inMsg, inLen, leftD, rightD, [&](long i, long start, long length) {
    // Ranges beyond the end of `out` are still counted, so a result larger than out.size() tells
    // the caller that some were left out.
    if (static_cast<size_t>(i) < out.size())
      out[static_cast<size_t>(i)] =
          RANGE{static_cast<int32_t>(start), static_cast<int16_t>(std::min<long>(length, INT16_MAX)), 0};
  });
}

int BuildBufferWith(Bytes in, std::span<uint8_t> out, size_t& outLen, std::span<const RANGE> inRanges,
                    const PieceWriter& write, RANGE* pBufferRanges) {
  // The subtraction offset - s below depends on this check: with ascending, separate ranges it
  // cannot go below zero.
  if (!RangesFitMessage(inRanges, in.size())) return kInvalidParameters;
  size_t o = 0;
  size_t s = 0;
  auto put = [&](Bytes part) {
    // Compared as a subtraction so that the sum cannot wrap; this needs o to stay within
    // out.size(), so `write` must not report more than the room it was given.
    if (part.size() > out.size() - o) return false;
    if (!part.empty()) std::memcpy(out.data() + o, part.data(), part.size());
    o += part.size();
    return true;
  };
  for (size_t i = 0; i < inRanges.size(); ++i) {
    const auto offset = static_cast<size_t>(inRanges[i].offset);
    const auto length = static_cast<size_t>(inRanges[i].length);
    if (!put(in.subspan(s, offset - s))) return kOutputTooShort;
    s = offset + length;
    size_t written = 0;
    if (int rc = write(i, in.subspan(offset, length), out.subspan(o), written); rc != kOk) return rc;
    // Positions shift as pieces grow: if a range at 10 of length 5 becomes 8 bytes, it is recorded
    // as offset 10 length 8, and a range at 20 then lands at 23.
    if (pBufferRanges) pBufferRanges[i] = RANGE{static_cast<int32_t>(o), static_cast<int16_t>(written), 0};
    o += written;
  }
  // Copies what follows the last range, or the whole message when there are no ranges.
  if (!put(in.subspan(s))) return kOutputTooShort;
  outLen = o;
  return kOk;
}

int CheckGivenRanges(const RANGE* pRanges, short numRanges, RANGE* pWorkRanges, long inLen, int32_t maxLength) {
  if (!pRanges || !pWorkRanges) return kInvalidParameters;
  int rc = kOk;
  for (int i = 0; i < numRanges; ++i) {
    const RANGE& r = pRanges[i];
    // An offset equal to inLen is refused even for an empty range, which RangesFitMessage would
    // accept.
    if (r.offset < 0 || r.offset >= inLen || r.length < 0 || int64_t{r.offset} + r.length > inLen) {
      rc = kRangeOutsideMessage;
      continue;
    }
    if (r.length > maxLength) rc = kInvalidParameters;
    for (int j = 0; j < i; ++j) {
      const RANGE& earlier = pRanges[j];
      // Each range is compared with all earlier ones. Offsets 0 and 5, both of length 10, overlap
      // because 0 + 10 > 5; equal offsets count as not ascending.
      if (r.offset > earlier.offset) {
        if (int64_t{earlier.offset} + earlier.length > r.offset) {
          std::printf(
              "\nextractRanges:Invalid ranges (Overlapping)\n      Offset:%5i      Length:%5i\n      Offset:%5i      "
              "Length:%5i",
              earlier.offset, earlier.length, r.offset, r.length);
          rc = kOverlappingRanges;
        }
      } else {
        rc = kRangesNotAscending;
      }
    }
    pWorkRanges[i] = r;
  }
  return rc;
}

}  // namespace guard

using namespace guard;

long CountRanges(const unsigned char* inMsg, long inLen, const char* leftD, const char* rightD) {
  return ScanRanges(inMsg, inLen, leftD, rightD, [](long, long, long) {});
}

int GetInRanges(RANGE** ppInRanges, long* pnRanges, const unsigned char* inMsg, long inLen, const char* leftD,
                const char* rightD) {
  if (!ppInRanges || !pnRanges) return kInvalidParameters;
  *ppInRanges = nullptr;
  *pnRanges = 0;
  bool tooLong = false;
  const long count = ScanRanges(inMsg, inLen, leftD, rightD, [&](long, long, long length) {
    // Lengths are judged in this first pass because GetRanges cuts a long one to INT16_MAX, which
    // would hide it.
    tooLong = tooLong || length > kMaxRangeLength;
  });
  if (count < 1) return kNoRangeFound;
  if (tooLong || count > INT16_MAX) return kInvalidParameters;
  auto* ranges = static_cast<RANGE*>(std::calloc(static_cast<size_t>(count), sizeof(RANGE)));
  if (!ranges) return kNoMemory;
  GetRanges(std::span<RANGE>(ranges, static_cast<size_t>(count)), inMsg, inLen, leftD, rightD);
  *ppInRanges = ranges;
  *pnRanges = count;
  return kOk;
}

void FreeInRanges(RANGE* pInRanges) { std::free(pInRanges); }

int GetRangesForEncryptAtOffsets(const RANGE* pRanges, short numRanges, RANGE* pWorkRanges, long inLen) {
  return CheckGivenRanges(pRanges, numRanges, pWorkRanges, inLen, kMaxRangeLength);
}

int GetInRangesForEncryptAtOffsets(RANGE** ppInRanges, const RANGE* pRanges, short numRanges, long inLen) {
  if (!ppInRanges) return kInvalidParameters;
  *ppInRanges = nullptr;
  if (numRanges < 1) return kNoRangeFound;
  auto* work = static_cast<RANGE*>(std::calloc(static_cast<size_t>(numRanges), sizeof(RANGE)));
  if (!work) return kNoMemory;
  *ppInRanges = work;
  // The caller already owns the array here and must release it even after a failure; entries for
  // ranges outside the message stay zero.
  return GetRangesForEncryptAtOffsets(pRanges, numRanges, work, inLen);
}

