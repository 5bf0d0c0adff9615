// PKCS #12 files brought into the system: every bag is shown and confirmed;
// a key bag's key pair becomes a user (at set-up, the administrator) of the
// user-key database, certificates and CRLs go to the certificate databases.
// Actions 19 (add users) and 20 (set up the database).
#pragma once

#include <cstdint>
#include <string_view>

#include "admin/command_line.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// Imports a file with its password: `userType` 1 makes users, 4 the
// administrator; `userPassword` is the new users' product password in
// command-line mode (asked for otherwise). The password is tried as typed,
// then in EBCDIC; when neither opens the file the result is 1958 without a
// summary. Certificates are validated as their own trust anchors and CRLs
// against a certificate of their issuer. The first failure is returned
// after the summary; for the administrator also 1044 when the operator
// declined the key pair, 1537 when the file held none.
int InsertPKCS12Contents(CERTC_CTX ctx, const char* PKCS12FileName, std::string_view password, uint8_t userType,
                         std::string_view userPassword);

// Action 19. In command-line mode the users' password (-p) is required and
// the file is read once with -h; interactively the file password is asked
// for again while it does not open the file, five times at most.
int AddUsersFromPkcs12(CERTC_CTX ctx, const CmdArgs& args);

// Action 20's import into the database being created: as action 19, with
// the administrator's password for the new administrator, in the thread's
// certificate context.
int AdministratorFromPkcs12(const CmdArgs& args);

}  // namespace guard::admin
