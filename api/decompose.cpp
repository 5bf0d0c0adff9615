// Taking a protected message apart into its pieces, from the end backwards,
// without any cryptography. The pieces keep their wire form (big-endian).
// Every position the trailer gives is checked against the part of the message
// not yet taken, so nothing is read outside the message; a caller buffer that
// is too small gets the size it needs and 1030.
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "core/status.h"
#include "guard_api.h"
#include "protect/analyze.h"
#include "protect/trailer.h"

namespace guard::api {
namespace {

constexpr size_t kCertTblOffsetAt = 0;
constexpr size_t kCertTblLengthAt = 4;
constexpr size_t kBlobOffsetAt = 8;
constexpr size_t kBlobLengthAt = 12;
constexpr size_t kDestinationCountAt = 20;
constexpr size_t kRecipientRangeCountAt = 24;
constexpr size_t kRangeCountAt = 176;
constexpr size_t kVersionAt = 200;
constexpr size_t kTypeAt = 204;
constexpr int64_t kCertEntrySize = 16;
constexpr size_t kCertEntryLengthAt = 4;
constexpr int64_t kInlineKeySize = 100;

class Decomposer {
 public:
  Decomposer(const uint8_t* message, int64_t length, PLRS_MESSAGE_COMPONENTS& c)
      : msg_(message), remaining_(length), c_(c) {}

  int Run() {
    int rc = TakeTrailer();
    if (rc != kOk) return rc;
    switch (static_cast<int32_t>(Be32(kTypeAt))) {
      case kTypeSigned: return TakeSigned();
      case kTypeEnveloped:
        c_.lNumClusterSections = c_.lNumRanges = c_.lNumCertificates = c_.lCertificatesLen = 0;
        return Chain(TakeBlob(), [&] { return TakeBody(); });
      case kTypeRanges: return TakeRanged();
      case kTypeRecipients: return TakeRecipients();
      default: return kInvalidTrailer;
    }
  }

 private:
  template <typename Next>
  static int Chain(int rc, Next next) {
    return rc != kOk ? rc : next();
  }

  uint32_t Be32(size_t at) const { return LoadBe32(trailer_ + at); }
  int16_t Be16(size_t at) const { return static_cast<int16_t>(LoadBe16(trailer_ + at)); }

  // A capacity below `needed` units is replaced by it: the caller enlarges.
  static bool Fits(PLRLONG& capacity, int64_t needed) {
    if (capacity >= needed) return true;
    capacity = static_cast<PLRLONG>(needed);
    return false;
  }

  // Takes `size` bytes ending where the part not yet taken ends.
  void TakeTail(void* to, int64_t size) {
    remaining_ -= size;
    std::memcpy(to, msg_ + remaining_, static_cast<size_t>(size));
  }

  int TakeTrailer() {
    if (c_.pSecurityTrailer == nullptr) return kNullTrailerBuffer;
    if (remaining_ < static_cast<int64_t>(kTrailerSize)) return kInvalidTrailer;
    trailer_ = msg_ + remaining_ - kTrailerSize;
    if (static_cast<int32_t>(Be32(kVersionAt)) <= 4) return kInvalidTrailerVersion;
    if (!Fits(c_.lSecurityTrailerLen, kTrailerSize)) return kOutputTooShort;
    TakeTail(c_.pSecurityTrailer, kTrailerSize);
    c_.lSecurityTrailerLen = kTrailerSize;
    return kOk;
  }

  int TakeSigned() {
    c_.lNumClusterSections = c_.lNumRanges = 0;
    int rc = kOk;
    if (Be32(kCertTblOffsetAt) != 0) {
      rc = TakeCertificates();
    } else {
      c_.lNumCertificates = c_.lCertificatesLen = 0;
    }
    return Chain(rc, [&] { return Chain(TakeBlob(), [&] { return TakeBody(); }); });
  }

  int TakeRanged() {
    c_.lNumClusterSections = c_.lNumCertificates = c_.lCertificatesLen = 0;
    return Chain(TakeBlob(), [&] {
      const int16_t count = Be16(kRangeCountAt);
      if (count < 1) return static_cast<int>(kNoRangeFound);
      return Chain(TakeRanges(count), [&] { return TakeBody(); });
    });
  }

  int TakeRecipients() {
    c_.lNumCertificates = c_.lCertificatesLen = 0;
    const int32_t sections = static_cast<int32_t>(Be32(kDestinationCountAt));
    if (sections < 1) return kClusterSectionsMissing;
    return Chain(TakeSections(sections), [&] {
      const int16_t count = Be16(kRecipientRangeCountAt);
      int rc = kOk;
      if (count >= 1) {
        rc = TakeRanges(count);
      } else {
        c_.lNumRanges = 0;
      }
      return Chain(rc, [&] { return TakeBody(); });
    });
  }

