#include "pki/crl_entries.h"

#include <algorithm>
#include <climits>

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
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(cert, &fields);
  pki::Binding db;
  if (rc == kOk) rc = BindUntrusted(ctx, db);
  pki::ListObject crls;
  if (rc == kOk) rc = pki::NewList(crls);
  if (rc == kOk) rc = C_SelectCRLByIssuerTime(db.get(), &fields.issuerName, LLONG_MAX, crls.get());
  if (rc == kNotFound) return kOk;
  // Stops at the first CRL that lists it: `kFound` is no status of ours.
  constexpr int kFound = -1;
  const Bytes serial = pki::BytesOf(fields.serialNumber);
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(crls.get()); ++i) {
    rc = ForEachSerial(pki::EntryOf(crls.get(), i),
                       [&](Bytes entry) { return std::ranges::equal(entry, serial) ? kFound : kOk; });
  }
  listed = rc == kFound;
  return listed ? kOk : rc;
}

int StoredCertificatesListed(CERTC_CTX ctx, CRL_OBJ crl, LIST_OBJ listed) {
  CRL_FIELDS fields{};
  int rc = C_GetCRLFields(crl, &fields);
  pki::Binding db;
  if (rc == kOk) rc = BindUntrusted(ctx, db);
  if (rc != kOk) return rc;
  return ForEachSerial(crl, [&](Bytes serial) {
    const ITEM serialItem = pki::ItemOf(serial);
    const int selected = C_SelectCertByIssuerSerial(db.get(), &fields.issuerName, &serialItem, listed);
    return selected == kNotFound ? kOk : selected;
  });
}

}  // namespace guard
