// Foreign users from the public-key directory: the import of one user the
// first time a key is asked for an id the database does not know, and the
// refresh, inside the database server, of every foreign user that came from
// the directory (a changed key is taken over, a withdrawn user revoked).
//
// What the directory says is used only as far as an administrator's
// signature vouches for it. The administrator an entry names must be known
// here: this system's administrator, or another system's administrator
// whose key this system's administrator imported (keystore/foreign_admins.h).
// Nothing read from the directory adds an administrator or changes one's
// key, and a user's key changes only by an entry of the administrator who
// vouched for the user when it was imported. Import and refresh write
// foreign users alone: a local user or this system's administrator is never
// touched.
#pragma once

#include <string_view>

#include "keystore/protocol.h"
#include "keystore/records.h"
#include "pki/directory_entry.h"
#include "platform/certs/certc.h"

namespace guard {

// The record of the administrator `issuer` when it is one known here (this
// system's, or another system's whose key this system's administrator
// imported): 0; 1026 when it is no such administrator; 1537 when it is not
// in the database; 1049 when it is revoked.
int KnownAdministrator(std::string_view issuer, CLN_HND handle, UREC& admin);
// Checks the administrator signature of `entry` with the key of the
// administrator its IssuerName names: 0; 1026 or 1027 when that key did not
// make it, also when the issuer is no known administrator; 1537 when the
// issuer is not in the database; 1049 when it is revoked.
int VerifyEntryIssuer(const directory::DirectoryEntry& entry, CLN_HND handle);

// Imports `userId` from the directory: the entry is checked, its
// certificate (if any)
// validated and registered; with `user` the new foreign user is stored and
// handed back, vouched for by the administrator who signed the entry; with
// `certObject` the certificate is copied into it. 0; 1120 without a data
// area on the calling thread; 1043 for an id over 47 characters; 1131; 1167
// for a modulus outside 768 to 2048 bits, also for a public key too long
// for the record; 1541 when the id is in the database already; the
// reader's, verification's or toolkit's failure. `trustFlag` is not used:
// the entry's own, when signed, is.
int ImportUserFromLDAP(std::string_view userId, UREC* user, CLN_HND handle, CERT_OBJ certObject, int trustFlag);

// How long a key look-up that finds the directory silent (unreachable, or
// no answer within its time limit) keeps the process from asking it again
// for users the database does not know: they fail at once meanwhile.
inline constexpr int kUnansweredMemorySeconds = 30;

// The refresh of every foreign user imported from the directory. Each user
// is checked alone: her own entry (exactly her id, signed by the
// administrator who vouched for her) is taken, a changed key with it; her
// entry gone, or anything else at her name, revokes her; an answer that
// cannot be taken (refused by its bounds, a referral, a damaged entry or
// one of her administrator that does not verify) leaves her as she is. The
// log ends with the users checked, refused and revoked. 0 when every user
// was checked; 1171 when any was refused; 1099 at once without a
// directory; else the failure that stopped the scan, which ends at the
// first answer that shows the directory unreachable, too slow, without the
// users' container or without TLS when TLS is asked for, or when the
// thread's stop flag is set (directory::StopScope; 1280 + ECANCELED)
// (logged; the users not reached yet are left as they are).
int RefreshForeignKeysFromLDAP();

}  // namespace guard
