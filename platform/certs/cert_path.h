// Certification path building and validation. Issuer candidates come from
// the bound database, the trust anchors and any further certificates given;
// each candidate path that ends at an anchor is validated in turn (bounded
// length, no certificate twice), and the first that passes every check is
// the answer. The whole search is bounded too (certificates expanded,
// signature checks, paths validated): past a bound there is no path.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// pathOptions bits.
enum : unsigned int {
  CERT_PATH_NO_VALIDITY = 2,    // validity periods are not checked
  CERT_PATH_NO_REVOCATION = 4,  // revocation is not checked
  CERT_PATH_PARTIAL = 8,        // an anchor need not be self-signed
};

typedef struct {
  int pathAlgorithm;          // 2: PKIX
  unsigned int pathOptions;   // the bits above
  LIST_OBJ trustedCerts;      // the trust anchors
  LIST_OBJ untrustedCerts;    // further issuer candidates besides the database, or NULL
  long long validationTime;   // seconds since 1970-01-01 UTC; 0: now
  SERVICE database;           // a database binding for issuers and CRLs
} CERT_PATH_CTX;

// Validates a certificate, or a CRL through the path of its issuer.
// Revocation is checked by the CRLs in the database when the options ask for
// it and the context has a certificate status service; an issuer without any
// CRL counts as not revoking, an expired CRL still revokes what it lists.
// 0 with the validated path (the starting certificate first, the anchor
// last) appended to `certPath`, and the CRLs consulted to `crlList` (both
// may be NULL); 1872 when no path passes.
int C_BuildCertPath(CERTC_CTX ctx, const CERT_PATH_CTX* pathCtx, CERT_OBJ object, LIST_OBJ certPath,
                    LIST_OBJ crlList);

}  // extern "C"
