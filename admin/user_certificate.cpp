#include "admin/user_certificate.h"

#include <string>

#include "admin/record_io.h"
#include "core/status.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/databases.h"

namespace guard::admin {
namespace {

constexpr uint8_t kFromCertificate = 1;

}  // namespace

int FindUserCertificate(CERTC_CTX ctx, std::string_view userID, UserCertificate& found, CertificateStep& failedAt) {
  DbHandle handle;
  Wiped<UREC> user;
  failedAt = CertificateStep::kUser;
  int rc = handle.Open();
  if (rc == kOk) rc = RetrieveUserID(userID, *user, handle.get());
  if (rc != kOk) return rc;
  handle.Close();
  failedAt = CertificateStep::kOwner;
  if (user->pkiStatus != kFromCertificate) return kCertificateNotFound;
  failedAt = CertificateStep::kMapping;
  if (rc = RetrieveMappingRecord({}, user->distinguishedNameHash, found.mapping); rc != kOk) return rc;
  failedAt = CertificateStep::kCertificate;
  return StoredCertificate(ctx, std::string(UserIdOf(*user)).c_str(), found.mapping.subject, found.der);
}

}  // namespace guard::admin
