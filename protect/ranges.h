// Byte ranges of a message: finding them between delimiters, checking ranges
// an application gives, and rebuilding a message with each range replaced by
// its transformed piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "protect/range_record.h"

namespace guard {

// Work buffer size of a clear range of n bytes: room for any cipher's padding.
constexpr size_t WorkBufferSize(size_t n) { return n + 16 - n % 16; }

// A clear range whose padded ciphertext still fits a 16-bit length, and the
// longest piece of ciphertext such a range becomes.
inline constexpr int32_t kMaxRangeLength = 32751;
inline constexpr int32_t kMaxPieceLength = static_cast<int32_t>(WorkBufferSize(kMaxRangeLength));

// Delimiter matcher, fed one byte at a time.
struct STATE_M {
  const char* delim;
  int32_t dlen;
  int32_t state;
};
inline constexpr int kMatch = 20;
inline constexpr int kNoMatch = 21;

void InitAutomaton(STATE_M& m, const char* delim);
// A byte equal to the delimiter byte at `state` advances it; any other byte
// resets it to 0 without being tried as a first byte again. Reaching the end
// of the delimiter resets it and reports kMatch.
int GetState(STATE_M& m, uint8_t byte);

}  // namespace guard

extern "C" {

// Number of ranges that start with leftD and end with rightD (both
// delimiters included); 0 when either delimiter is NULL or empty.
long CountRanges(const unsigned char* inMsg, long inLen, const char* leftD, const char* rightD);
// Allocates and fills the delimited ranges: 1035 when there is none, 1025
// when the array cannot be allocated, 1082 for a range longer than 32751
// bytes or more ranges than a trailer can count. Release the array with
// FreeInRanges.
int GetInRanges(RANGE** ppInRanges, long* pnRanges, const unsigned char* inMsg, long inLen, const char* leftD,
                const char* rightD);
void FreeInRanges(RANGE* pInRanges);

// Checks the caller's ranges against a message of inLen bytes: each must lie
// inside it (1037), not overlap an earlier one (1134), and come after every
// earlier one (1135); longer than 32751 bytes gives 1082. Every range is
// checked and the last failure is returned; a range outside the message is
// not copied into pWorkRanges.
int GetRangesForEncryptAtOffsets(const RANGE* pRanges, short numRanges, RANGE* pWorkRanges, long inLen);
// The same into a new array (1082 without an output pointer, 1035 for no
// ranges, 1025 when it cannot be allocated); the array is returned also when
// a check fails.
int GetInRangesForEncryptAtOffsets(RANGE** ppInRanges, const RANGE* pRanges, short numRanges, long inLen);

}  // extern "C"

namespace guard {

// Writes the ranges CountRanges counts into `out` (as many as fit) and
// returns how many there are.
long GetRanges(std::span<RANGE> out, const unsigned char* inMsg, long inLen, const char* leftD, const char* rightD);

// GetRangesForEncryptAtOffsets with a length limit of the caller's: the clear
// ranges of a message to encrypt take kMaxRangeLength, the ciphertext pieces
// of one to decrypt kMaxPieceLength.
int CheckGivenRanges(const RANGE* pRanges, short numRanges, RANGE* pWorkRanges, long inLen, int32_t maxLength);

// Ranges read from a received message must be in ascending order, must not
// overlap and must lie inside the first `limit` bytes.
bool RangesFitMessage(std::span<const RANGE> ranges, size_t limit);

// Reads `count` big-endian range entries.
bool ReadRangeTable(Bytes table, size_t count, std::vector<RANGE>& ranges);

// Writes range `i`, whose bytes are `range`, as its piece at the start of
// `room`, setting `written`; 1030 when `room` is too short.
using PieceWriter = std::function<int(size_t i, Bytes range, MutableBytes room, size_t& written)>;

// Writes `in` to `out` with every range replaced by the piece `write` makes
// of it in place, recording in pBufferRanges (when given) where each piece
// landed. The ranges must be in ascending order inside `in`. 1030 when the
// output is too short, or `write`'s failure; `outLen` is then unchanged.
int BuildBufferWith(Bytes in, std::span<uint8_t> out, size_t& outLen, std::span<const RANGE> inRanges,
                    const PieceWriter& write, RANGE* pBufferRanges);

}  // namespace guard
