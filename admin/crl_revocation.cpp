#include "admin/crl_revocation.h"

#include <algorithm>

#include "admin/record_io.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wiped.h"
#include "keystore/key_lookup.h"
#include "pki/crl_entries.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"
#include "platform/crypto/digest.h"

namespace guard::admin {
namespace {

// The user a listed certificate maps to, named when the certificate holds
// her key.
int ReportOwner(CERT_OBJ cert, CLN_HND handle) {
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(cert, &fields);
  uint8_t digest[crypto::kSha1Size] = {};
  if (rc == kOk) rc = crypto::Digest(crypto::EvpDigest::kSha1, pki::BytesOf(fields.subjectName), digest);
  MappingRecord mapping;
  if (rc == kOk) rc = RetrieveMappingRecord({}, digest, mapping);
  // A certificate of nobody's: no mapping record names its subject.
  if (rc == kMappingRecordNotFound) return kOk;
  Wiped<UREC> user;
  if (rc == kOk) rc = RetrieveUserID(mapping.name, *user, handle);
  if (rc == kUserNotFound || rc == kUserRevoked) return kOk;
  if (rc != kOk) return rc;
  const Bytes key(user->publ_key, static_cast<size_t>(std::clamp<int>(user->publ_klen, 0, sizeof user->publ_key)));
  if (!std::ranges::equal(key, pki::BytesOf(fields.publicKey))) return kOk;
  if (user->uType == kAdministrator) {
    LogFormat("\nWarning: the CRL lists the certificate of Administrator <%s> - the administrator is not revoked",
              user->user_id);
  } else {
    LogFormat("\nUser ID <%s> revoked: its certificate is listed in the CRL (its keys are refused while a registered "
              "CRL lists it)",
              user->user_id);
  }
  return kOk;
}

}  // namespace

int ReportUsersListedIn(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer) {
  if (CrlCheckingOff()) return kOk;
  pki::ListObject listed;
  int rc = pki::NewList(listed);
  if (rc == kOk) rc = StoredCertificatesListed(ctx, crl, signer, listed.get());
  DbHandle handle;
  if (rc == kOk) rc = handle.Open();
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(listed.get()); ++i) {
    rc = ReportOwner(pki::EntryOf(listed.get(), i), handle.get());
  }
  if (rc != kOk) LogFormat("\nThe users the CRL revokes could not be told. Error code = %ld", static_cast<long>(rc));
  return rc;
}

}  // namespace guard::admin
