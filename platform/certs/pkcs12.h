// PKCS #12 files: read into their bags, and written for one key pair. The
// password is the file's BMPString form as RSA_FormatPkcs12Password makes
// it (two big-endian bytes a character, then two zero bytes); it reaches
// the library as the text that the library turns into exactly those bytes.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// Kinds of bag.
enum : int {
  PKCS12_KEY_BAG = 1,     // a private key with its certificate
  PKCS12_CERT_BAG = 2,    // an X.509 certificate
  PKCS12_CRL_BAG = 3,     // an X.509 CRL
  PKCS12_SECRET_BAG = 4,  // a secret
  PKCS12_OTHER_BAG = 5,   // anything else
};

typedef struct CertcPkcs12Contents* PKCS12_CONTENTS;

// One bag; what it points at belongs to the contents.
typedef struct {
  int kind;
  // The certificate of a key bag (NULL when the file holds none for its
  // key) or of a certificate bag, the CRL of a CRL bag, else NULL.
  CERT_OBJ object;
  // Key bags: the key as PKCS #8 PrivateKeyInfo, wiped with the contents.
  ITEM privateKey;
} PKCS12_BAG;

// Reads a whole file: 0 with its bags in file order (a certificate that
// belongs to a key bag is not a bag of its own); 1958 when the password
// opens neither the file's MAC nor an encrypted part; 1801 for bytes that
// are not a PKCS #12 file this layer reads: public-key privacy, key
// derivations other than PKCS #12 PBE and PBKDF2, more than 1000000
// iterations, or nesting deeper than 8. 1082 for a password form that is
// not whole.
int C_ReadFromPKCS12(CERTC_CTX ctx, const unsigned char* der, unsigned int len, const ITEM* password,
                     PKCS12_CONTENTS* contents);
// Wipes the keys, frees the contents and clears the handle; NULL handles
// are ignored.
void C_DestroyPKCS12Contents(PKCS12_CONTENTS* contents);
int C_GetPKCS12BagCount(PKCS12_CONTENTS contents, unsigned int* count);
int C_GetPKCS12Bag(PKCS12_CONTENTS contents, unsigned int index, PKCS12_BAG* bag);

// A file holding the key (PKCS #8 PrivateKeyInfo) and its certificate, both
// bags encrypted with pbeWithSHAAnd3-KeyTripleDES-CBC, with a SHA-1 MAC.
// *der receives a buffer of *len bytes that the caller releases with free().
// 1082 when the key is not the certificate's.
int C_ExportPKCS12(CERTC_CTX ctx, const ITEM* privateKey, CERT_OBJ cert, const ITEM* password, unsigned char** der,
                   unsigned int* len);

}  // extern "C"
