// The LDAP directory as the administration program uses it: the connection
// check at the start of a run, the publication of users' public keys and
// their withdrawal, and the import of users, issuer certificates and CRLs
// from the directory (actions 16 and 18).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "admin/prompts.h"
#include "core/bytes.h"
#include "keystore/database_key.h"
#include "keystore/records.h"

namespace guard::admin {

// The directory settings: 0, 1099 (no directory) or 1102.
int DirectorySettings();
// The connection check of a run: logs the directory's state, and its
// address and port when it can be reached and bound. Its status.
int CheckDirectoryConnection();

// Publishes a public key (with a certificate when `certificate` is not
// empty) under `subjectName`, signed by this system's administrator:
// 0; 1099 silently; -1 when the server cannot be reached; 68 when the
// entry exists; another LDAP result; the administrator's key retrieval's
// or signing's failure.
int WritePublicKeyToLDAP(std::string_view subjectName, std::string_view issuerName, Bytes publicKey,
                         long localCodePage, Bytes certificate, uint32_t trustFlag, uint32_t adminFlag,
                         uint32_t avaFlag);
// Removes this system's entry of `subjectName` (the subject exactly that
// id, the issuer this system's administrator): 0; 1099; -1; 32 when there
// is none, also when the entry of that name is another system's (logged);
// the login's or the administrator lookup's failure; another LDAP result.
int DeletePublicKeyFromLDAP(std::string_view subjectName);

// Publishes a user just registered (the record's state becomes 2), after
// removing the entry of its earlier keys when `withdrawFirst`. 0 also when
// there is no directory; else 1085 or 1084 with the messages of a failed
// registration.
// A user from a key bag publishes its `certificate` and `trustFlag`, its
// type and its name attribute with it.
int PublishRegisteredUser(UREC& user, bool withdrawFirst, Bytes certificate = {}, uint32_t trustFlag = 0);
// Withdraws a published user before its revocation or deletion: 0 (the
// record's state becomes 4), 0 without a directory (nothing changes), or
// the failure, with the messages asking to retry.
int WithdrawUser(UREC& user);

// Action 16: the given user, or those chosen from a list, published.
int UsersToLDAP(std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize]);
// Publishes the listed users, each replacing its earlier entry: 1050 when
// none was published, else the outcome of the last one.
int ExportToLDAP(const std::vector<IDText>& uList, const uint8_t databaseKey[kDatabaseKeySize]);

// Action 18: the refresh of the users imported from the directory (by the
// database server), then of the issuer certificates and CRLs.
int ImportFromDirectory();
// CRLs and issuer certificates of the untrusted database's certificates
// from the directory.
int RefreshAllIssuerCertsAndCRLsFromLDAP();

}  // namespace guard::admin
