// The check a CRL passes before the administrator's imports register it: its
// signer's certificate must verify its signature and itself validate to a
// trust anchor of the trusted database. So a CRL that someone else signed
// in the issuer's name (with a look-alike certificate of the issuer, stored
// untrusted) never replaces the issuer's own.
#pragma once

#include "platform/certs/certc.h"

namespace guard {

// 0 when a certificate named as the CRL's issuer verifies the CRL's
// signature and a path from it reaches a trust anchor; 1872 when none does.
int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl);

}  // namespace guard
