// Range encryption: chosen byte ranges of a message encrypted in place under
// one message key, wrapped for one recipient (trailer type 259) or for every
// user a prefix pattern names (type 260).
#pragma once

#include <cstdint>

#include "protect/range_record.h"
#include "protect/trailer.h"

extern "C" {

// `pInRanges` are `nRanges` clear ranges in ascending order;
// `pOutRangesFromEncryptAtOffsets`, when given, receives where each
// ciphertext piece lies in the output. With an RC4 type configured, a
// message of more than one range is encrypted with type 2 instead, so that
// no key stream serves two ranges.
int EncryptWithRanges(int32_t appID, const char* user_id, const unsigned char* inData, long inDLen,
                      unsigned char* outData, long* pOutDLen, long nRanges, const RANGE* pInRanges,
                      RANGE* pOutRangesFromEncryptAtOffsets, unsigned char encoding);

// Restores the clear message of a type-259 message (without its trailer).
// Given all three range arguments with a count above 0, the caller's ranges
// (the ciphertext pieces as they lie in the message) replace the message's
// range table and the third array receives where each clear range lies.
int DecryptRanges(const TRAILER* pTr, const char* passw, const unsigned char* inData, long inDLen,
                  unsigned char* outData, long* pOutDLen, const RANGE* pInRangesForDecryptAtOffsets,
                  short numRangesForDecryptAtOffsets, RANGE* pOutRangesFromDecryptAtOffsets);

}  // extern "C"
