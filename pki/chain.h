// Certificate chains: a user's or a certificate's chain as a block (table
// and DER certificates), path validation against the trust anchors of the
// trusted database, and signatures checked with a certificate's key.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "platform/certs/certc.h"

extern "C" {

// The chain of `user_id`'s certificate (from its mapping record) or of
// `subjectCertificate` (exactly one of the two: else 1136 or 1137) into the
// caller's buffer: *certTable receives the buffer's start, where the table
// is written in host order; *certificates is advanced past the table;
// *numCerts the count; *certsLen (capacity in) the block's size, also with
// 1030 when the block does not fit. 1147 with the chain assembled from the
// databases and the directory when no path reaches a trust anchor.
int GetCertificateChain(CERTC_CTX ctx, const char* user_id, CERT_OBJ subjectCertificate, int trustLevel,
                        int verifyLevel, unsigned char** certificates, long* certsLen, unsigned char** certTable,
                        int* numCerts);

// 0 when a path from the certificate (or from the CRL's issuer) reaches a
// trust anchor of `trustFlag` (the trust level) and passes the checks of
// `verifyLevel`; the path goes to `certPath`, the CRLs consulted to
// `crlList`. Otherwise the chain is completed from the directory once and the
// path looked for again; 1872 when none is found, with the assembled chain in
// `certPathList`. The lists may be NULL; `crlCerts` is left as it is.
int VerifyCertificateOrCRL(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ certPath, LIST_OBJ crlList,
                           LIST_OBJ crlCerts, int trustFlag, int verifyLevel, LIST_OBJ certPathList);

// New lists of every certificate of the trusted database and (when asked
// for) of its self-signed ones; 1800 with empty lists for an empty database.
int GetTrustedCertificateList(CERTC_CTX ctx, LIST_OBJ* trustedCertList, LIST_OBJ* rootCertList);

int CopyCertObject(CERT_OBJ inCertObject, CERT_OBJ outCertObject);

// 0 when the certificate's path validates at the given levels and the
// signature (for algorithm 3 the wrapped HMAC key, with `HMAC` the HMAC of
// the data) verifies with its public key; 1147 when no path reaches a trust
// anchor; 1026 or 1027 from the signature check.
int VerifySignatureUsingCertificate(CERTC_CTX ctx, const unsigned char* dataBuffer, long dataBufferLen,
                                    const unsigned char* signature, long signatureLen,
                                    unsigned char signatureAlgorithm, int trustLevel, int verifyLevel,
                                    const unsigned char* certificate, long certLen, const unsigned char* HMAC,
                                    long HMACLen);

}  // extern "C"

namespace guard {

// Trust levels: the anchors of a validation.
inline constexpr int kTrustAnyTrusted = 1;  // every certificate of the trusted database
inline constexpr int kTrustRoots = 2;       // its self-signed certificates
inline constexpr int kTrustItself = 4;      // the certificate being validated
// Verify level bits.
inline constexpr int kVerifyRevocation = 1;
inline constexpr int kVerifyValidity = 2;
inline constexpr int kVerifyAll = kVerifyRevocation | kVerifyValidity;

// VerifyCertificateOrCRL with further issuer candidates (the certificates a
// message carries) besides the databases; `extra` may be NULL.
int ValidatePath(CERTC_CTX ctx, CERT_OBJ object, LIST_OBJ extra, int trustLevel, int verifyLevel, LIST_OBJ path,
                 LIST_OBJ crlList, LIST_OBJ assembled);

// Whether a path from the certificate reaches a trust anchor of the trusted
// database and passes every check, with what the databases hold now (the
// directory is not asked).
bool ReachesTrustAnchor(CERTC_CTX ctx, CERT_OBJ cert);

// 0 when a certificate may count as a message signer's: its key usage and
// extended key usage allow signing messages (C_KeyMaySignMessages); 1143
// when they exclude it.
int CheckMessageSigner(CERT_OBJ cert);

// Checks a signature (or with algorithm 3 the wrapped HMAC key and the
// HMAC) with a public key (SubjectPublicKeyInfo): 0, 1026, 1027 or a failure.
// `signer` keys the receiver's HMAC key cache.
int VerifyWithPublicKey(const char* signer, Bytes data, Bytes signature, uint8_t algorithm, Bytes publicKey,
                        Bytes hmac);

}  // namespace guard
