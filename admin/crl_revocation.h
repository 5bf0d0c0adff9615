// What a registered CRL does to users: none is changed. A user's key is
// refused while a registered CRL revokes a certificate of it (the revocation
// checker of message protection sees to that), and used again once a later
// CRL of the same authority no longer lists it; only the administrator's
// revoke or delete action destroys keys. The import says whom a CRL revokes.
#pragma once

#include "platform/certs/certc.h"

namespace guard::admin {

// A line for each user whose certificate, stored in the certificate
// databases and holding the user's key, the CRL (signed by `signer`)
// revokes; nothing with PELORINE_CRL_CHECKING NO, under which CRLs revoke
// nothing.
int ReportUsersListedIn(CERTC_CTX ctx, CRL_OBJ crl, CERT_OBJ signer);

}  // namespace guard::admin
