// Action 5 with -c: certificates and CRLs from a file, which is a signed
// PKCS #7 certificate file, a single DER certificate or a single DER CRL.
// Every item is shown and confirmed; what is accepted is registered in the
// certificate databases, and the certificate users a signed file carries
// in the user-key database as well.
#pragma once

#include "core/bytes.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// Reads the file whole and imports it; `trusted` when -t was given. 1165
// for an empty file, 1280 + errno when it cannot be read.
int ImportCertsFromFile(CERTC_CTX ctx, const char* fName, bool trusted);

// Imports a message held in memory. A signed file must verify, each
// signer's certificate reach a trust anchor of the trusted database, and
// each signer's key be this system's administrator's or that of another
// system's administrator whose key was imported, or nothing of it is
// imported (1026 for another signer). Its certificates (besides the
// signers') and its CRLs are registered untrusted; its certificate users,
// once each reaches a trust anchor, with their mapping and as users of
// another system; an entry marked trusted becomes a trust anchor with
// `trusted`. A single certificate is registered untrusted, or with
// `trusted` as a trust anchor (its fingerprint shown first); a single CRL
// untrusted, or with `trusted` into both databases. Every CRL is registered
// only when a certificate of its issuer that reaches a trust anchor verifies
// it, and revokes the certificate users whose certificates it lists.
// 1038 for another type of PKCS #7 message; the parse status for anything
// else that is none of the three; else the first failure, after a summary.
int ImportCertificates(CERTC_CTX ctx, Bytes message, bool trusted);

}  // namespace guard::admin
