// OCSP checking: whether the certificates behind a user, a certificate or a
// signed message's certificate table are revoked, asked of the responders
// the options describe (ocsp_settings.h) certificate by certificate from the
// root down, with earlier answers taken from the process-wide cache when a
// retention is set.
#pragma once

#include "core/bytes.h"
#include "pki/ocsp_opts.h"
#include "platform/certs/cert_ocsp.h"

extern "C" {

// OCSP_PLIST.cert_flag1: what Validate points at.
enum : unsigned char {
  OCSP_VALIDATE_USER = 0x20,   // a user id (text)
  OCSP_VALIDATE_CERT = 0x40,   // a certificate object
  OCSP_VALIDATE_TABLE = 0x80,  // the first CERT_TABLE entry (host order) of cert_count
};

// One check request, cleared by its maker.
typedef struct OCSPPlist_struct {
  char eyecatch[4];
  unsigned char cert_flag1;
  unsigned char cert_flag2[3];
  void* Validate;
  long cert_count;                // with a table: its entries
  const unsigned char* certChain;  // with a table: the DER certificates its offsets point into
  long certChainLen;
} OCSP_PLIST, *POCSP_PLIST;

// The evidence of a revoked answer, or of an answer from the cache.
typedef struct OCSPResult_data {
  union {
    OCSP_EVIDENCE ReqEvidence;
    int CertCError;
  } uEvidence;
} OCSP_RESULT, *POCSP_RESULT;

// Checks every certificate of the chain, the root first and the end entity
// last; a revoked one ends the check. Of a table, only the path of its first
// certificate to a trust anchor is checked; a table without one fails with
// the status of the path search (1872) before anything is asked. 1150 when the last one checked is
// good, 1149 revoked, 1151 unknown; 1082 for missing arguments, options
// without responders or a table whose entries do not lie within the chain
// (at most 16 entries); or the failure of building the chain or of asking.
// *pReasonCode (may be NULL) receives the result too; `revStatus` the last
// answer's record, `pRetEvidence` (may be NULL) the evidence of a revoked or
// cached answer.
int OCSPSrvRequest(int* pReasonCode, CERTC_CTX ctx, POCSP_PLIST pPlist, POCSP_OPTS pOCSPOpts,
                   POCSP_RESULT pRetEvidence, CERT_REVOCATION* revStatus);
// Logs the subject and issuer names of a certificate.
int OCSPPrintCert(CERTC_CTX ctx, CERT_OBJ certObj);

}  // extern "C"

namespace guard {

// The cache as the check uses it, by a certificate's OCSP identifier. A
// read: the cached code with *ReasonCode 1153, or 1151 with 1154 on a miss,
// or 1155. A write (OcspAnswerCache::Store): the code of what counts of the
// answer, which the record and evidence then hold, or 1155.
int OCSPCacheRead(int* ReasonCode, const OCSP_OPTS& opts, Bytes id, POCSP_RESULT pevidence,
                  CERT_REVOCATION* revStatus);
int OCSPCacheWrite(int* ReasonCode, const OCSP_OPTS& opts, Bytes id, OCSP_EVIDENCE* pRetEvidence,
                   CERT_REVOCATION* pRevStatus, long tRetention);

}  // namespace guard
