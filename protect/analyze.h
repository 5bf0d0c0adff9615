// The receiving side of every protected message: find and check the trailer,
// refuse a trailer of the other origin, turn a multi-recipient message into
// the receiver's form, strip the trailer and hand the rest to verification,
// envelope opening, range decryption or a plain copy.
#pragma once

#include <cstdint>

#include "platform/certs/certc.h"
#include "protect/keyreuse.h"
#include "protect/range_record.h"
#include "protect/trailer.h"

extern "C" {

// 0 when the buffer ends with a plausible trailer (anchor "APPL" or "NODE",
// type 256 to 260, version 2 or later). `trailerOffset`, when given, receives
// bufLen - 208: where a full trailer would begin, which for an old short
// trailer lies before the buffer (callers read only its last `length` bytes).
int VerifyTrailer(const unsigned char* buffer, long bufLen, long* trailerOffset);

// Copies, converts and checks the outermost trailer of a message of inLen
// bytes into `pTr`. Every position the trailer gives (its length, block,
// certificate table, range table and recipient sections) is checked against
// the message: 1031 when one lies outside it, 1142 for the certificate table.
int GetTrailer(int32_t appID, const unsigned char* inMsg, long inLen, TRAILER* pTr);

// Checks and strips the outermost trailer of a received message for the
// receiver `user_id` and writes the clear payload to `outMsg` (capacity in
// `*pOutLen`, length out). `appID` is the caller's origin tag; a trailer of
// the other origin is refused (1033, 1034) unless it is a no-action one.
// Text from an application on another platform arrives in the local
// character set and line ends. On failure the output must not be used.
int AnalyzeMsg(int32_t appID, const char* user_id, const char* passw, const unsigned char* inMsg, long inLen,
               unsigned char* outMsg, long* pOutLen, KEYREUSE* pKeyReuse, long* srv_reason,
               const RANGE* pInRangesForDecryptAtOffset, short numRangesForDecryptAtOffset,
               RANGE* pOutRangesFromDecryptAtOffset, CERTC_CTX ctx);

// Replaces CR LF pairs by LF in place and drops one final Ctrl-Z from the
// length; returns the new length.
long stripcr(unsigned char* buffer, long length);

}  // extern "C"
