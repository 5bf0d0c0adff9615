// What the registered CRLs say about certificates: whether one of them
// lists a given certificate, and which stored certificates a CRL lists. A
// certificate is listed by its issuer's name and its serial number.
#pragma once

#include "platform/certs/certc.h"

namespace guard {

// 0 with `listed` telling whether a CRL of the certificate databases, of
// the certificate's issuer, lists the certificate's serial number.
int ListedInStoredCrl(CERTC_CTX ctx, CERT_OBJ cert, bool& listed);

// Appends to `listed` the certificates of the databases, of the CRL's
// issuer, whose serial numbers the CRL lists.
int StoredCertificatesListed(CERTC_CTX ctx, CRL_OBJ crl, LIST_OBJ listed);

}  // namespace guard
