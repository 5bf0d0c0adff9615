// The message-protection operations as the exits call them: every trailer
// they make or accept carries the origin tag "NODE".
#pragma once

#include "platform/certs/certc.h"
#include "protect/cert_options.h"
#include "protect/keyreuse.h"

namespace guard::exits {

// `signingAlgorithm` 0 signs with the configured algorithm, 3 with HMAC.
int Z4SignMessage(const char* userId, const unsigned char* msg, long length, unsigned char* out, long* outLen,
                  CERT_OPTIONS certOptions, CERTC_CTX ctx, int signingAlgorithm);
// `keyReuse` NULL takes the channel's message-key record; `reason` is 1 when
// a new message key was made.
int Z4EnvelopeMsg(const char* recipient, const unsigned char* msg, long length, unsigned char* out, long* outLen,
                  KEYREUSE* keyReuse, long* reason);
// Checks and strips the outermost trailer.
int Z4AnalyzeMsg(const unsigned char* msg, long length, unsigned char* out, long* outLen, KEYREUSE* keyReuse,
                 long* reason, CERTC_CTX ctx);
const char* Z4ErrorMsg(int status);

}  // namespace guard::exits
