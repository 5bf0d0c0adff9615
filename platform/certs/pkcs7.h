// PKCS #7 messages: the type of a message, signed data read with every
// signature checked, and signed data written over a data content with a key
// held in memory. Who the signers are, and whether their certificates
// reach a trust anchor, is for the caller to judge.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// Message types: the last number of their content-type identifiers.
enum : int {
  PKCS7_DATA = 1,
  PKCS7_SIGNED_DATA = 2,
  PKCS7_ENVELOPED_DATA = 3,
  PKCS7_SIGNED_AND_ENVELOPED_DATA = 4,
  PKCS7_DIGESTED_DATA = 5,
  PKCS7_ENCRYPTED_DATA = 6,
  PKCS7_OTHER_TYPE = 0,
};

// The type of a message: 0 with *type; 1802 for bytes that are not exactly
// one PKCS #7 ContentInfo.
int C_ReadMessageType(const unsigned char* der, unsigned int len, int* type);

typedef struct CertcSignedData* SIGNED_DATA_OBJ;

// What a signed message holds; it belongs to the object.
typedef struct {
  int contentType;   // the type of the signed content (PKCS7_DATA and so on)
  ITEM content;      // the octets of a data content; empty for other types
  LIST_OBJ signers;  // the signers' certificates
  LIST_OBJ certs;    // every certificate the message carries
  LIST_OBJ crls;     // every CRL it carries
} SIGNED_DATA_FIELDS;

// Reads signed data whose content it carries and checks every signer's
// signature with the signer's certificate from the message: 0; 1838 when a
// signature does not verify, a signer's certificate is not in the message
// or there is no signer; 1802 for bytes that are not exactly one such
// message, or a certificate or CRL in it that does not load.
int C_ReadSignedDataMsg(CERTC_CTX ctx, const unsigned char* der, unsigned int len, SIGNED_DATA_OBJ* msg);
int C_GetSignedDataFields(SIGNED_DATA_OBJ msg, SIGNED_DATA_FIELDS* fields);
// Frees the object and clears the handle; NULL handles are ignored.
void C_DestroySignedDataObject(SIGNED_DATA_OBJ* msg);

// Signed data over the content as data: one signer identified by the
// issuer and serial number of `signerCert`, SHA-1 with RSA, signed with
// `signerKey` (PKCS #8 PrivateKeyInfo), and the certificates and CRLs of
// the two lists (either may be NULL). *der receives a buffer of *len bytes
// that the caller releases with free(). 1082 when the key is not the
// certificate's.
int C_WriteSignedDataMsg(CERTC_CTX ctx, const ITEM* content, const ITEM* signerKey, CERT_OBJ signerCert,
                         LIST_OBJ certs, LIST_OBJ crls, unsigned char** der, unsigned int* len);

}  // extern "C"
