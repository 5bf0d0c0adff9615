// Action 23: certificate users handed to other systems in a signed PKCS #7
// certificate file: their certificates in a transfer block, signed by the
// administrator with the key of its own certificate, held in memory only.
#pragma once

#include <string_view>
#include <vector>

#include "admin/prompts.h"
#include "core/bytes.h"
#include "keystore/database_key.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// The given user, or the users chosen from the list of certificate users;
// none chosen ends with 0 and a line.
int UserCertificatesToFile(CERTC_CTX ctx, std::string_view userID, const char* pkcs7FileName,
                           const uint8_t databaseKey[kDatabaseKeySize]);

// Writes the signed file of the listed users: a user that is missing, has
// no certificate or whose certificate is not stored is left out with a line
// (its table slot stays zero) and the closing lines report errors; any
// other failure writes no file and is returned.
int ExportCertificatesToFile(CERTC_CTX ctx, const char* pkcs7FileName, const std::vector<IDText>& userCertList);

// Signs `content` as PKCS #7 data with the administrator's key and writes
// the signed file: with the administrator's certificate, validated as its
// own trust anchor, the CRLs that validation consulted (none when CRL
// checking is off), and the certificates of its issuers up to a trust
// anchor of this system (or as far as the databases know them). 1145 when the administrator has no certificate, 1800
// when it is not stored, 1872 when it does not validate (no line).
int WriteSignedPKCS7MessageToFile(CERTC_CTX ctx, Bytes content, const char* pkcs7FileName);

}  // namespace guard::admin
