// OCSP (RFC 6960) over HTTP: the description of the responders a check asks,
// and the status of one certificate as a responder answers it. An answer
// counts only when the configured responder certificate signed it, that
// certificate validates against the trusted certificates given, the nonce
// of the request comes back unchanged (when the responder returns one, or
// always when the description requires it) and the answer is current. An
// answer that does not return the nonce may be a replay of an old one: it
// counts only when its thisUpdate is no older than the maximum age (and its
// nextUpdate, when it gives one, is still to come).
#pragma once

#include "platform/certs/certc.h"

extern "C" {

typedef struct CertcOcspResponder* OCSP_RESPONDER;

// What an answer says of a certificate.
enum : int {
  CERT_STATUS_GOOD = 0,
  CERT_STATUS_REVOKED = 1,
  CERT_STATUS_UNKNOWN = 2,
};

// The kinds of evidence a revocation record can name.
enum : int {
  CERT_EVIDENCE_CRL = 1,
  CERT_EVIDENCE_OCSP = 2,
};

// The status of one certificate. `evidence` is left NULL: the evidence of
// an OCSP answer is returned apart, as an OCSP_EVIDENCE of the caller.
typedef struct {
  int status;
  int evidenceType;
  void* evidence;
} CERT_REVOCATION;

// OCSP_EVIDENCE flags.
enum : unsigned int {
  OCSP_EVIDENCE_NEXT_UPDATE = 1,  // nextUpdate holds the answer's next update
  OCSP_EVIDENCE_NONCE = 2,        // the answer returned the request's nonce
};

// The one revocation reason that RFC 6960 lets a later answer undo.
enum : int {
  OCSP_REASON_CERTIFICATE_HOLD = 6,
};

// What an answer says besides the status, as values of its own: times in
// seconds since 1970-01-01 UTC.
typedef struct {
  unsigned int flags;
  long long producedAt;
  long long thisUpdate;
  long long nextUpdate;
  long long revocationTime;  // revoked answers only
  int revocationReason;      // the CRL reason code, or -1 when none is given
} OCSP_EVIDENCE;

// A description without responders: unsigned requests, no responder
// certificate (so no answer counts), the default time-out.
int C_CreateOCSPResponder(OCSP_RESPONDER* responder);
// Frees the description and clears the handle; NULL handles are ignored.
void C_DestroyOCSPResponder(OCSP_RESPONDER* responder);

// Appends a responder, "http://host[:port][/path]", and the proxy to reach
// it by ("host:port" or "http://host:port"); an empty proxy means none, and
// then no proxy from the environment either. 1082 for an address that does
// not begin with "http://".
int C_AddOCSPDestination(OCSP_RESPONDER responder, const char* url, unsigned int urlLen, const char* proxy,
                         unsigned int proxyLen);
// The certificate that must have signed every answer (a copy is kept). It
// must carry id-kp-OCSPSigning unless it is the CA of the certificate asked
// about.
int C_SetOCSPResponderCert(OCSP_RESPONDER responder, CERT_OBJ cert);
// Certificates (copies are kept) that may complete the responder
// certificate's path to a trusted certificate, as untrusted intermediates.
int C_AddOCSPResponderIntermediates(OCSP_RESPONDER responder, LIST_OBJ certs);
// Requests are signed from now on with this certificate and the private key
// in `keyPem` (PEM, unencrypted; the description keeps the key, never the
// text). 1082 when the key is not the certificate's.
int C_SetOCSPRequestor(OCSP_RESPONDER responder, CERT_OBJ cert, const unsigned char* keyPem, unsigned int keyPemLen);
// Seconds that one exchange with a responder may take, connecting included.
int C_SetOCSPTimeout(OCSP_RESPONDER responder, int seconds);
// Seconds an answer without the request's nonce counts after its
// thisUpdate, whatever its nextUpdate (0: never).
int C_SetOCSPMaxAge(OCSP_RESPONDER responder, int seconds);
// With `required` not 0, an answer counts only when it returns the nonce of
// the request: none is taken on its times alone.
int C_SetOCSPNonceRequired(OCSP_RESPONDER responder, int required);
// The configured responder certificate into `cert` (an object of the
// caller); *delegated receives 1 when it may sign OCSP answers for others
// (id-kp-OCSPSigning) and *noCheck 1 when it carries id-pkix-ocsp-nocheck
// (its issuer vouches that it need not be asked about), else 0. 1800 when
// the description names none.
int C_GetOCSPResponderCert(OCSP_RESPONDER responder, CERT_OBJ cert, int* delegated, int* noCheck);

// The OCSP identifier of `cert` issued by `issuer` (the DER CertID, SHA-1:
// the hashes of the issuer's name and key and the serial number), the one
// thing an answer is about; into `id`, of *len bytes (the length written
// comes back). 1030 with the length needed when it does not fit.
int C_GetOCSPCertID(CERT_OBJ cert, CERT_OBJ issuer, unsigned char* id, unsigned int* len);

// Asks the responders in turn, until one gives an answer that counts, for
// the status of `cert` issued by `issuer`; the responder certificate must
// validate against `trusted`. 0 with the status and evidence, or the
// failure of the last responder asked.
int C_CheckCertRevocation(OCSP_RESPONDER responder, CERT_OBJ cert, CERT_OBJ issuer, LIST_OBJ trusted,
                          CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence);
// Reads the DER answer a responder returned to a request for `cert` that
// carried `nonce` (none when `nonceLen` is 0), as C_CheckCertRevocation
// reads it.
int C_ReadOCSPResponse(OCSP_RESPONDER responder, CERT_OBJ cert, CERT_OBJ issuer, LIST_OBJ trusted,
                       const unsigned char* nonce, unsigned int nonceLen, const unsigned char* der, unsigned int len,
                       CERT_REVOCATION* revocation, OCSP_EVIDENCE* evidence);

}  // extern "C"
