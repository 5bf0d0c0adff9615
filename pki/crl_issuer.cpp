#include "pki/crl_issuer.h"

#include "pki/chain.h"

namespace guard {

int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl) {
  // A path from a CRL starts at the issuer certificates whose key verifies it.
  return ValidatePath(ctx, crl, nullptr, kTrustAnyTrusted, kVerifyAll, nullptr, nullptr, nullptr);
}

}  // namespace guard
