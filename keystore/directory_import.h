// Foreign users from the public-key directory: the import of one user the
// first time a key is asked for an id the database does not know, and the
// refresh, inside the database server, of every foreign user that came from
// the directory (a changed key is taken over, a withdrawn user revoked).
//
// What the directory says is used only as far as an administrator's
// signature vouches for it. The administrator an entry names must be known
// here: this system's administrator, or another system's administrator
// (keystore/foreign_admins.h), which an entry becomes known as only when
// its own entry is marked as an administrator's (admin flag 4) and signed
// by an administrator known already. Import and refresh write foreign users
// alone: a local user or this system's administrator is never touched.
#pragma once

#include <string_view>

#include "keystore/protocol.h"
#include "keystore/records.h"
#include "pki/directory_entry.h"
#include "platform/certs/certc.h"

namespace guard {

// Admin flag of an administrator's entry.
inline constexpr uint32_t kAdministratorEntry = 4;
// How deep imports may nest (an import that validates a certificate may
// complete its chain from the directory, which may import an administrator).
inline constexpr int kMaxImportDepth = 3;

// Checks the administrator signature of `entry` with the key of the
// administrator its IssuerName names: 0; 1026 or 1027 when that key did not
// make it, also when the issuer is no known administrator; 1537 when the
// issuer is not in the database; 1049 when it is revoked.
int VerifyEntryIssuer(const directory::DirectoryEntry& entry, CLN_HND handle);

// Imports `userId` from the directory: the entry is checked, its
// administrator imported first when needed, its certificate (if any)
// validated and registered; with `user` the new foreign user is stored and
// handed back; with `certObject` the certificate is copied into it. 0;
// 1120 without a data area on the calling thread; 1131; 1167 for a modulus
// outside 768 to 2048 bits; 1541 when the id is in the database already;
// the reader's, verification's or toolkit's failure. `trustFlag` is not
// used: the entry's own, when signed, is.
int ImportUserFromLDAP(std::string_view userId, UREC* user, CLN_HND handle, CERT_OBJ certObject, int trustFlag);

// The refresh of every foreign user imported from the directory: 0 when
// the scan completed (single users' failures are logged), 0 at once without
// a directory, else the failure that stopped the scan.
int RefreshForeignKeysFromLDAP();

}  // namespace guard
