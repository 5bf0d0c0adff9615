/*
 * Answers revocation questions from the untrusted database, which each call binds for itself
 * through RegisterDefaultDBs. One direction asks the database for the CRLs that revoke a
 * certificate; the other walks a CRL's serial numbers and looks up the stored certificates behind
 * each.
 */
#include "pki/crl_entries.h"

#include "core/status.h"
#include "pki/databases.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"

namespace guard {
namespace {

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);

// Calls `use` with each serial number the CRL lists until it answers
// something other than 0, which is returned.
template <typename Use>
int ForEachSerial(CRL_OBJ crl, Use use) {
  unsigned int count = 0;
  int rc = C_GetCRLEntryCount(crl, &count);
  for (unsigned int i = 0; rc == kOk && i < count; ++i) {
    unsigned char* der = nullptr;
    unsigned int len = 0;
    rc = C_GetCRLEntrySerial(crl, i, &der, &len);
    // Takes over the buffer before the result is looked at, so it is held on every way out of this
    // round and outlives the call of `use`.
    pki::ToolkitBuffer serial(der);
    if (rc == kOk) rc = use(Bytes(der, len));
  }
  return rc;
}

// The untrusted database, which holds every certificate and CRL.
int BindUntrusted(CERTC_CTX ctx, pki::Binding& db) {
  SERVICE bound = nullptr;
  const int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  db.reset(bound);
  return rc;
}

}  // namespace

int ListedInStoredCrl(CERTC_CTX ctx, CERT_OBJ cert, bool& listed) {
  listed = false;
  pki::Binding db;
  int rc = BindUntrusted(ctx, db);
  pki::ListObject crls;
  if (rc == kOk) rc = pki::NewList(crls);
  if (rc == kOk) rc = C_SelectCRLsRevoking(db.get(), cert, crls.get());
  listed = rc == kOk;
  // Finding no CRL is an answer, not a failure: `listed` stays false and the caller gets 0.
  return rc == kNotFound ? kOk : rc;
}

int StoredCertificatesListed(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer, LIST_OBJ listed) {
  CRL_FIELDS fields{};
  int rc = C_GetCRLFields(crl, &fields);
  pki::Binding db;
  if (rc == kOk) rc = BindUntrusted(ctx, db);
  if (rc != kOk) return rc;
  return ForEachSerial(crl, [&](Bytes serial) {
    const ITEM serialItem = pki::ItemOf(serial);
    pki::ListObject named;
    int selected = pki::NewList(named);
    if (selected == kOk) selected = C_SelectCertByIssuerSerial(db.get(), &fields.issuerName, &serialItem, named.get());
    for (unsigned int i = 0; selected == kOk && i < pki::CountOf(named.get()); ++i) {
      CERT_OBJ cert = pki::EntryOf(named.get(), i);
      // A certificate that the signer's key does not verify is passed over without an error, and
      // the loop goes on.
      if (C_VerifyCertSignature(cert, signer) == kOk) selected = C_AddCertToList(listed, cert);
    }
    // ForEachSerial stops at the first nonzero answer, so a serial number with no stored
    // certificate has to count as 0.
    return selected == kNotFound ? kOk : selected;
  });
}

}  // namespace guard
