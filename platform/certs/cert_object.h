// Certificate and CRL objects: loaded from DER (exactly one object, nothing
// after it), read back as DER and as fields, and checked against an issuer.
// The bytes the fields point at belong to the object and stay valid until it
// is set again or destroyed.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

typedef struct {
  ITEM serialNumber;   // DER INTEGER
  ITEM issuerName;     // DER Name
  ITEM subjectName;    // DER Name
  long long notBefore;  // seconds since 1970-01-01 UTC
  long long notAfter;
  ITEM publicKey;      // DER SubjectPublicKeyInfo
  int selfIssued;      // 1 when the subject name equals the issuer name
} CERT_FIELDS;

typedef struct {
  ITEM issuerName;       // DER Name
  long long lastUpdate;  // seconds since 1970-01-01 UTC
  long long nextUpdate;  // 0 when the CRL names none
} CRL_FIELDS;

// An empty object of the context.
int C_CreateCertObject(CERT_OBJ* cert, CERTC_CTX ctx);
// Frees the object and clears the handle; NULL handles are ignored.
void C_DestroyCertObject(CERT_OBJ* cert);
int C_CreateCRLObject(CRL_OBJ* crl, CERTC_CTX ctx);
void C_DestroyCRLObject(CRL_OBJ* crl);

// Loads a certificate; what the object held before is gone even on failure.
int C_SetCertBER(CERT_OBJ cert, const unsigned char* der, unsigned int len);
// The certificate's DER as it was loaded.
int C_GetCertDER(CERT_OBJ cert, unsigned char** der, unsigned int* len);
int C_GetCertFields(CERT_OBJ cert, CERT_FIELDS* fields);

int C_SetCRLBER(CRL_OBJ crl, const unsigned char* der, unsigned int len);
int C_GetCRLDER(CRL_OBJ crl, unsigned char** der, unsigned int* len);
int C_GetCRLFields(CRL_OBJ crl, CRL_FIELDS* fields);

// The entries of a CRL: how many certificates it lists, and the serial
// number (DER INTEGER) of entry `index` in a buffer of *len bytes that the
// caller releases with free(); 1800 past the last entry.
int C_GetCRLEntryCount(CRL_OBJ crl, unsigned int* count);
int C_GetCRLEntrySerial(CRL_OBJ crl, unsigned int index, unsigned char** der, unsigned int* len);

// 0 when `issuer`'s public key verifies the signature of `cert` (or of the
// CRL `crl`), 1838 when it does not.
int C_VerifyCertSignature(CERT_OBJ cert, CERT_OBJ issuer);
int C_VerifyCRLSignature(CRL_OBJ crl, CERT_OBJ issuer);

// Whether the certificate's key may sign messages (1 or 0 into *allowed):
// its key usage, when it has one, allows digital signatures (digitalSignature
// or nonRepudiation), and its extended key usage, when it has one, names any
// purpose, e-mail protection or client authentication. A certificate whose
// extensions cannot be read allows nothing.
int C_KeyMaySignMessages(CERT_OBJ cert, int* allowed);

}  // extern "C"
