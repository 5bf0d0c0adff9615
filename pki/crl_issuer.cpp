#include "pki/crl_issuer.h"

#include "core/status.h"
#include "pki/databases.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"

namespace guard {

int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl) {
  CRL_FIELDS fields{};
  int rc = C_GetCRLFields(crl, &fields);
  SERVICE bound = nullptr;
  if (rc == kOk) rc = RegisterDefaultDBs(&ctx, &bound, 1);
  pki::Binding db(bound);
  pki::ListObject issuers;
  if (rc == kOk) rc = pki::NewList(issuers);
  if (rc == kOk) rc = C_SelectCertBySubject(db.get(), &fields.issuerName, issuers.get());
  if (rc != kOk) return rc;
  for (unsigned int i = 0; i < pki::CountOf(issuers.get()); ++i) {
    if (C_VerifyCRLSignature(crl, pki::EntryOf(issuers.get(), i)) == kOk) return kOk;
  }
  return certs::StatusOf(certs::Fault::kInvalidSignature);
}

}  // namespace guard
