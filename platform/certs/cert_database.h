// The default certificate database provider: certificates and CRLs in an
// SQLite file of this layer's own format, registered on a context as a
// database service and used through a binding. A binding of several
// databases inserts into and deletes from every one of them and selects from
// all of them (in binding order); changes made inside one update are applied
// to all of them or to none. No private key is ever stored.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// Parameters of one database service.
typedef struct {
  const char* path;  // the directory
  const char* name;  // the file name
  ITEM password;     // sealing of private keys; this provider stores none
} DEFAULT_DB_PARAMS;

// The provider's initialiser: `param` is a DEFAULT_DB_PARAMS.
int S_InitializeDefaultDB(CERTC_CTX ctx, void* param, SERVICE_STATE* state);
// Creates the database file (mode 0660, never through a symbolic link) when
// it is missing; an existing file is left as it is.
int S_CreateDefaultDB(const DEFAULT_DB_PARAMS* params);

// Where a certificate came from; what came with a message or from the
// directory is never taken for a certificate the settings name.
enum : int {
  CERT_ORIGIN_ADMINISTRATOR = 0,  // registered by the administrator (and every one stored before origins were kept)
  CERT_ORIGIN_MESSAGE = 1,        // embedded in a received message
  CERT_ORIGIN_DIRECTORY = 2,      // read from the LDAP directory
};

// What a database file holds now, told cheaply: its identity and the change
// counter its every committed change increases. Two looks that give the
// same version saw the same content; a missing file has exists 0.
typedef struct {
  int exists;
  unsigned long long device, inode;
  unsigned int changeCounter;
} DEFAULT_DB_VERSION;
int S_GetDefaultDBVersion(const DEFAULT_DB_PARAMS* params, DEFAULT_DB_VERSION* version);

// Stores a certificate; where the same one is stored already nothing
// changes, but that a certificate stored from a message or the directory
// and now registered by the administrator becomes hers. C_InsertCert stores
// the administrator's.
int C_InsertCert(SERVICE db, CERT_OBJ cert);
int C_InsertCertFrom(SERVICE db, CERT_OBJ cert, int origin);
// Stores a CRL with the key of `signer`, the certificate whose key signed it
// (1838 when that key does not verify it): CRLs are kept and found by the
// key that signed them, never by the name they carry.
int C_InsertCRL(SERVICE db, CRL_OBJ crl, CERT_OBJ signer);

// Append copies of what they find to `list`; 1800 when they find nothing.
// Names are compared as RFC 5280 compares them (string types, the case of
// ASCII letters and runs of blanks do not matter).
int C_SelectCertBySubject(SERVICE db, const ITEM* subjectName, LIST_OBJ list);
// Those of one origin only.
int C_SelectCertBySubjectFrom(SERVICE db, const ITEM* subjectName, int origin, LIST_OBJ list);
// The certificates of an issuer name and serial number, whoever signed them.
int C_SelectCertByIssuerSerial(SERVICE db, const ITEM* issuerName, const ITEM* serialNumber, LIST_OBJ list);
// Those of one origin only.
int C_SelectCertByIssuerSerialFrom(SERVICE db, const ITEM* issuerName, const ITEM* serialNumber, int origin,
                                   LIST_OBJ list);
// The certificates of a public key (SubjectPublicKeyInfo), whatever their names.
int C_SelectCertByKey(SERVICE db, const ITEM* publicKey, LIST_OBJ list);
// Every certificate, in the order they were stored.
int C_SelectAllCerts(SERVICE db, LIST_OBJ list);
// The CRLs that the key `issuerKey` (SubjectPublicKeyInfo) signed whose last
// update is not later than `time`, newest first.
int C_SelectCRLByIssuerKey(SERVICE db, const ITEM* issuerKey, long long time, LIST_OBJ list);
// The CRLs that revoke a certificate: they list its serial number, carry its
// issuer's name, and the key that signed them is the one that signed the
// certificate.
int C_SelectCRLsRevoking(SERVICE db, CERT_OBJ cert, LIST_OBJ list);
// Whether the databases hold any CRL that counts (one with its signer's key).
int C_HasCRLs(SERVICE db, int* any);

// Deletes that certificate (the same DER) from every bound database.
int C_DeleteCert(SERVICE db, CERT_OBJ cert);
int C_DeleteCRL(SERVICE db, const ITEM* issuerKey, long long lastUpdate);

// One update across every bound database: begin, then end with commit 1 to
// apply it or 0 to undo it. Other processes wait for the end.
int C_BeginUpdate(SERVICE db);
int C_EndUpdate(SERVICE db, int commit);

}  // extern "C"