  // Table at its offset, then the certificates behind it (the first entry's
  // offset counts from the table's end); both must lie in the part not yet taken.
  int TakeCertificates() {
    const int64_t length = static_cast<int32_t>(Be32(kCertTblLengthAt));
    const int64_t offset = static_cast<int32_t>(Be32(kCertTblOffsetAt));
    if (length <= 0 || offset <= 0 || offset + length > remaining_) return kInvalidTrailer;
    if (length % kCertEntrySize != 0) return kInvalidCertTable;
    if (c_.pCertTable == nullptr) return kNullCertTableBuffer;
    const int64_t entries = length / kCertEntrySize;
    if (!Fits(c_.lNumCertificates, entries)) return kOutputTooShort;
    const uint8_t* table = msg_ + offset;
    std::memcpy(c_.pCertTable, table, static_cast<size_t>(length));
    c_.lNumCertificates = static_cast<PLRLONG>(entries);
    int64_t total = 0;
    for (int64_t i = 0; i < entries; ++i) {
      total += static_cast<int32_t>(LoadBe32(table + i * kCertEntrySize + kCertEntryLengthAt));
      if (total < 0) return kInvalidCertTable;
    }
    const int64_t first = static_cast<int32_t>(LoadBe32(table));
    const int64_t start = offset + length + first;
    if (total < 1 || first < 0 || start + total > remaining_) return kInvalidCertTable;
    if (c_.pCertificates == nullptr) return kNullCertBuffer;
    if (!Fits(c_.lCertificatesLen, total)) return kOutputTooShort;
    std::memcpy(c_.pCertificates, msg_ + start, static_cast<size_t>(total));
    c_.lCertificatesLen = static_cast<PLRLONG>(total);
    remaining_ -= length + total;
    return kOk;
  }

  int TakeBlob() {
    const int64_t length = static_cast<int32_t>(Be32(kBlobLengthAt));
    if (length < 1) {
      c_.lBlobsLen = 0;
      return kOk;
    }
    const int64_t offset = static_cast<int32_t>(Be32(kBlobOffsetAt));
    if (offset < 1 || offset != remaining_ - length) return kInvalidTrailer;
    if (c_.pBlobs == nullptr) return kNullBlobsBuffer;
    if (!Fits(c_.lBlobsLen, length)) return kOutputTooShort;
    TakeTail(c_.pBlobs, length);
    c_.lBlobsLen = static_cast<PLRLONG>(length);
    return kOk;
  }

  int TakeRanges(int16_t count) {
    const int64_t size = static_cast<int64_t>(kRangeEntrySize) * count;
    if (remaining_ - size <= 0) return kInvalidTrailer;
    if (c_.pRanges == nullptr) return kNullRangeBuffer;
    if (!Fits(c_.lNumRanges, count)) return kOutputTooShort;
    TakeTail(c_.pRanges, size);
    c_.lNumRanges = count;
    return kOk;
  }

  // The sections, then the keys kept outside them (every key not of the
  // inline size), which must end where the sections begin.
  int TakeSections(int32_t count) {
    const int64_t size = static_cast<int64_t>(kSectionSize) * count;
    if (remaining_ - size < 1) return kInvalidTrailer;
    if (c_.pClusterSections == nullptr) return kNullClusterBuffer;
    if (!Fits(c_.lNumClusterSections, count)) return kOutputTooShort;
    const uint8_t* sections = msg_ + remaining_ - size;
    TakeTail(c_.pClusterSections, size);
    c_.lNumClusterSections = count;
    int64_t outside = 0;
    int64_t firstOffset = -1;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* section = sections + static_cast<size_t>(i) * kSectionSize;
      const int64_t keyLen = static_cast<int32_t>(LoadBe32(section + kUserIdFieldSize));
      if (keyLen == kInlineKeySize) continue;
      if (keyLen < 1) return kInvalidTrailer;
      if (firstOffset < 0) firstOffset = static_cast<int32_t>(LoadBe32(section + kUserIdFieldSize + 4));
      outside += keyLen;
    }
    if (outside == 0) {
      c_.lBlobsLen = 0;
      return kOk;
    }
    if (firstOffset != remaining_ - outside || firstOffset < 0) return kInvalidTrailer;
    if (c_.pBlobs == nullptr) return kNullBlobsBuffer;
    if (!Fits(c_.lBlobsLen, outside)) return kOutputTooShort;
    TakeTail(c_.pBlobs, outside);
    c_.lBlobsLen = static_cast<PLRLONG>(outside);
    return kOk;
  }

  int TakeBody() {
    if (c_.pMessage == nullptr) return kNullMessageBuffer;
    if (!Fits(c_.lMessageLen, remaining_)) return kOutputTooShort;
    std::memcpy(c_.pMessage, msg_, static_cast<size_t>(remaining_));
    c_.lMessageLen = static_cast<PLRLONG>(remaining_);
    return kOk;
  }

  const uint8_t* msg_;
  int64_t remaining_;
  PLRS_MESSAGE_COMPONENTS& c_;
  const uint8_t* trailer_ = nullptr;
};

}  // namespace
}  // namespace guard::api

extern "C" int PLR_DecomposeMessage(const void* pInMessage, PLRLONG inMessageLen,
                                    PPLRS_MESSAGE_COMPONENTS pMessageComponents) {
  using namespace guard;
  if (pInMessage == nullptr || pMessageComponents == nullptr) return kNullMessageBuffer;
  const auto* message = static_cast<const uint8_t*>(pInMessage);
  const int rc = VerifyTrailer(message, inMessageLen, nullptr);
  if (rc != kOk) return rc;
  return api::Decomposer(message, inMessageLen, *pMessageComponents).Run();
}
