#include "admin/crl_revocation.h"

#include "admin/users.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "core/wiped.h"
#include "pki/crl_entries.h"
#include "pki/databases.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"
#include "platform/crypto/digest.h"

namespace guard::admin {
namespace {

// The user a listed certificate maps to, revoked when the certificate holds
// her key.
int RevokeOwner(CERT_OBJ cert, const uint8_t databaseKey[kDatabaseKeySize]) {
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(cert, &fields);
  uint8_t digest[crypto::kSha1Size] = {};
  if (rc == kOk) rc = crypto::Digest(crypto::EvpDigest::kSha1, pki::BytesOf(fields.subjectName), digest);
  MappingRecord mapping;
  if (rc == kOk) rc = RetrieveMappingRecord({}, digest, mapping);
  // A certificate of nobody's: no mapping record names its subject.
  if (rc == kMappingRecordNotFound) return kOk;
  bool revoked = false;
  if (rc == kOk) rc = RevokeCertificateUser(mapping.name, pki::BytesOf(fields.publicKey), databaseKey, revoked);
  if (revoked) LogFormat("\nUser ID <%s> revoked: its certificate is listed in the CRL", mapping.name.c_str());
  return rc;
}

}  // namespace

int RevokeUsersListedIn(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer) {
  if (CrlCheckingOff()) return kOk;
  pki::ListObject listed;
  int rc = pki::NewList(listed);
  if (rc == kOk) rc = StoredCertificatesListed(ctx, crl, signer, listed.get());
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (rc == kOk) rc = GetRandomKeyIV(*databaseKey);
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(listed.get()); ++i) {
    rc = RevokeOwner(pki::EntryOf(listed.get(), i), *databaseKey);
  }
  if (rc != kOk) LogFormat("\nRevocation of the users the CRL lists failed. Error code = %ld", static_cast<long>(rc));
  return rc;
}

}  // namespace guard::admin
