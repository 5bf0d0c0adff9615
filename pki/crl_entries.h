// What the registered CRLs say about certificates: whether one of them
// revokes a given certificate, and which stored certificates a CRL revokes.
// A CRL revokes a certificate that it lists by serial number under the
// certificate's issuer name and that the key which signed the CRL issued:
// a certificate of another issuer that shares the name and the serial
// number is another certificate.
#pragma once

#include "platform/certs/certc.h"

namespace guard {

// 0 with `listed` telling whether a registered CRL revokes the certificate.
int ListedInStoredCrl(CERTC_CTX ctx, CERT_OBJ cert, bool& listed);

// Appends to `listed` the certificates of the databases that the CRL, signed
// by `signer`, revokes.
int StoredCertificatesListed(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer, LIST_OBJ listed);

}  // namespace guard
