#include "pki/crl_issuer.h"

#include "core/status.h"
#include "pki/chain.h"

namespace guard {

int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl, pki::CertObject& signer) {
  // A path from a CRL starts at the authority whose key verifies it.
  pki::ListObject path;
  int rc = pki::NewList(path);
  if (rc == kOk) rc = ValidatePath(ctx, crl, nullptr, kTrustAnyTrusted, kVerifyAll, path.get(), nullptr, nullptr);
  if (rc == kOk) rc = pki::NewCertObject(ctx, signer);
  if (rc == kOk) rc = CopyCertObject(pki::EntryOf(path.get(), 0), signer.get());
  return rc;
}

}  // namespace guard
