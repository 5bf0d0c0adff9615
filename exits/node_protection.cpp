/*
 * Narrows the general signing, enveloping and analysing calls to what the exits need, fixing the
 * origin tag and passing no password. Signing and enveloping first ask for the local character
 * set's id and return that status if it fails, before the message is touched; analysing needs no
 * such id.
 */
#include "exits/node_protection.h"

#include "core/codepage.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/sign.h"
#include "protect/trailer.h"

namespace guard::exits {

// The certificate options come by value, so SignMessage works on a copy and the caller's record
// stays unchanged. Only the low byte of the algorithm number is passed on.
int Z4SignMessage(const char* userId, const unsigned char* msg, long length, unsigned char* out, long* outLen,
                  CERT_OPTIONS certOptions, CERTC_CTX ctx, int signingAlgorithm) {
  unsigned char encoding = 0;
  if (int rc = SetLocalCharSetID(&encoding); rc != kOk) return rc;
  // The exits hold no passwords: inside them private keys come without one.
  return SignMessage(kAnchorNode, userId, nullptr, msg, length, out, outLen, encoding, &certOptions, ctx,
                     static_cast<unsigned char>(signingAlgorithm & 0xFF));
}

int Z4EnvelopeMsg(const char* recipient, const unsigned char* msg, long length, unsigned char* out, long* outLen,
                  KEYREUSE* keyReuse, long* reason) {
  unsigned char encoding = 0;
  if (int rc = SetLocalCharSetID(&encoding); rc != kOk) return rc;
  return EnvelopeMsg(kAnchorNode, recipient, msg, length, out, outLen, encoding, keyReuse, reason);
}

int Z4AnalyzeMsg(const unsigned char* msg, long length, unsigned char* out, long* outLen, KEYREUSE* keyReuse,
                 long* reason, CERTC_CTX ctx) {
  return AnalyzeMsg(kAnchorNode, nullptr, nullptr, msg, length, out, outLen, keyReuse, reason, nullptr, 0, nullptr,
                    ctx);
}

const char* Z4ErrorMsg(int status) { return ErrorMsg(status); }

}  // namespace guard::exits
