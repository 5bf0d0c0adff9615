// Building a protected message from its pieces, without any cryptography.
// The pieces keep the form they have in a message: numbers big-endian.
#include <cstdint>

#include "core/bytes.h"
#include "core/status.h"
#include "guard_api.h"

namespace {

using guard::ByteWriter;

constexpr int64_t kTrailerSize = 208;
constexpr size_t kTypeOffset = 204;
constexpr int64_t kSectionSize = 156;
constexpr int64_t kRangeEntrySize = 8;
constexpr int64_t kCertEntrySize = 16;

// One piece: where it is and how many bytes it has.
struct Piece {
  const void* data;
  int64_t size;
};

// A piece with a count must have a buffer, and no count is negative.
bool Usable(const void* data, int64_t size) { return size == 0 || (size > 0 && data != nullptr); }

}  // namespace

extern "C" int PLR_ComposeMessage(const PLRS_MESSAGE_COMPONENTS* pMessageComponents,
                                  void* pOutMessage, PLRLONG* outMessageLen) {
  using namespace guard;
  if (pMessageComponents == nullptr || pOutMessage == nullptr || outMessageLen == nullptr) {
    return kNullMessageBuffer;
  }
  const PLRS_MESSAGE_COMPONENTS& c = *pMessageComponents;
  if (c.pSecurityTrailer == nullptr || c.lSecurityTrailerLen != kTrailerSize ||
      c.pMessage == nullptr || c.lMessageLen < 1) {
    return kInvalidTrailer;
  }

  // Which pieces a message of the trailer's type holds.
  bool sections = true, ranges = true, certificates = true;
  switch (LoadBe32(c.pSecurityTrailer + kTypeOffset)) {
    case 256: sections = ranges = false; break;
    case 257: sections = ranges = certificates = false; break;
    case 259: sections = certificates = false; break;
    case 260: certificates = false; break;
    default: return kInvalidTrailer;
  }
  const int64_t numCerts = certificates ? c.lNumCertificates : 0;
  const Piece pieces[] = {
      {c.pMessage, c.lMessageLen},
      {c.pRanges, ranges ? kRangeEntrySize * c.lNumRanges : 0},
      {c.pBlobs, c.lBlobsLen},
      {c.pCertTable, kCertEntrySize * numCerts},
      {c.pCertificates, numCerts != 0 ? c.lCertificatesLen : 0},
      {c.pClusterSections, sections ? kSectionSize * c.lNumClusterSections : 0},
      {c.pSecurityTrailer, kTrailerSize},
  };
  int64_t needed = 0;
  for (const Piece& piece : pieces) {
    if (!Usable(piece.data, piece.size)) return kInvalidTrailer;
    needed += piece.size;
  }
  if (needed > INT32_MAX) return kInvalidTrailer;
  if (*outMessageLen < needed) {
    *outMessageLen = static_cast<PLRLONG>(needed);
    return kOutputTooShort;
  }

  ByteWriter out(pOutMessage, static_cast<size_t>(*outMessageLen));
  for (const Piece& piece : pieces) {
    if (!out.WriteBytes(piece.data, static_cast<size_t>(piece.size))) return kOutputTooShort;
  }
  *outMessageLen = static_cast<PLRLONG>(out.written());
  return kOk;
}
