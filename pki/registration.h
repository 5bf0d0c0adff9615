// Registration of certificates and CRLs in the certificate databases, with a
// replacement rule under which a newer certificate or CRL displaces an older
// one and never the reverse; the mapping and the foreign user that a user's
// certificate makes; and signing that hands back the signer's chain.
#pragma once

#include "core/bytes.h"
#include "pki/toolkit.h"
#include "platform/certs/certc.h"

extern "C" {

// Stores a certificate: into the untrusted database, or with `trustFlag` not
// 0 into both. A stored certificate of the same issuer and serial number is
// replaced in one update, unless the new one starts in the future or ends
// earlier (then nothing changes and 0 is returned). With `userFlag` 1 the
// user name is derived (attribute `AVAType`, 0 for the setting) and the
// mapping of subject and user name stored under whichever key is still free;
// a certificate whose name cannot be a user id (CheckUserName) or whose key
// cannot be a user's (CheckUserKey) is refused first, with nothing stored.
int RegisterCertificates(CERTC_CTX ctx, CERT_OBJ certObj, int trustFlag, int userFlag, int AVAType);

// Stores a CRL once the authority whose key signed it is found
// (CheckCrlIssuer; 1872 when it is not), unless the databases hold a CRL of
// that key that is as new or newer (0 then, with two log lines) or its last
// update lies further ahead than kCrlClockAllowance (1038); the older CRLs of
// that key go. CRLs are kept by the key that signed them: a CRL of another
// authority under the same name neither replaces nor holds off this one.
int RegisterCRL(CERTC_CTX ctx, CRL_OBJ newCRLObj, int trustFlag);

// Loads the DER into a new object and inserts it through the binding into
// every bound database. `trustFlag` takes no part.
int InsertCertificate(CERTC_CTX ctx, const unsigned char* certDER, unsigned int certDERLen, SERVICE* db,
                      int trustFlag);

// Registers the owner of a certificate as a foreign user with the
// certificate's public key. A local user or administrator of that name is
// left alone: logged, and 0. 1167 for a public key over 512 bytes.
int BuildUserRecordFromCertBag(CERTC_CTX ctx, CERT_OBJ pkcs12CertBag, int PelorineNameInAVA);

// Signs the buffer with the user's private key into `signature` (room for
// 256 bytes; its length into *signatureLen) and hands back the user's chain
// block as GetCertificateChain makes it, in a buffer the caller frees with
// free(*certTable).
int SignBufferAndBuildCertificateChain(CERTC_CTX ctx, const char* user_id, const char* password,
                                       const unsigned char* dataBuffer, long dataBufferLen,
                                       unsigned char* signature, long* signatureLen, int trustLevel,
                                       int verifyLevel, unsigned char** certificates, long* certsLen,
                                       unsigned char** certTable, int* numCerts);

}  // extern "C"

namespace guard {

// How far a CRL's last update may lie ahead of this system's clock.
inline constexpr long long kCrlClockAllowance = 300;

// RegisterCRL, telling whether the CRL was stored and which authority's
// certificate vouched for it.
int RegisterCrlOf(CERTC_CTX ctx, CRL_OBJ crl, int trustFlag, bool& stored, pki::CertObject& signer);

// userFlag values.
inline constexpr int kUserCertificate = 1;
inline constexpr int kIssuerCertificate = 2;

// RegisterCertificates for a certificate that came from elsewhere than the
// administrator: `origin` is a CERT_ORIGIN_ value (cert_database.h), kept
// with the certificate so that it is never taken for one the settings name.
int RegisterCertificatesFrom(CERTC_CTX ctx, CERT_OBJ certObj, int trustFlag, int userFlag, int AVAType, int origin);

// BuildUserRecordFromCertBag, except that a local user or administrator of
// that name is answered 1045.
int RegisterCertificateOwner(CERTC_CTX ctx, CERT_OBJ cert, int ava);

// The longest key a user may have: what encryption for the user handles.
inline constexpr int kMaxUserKeyBits = 2048;
// Whether a public key (SubjectPublicKeyInfo) can be a user's: 0 for an RSA
// key of at most 2048 bits that fits a user record and whose exponent is
// within certs::kMaxExponentBits, 1167 for a longer one, the key's parse
// status for a key of another kind.
int CheckUserKey(Bytes publicKey);

// A user's certificate never brings a key for an administrator: not for this
// system's, nor for another system's, whose key only the administrator's
// import of that system's administrator export replaces. 1045, with a line,
// when the user name the certificate maps to (attribute `ava`) is such an
// administrator's and the certificate's key is not the one stored for it;
// callers ask before anything of the certificate is stored.
int RefuseAdministratorCertificate(CERTC_CTX ctx, CERT_OBJ cert, int ava);

}  // namespace guard
