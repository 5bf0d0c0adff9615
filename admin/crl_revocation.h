// What a registered CRL does to users: a certificate user whose certificate
// it lists is revoked, as the revoke action revokes other users, so that
// her key is refused from then on (a user of a certificate authority cannot
// be revoked any other way).
#pragma once

#include "platform/certs/certc.h"

namespace guard::admin {

// Revokes the users whose certificate, stored in the certificate databases
// and holding the user's key, the CRL (signed by `signer`) revokes; a line
// for each. Nothing with PELORINE_CRL_CHECKING NO, under which CRLs revoke
// nothing.
int RevokeUsersListedIn(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer);

}  // namespace guard::admin
