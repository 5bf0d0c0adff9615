// The administrator's view of the certificate databases: the subject name of
// every stored certificate, logged as text.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// Logs the subject of every certificate of the trusted database
// (`showTrusted` not 0) or of the untrusted one; an empty database is
// logged as such and answers 0.
int ShowCerts(CERTC_CTX* ctx, int showTrusted);
// Logs the subject of every certificate of the databases bound to `db`;
// 1800 when they hold none.
int DumpDatabaseContents(CERTC_CTX ctx, SERVICE db);
// Logs a name as text, under the heading `prompt` when it is not NULL.
int PrintDistinguishedName(const char* prompt, NAME_OBJ nameObject);
// Copies a name's text into a buffer of at least twice its length plus one
// (cleared first); 1030 with that size in *pBufSize when it is smaller.
int FormatDistinguishedName(const char* nameString, unsigned int* iStringLen, char* pOutBuf,
                            unsigned int* pBufSize);

}  // extern "C"

namespace guard {

// PrintDistinguishedName for a name given as DER.
int PrintNameDer(const char* prompt, const ITEM& der);

}  // namespace guard
