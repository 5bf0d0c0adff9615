// The certificate of a certificate user, for the exports: the user's record
// gives the digest of its subject name, the mapping record of that digest
// the subject and user name, and the untrusted database the certificate.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pki/mapping.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// The step at which the lookup stopped.
enum class CertificateStep { kUser, kOwner, kMapping, kCertificate };

struct UserCertificate {
  std::vector<uint8_t> der;
  MappingRecord mapping;
};

// 0 with the certificate and the mapping record; else the status, with
// `failedAt`: kUser (the record's lookup: 1537 for no such user), kOwner
// (1140: the user's keys came with no certificate), kMapping (the mapping's
// lookup), kCertificate (1800 when none is stored, or the lookup's status).
int FindUserCertificate(CERTC_CTX ctx, std::string_view userID, UserCertificate& found, CertificateStep& failedAt);

}  // namespace guard::admin
