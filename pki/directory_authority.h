// CA certificates and CRLs from the public-key directory (the entry kinds 8
// and 32), each checked against the signature of the administrator who
// published it: an entry whose signature does not hold gives nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace guard::directory {

// The CA certificate whose DER subject name has the SHA-1 `subjectDigest`,
// with the entry's trust flag, which the administrator signature covers: 0
// only when that signature verifies; 32 without such an entry; the
// reader's or the verification's failure.
int GetVerifiedIssuerCertFromLDAP(Bytes subjectDigest, std::vector<uint8_t>& certificate, int& trustFlag);
// The CRL of the issuer whose DER name has the SHA-1 `issuerDigest`: 0 only
// when the administrator signature verifies; 32 without such an entry; the
// reader's or the verification's failure.
int GetVerifiedCRLFromLDAP(Bytes issuerDigest, std::vector<uint8_t>& crl);

}  // namespace guard::directory
