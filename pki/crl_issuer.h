// The check a CRL passes before the administrator's imports register it: a
// certificate of its issuer, from the certificate databases, must verify
// its signature. So a CRL that someone else signed in the issuer's name
// never replaces the issuer's own.
#pragma once

#include "platform/certs/certc.h"

namespace guard {

// 0 when a certificate of either database whose subject is the CRL's issuer
// verifies the CRL's signature; 1838 when certificates of the issuer are
// stored but none does; 1800 when none is stored.
int CheckCrlIssuer(CERTC_CTX ctx, CRL_OBJ crl);

}  // namespace guard
