// The authority whose CRL counts: a certification authority that may sign
// CRLs (basic constraints cA, and cRLSign in its key usage when it has
// one), whose key verifies the CRL's signature and from which a path reaches
// a trust anchor of the trusted database (RFC 5280, 6.3). An end entity
// named like an authority, or a look-alike of an authority stored untrusted,
// never makes a CRL count; and a CRL revokes only what that key issued.
#pragma once

#include "pki/toolkit.h"
#include "platform/certs/certc.h"

namespace guard {

// 0 with that authority's certificate in `signer`; 1872 when there is none.
int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl, pki::CertObject& signer);

}  // namespace guard
