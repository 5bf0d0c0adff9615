// Envelope encryption: a message body encrypted under a message key, the key
// wrapped for one recipient (trailer type 257) or for every user a prefix
// pattern names (recipient sections and trailer type 260).
#pragma once

#include <cstdint>

#include "protect/keyreuse.h"
#include "protect/trailer.h"

extern "C" {

// `user_id` is one recipient or a pattern ending in '*'. `pKeyReuse` NULL
// takes the data area's message-key record. `reason`, when given, is 1 when a
// new message key was made and 0 when the cached one served.
int EnvelopeMsg(int32_t appID, const char* user_id, const unsigned char* inData, long inDLen, unsigned char* outData,
                long* pOutDLen, unsigned char encoding, KEYREUSE* pKeyReuse, long* reason);

// Opens a type-257 message (without its trailer) for the trailer's recipient.
int OpenMsgEnvelope(const TRAILER* pTr, const char* passw, const unsigned char* inData, long inDLen,
                    unsigned char* outData, long* pOutDLen, KEYREUSE* pKeyReuse, long* reason);

}  // extern "C"
