// Completion of certificate chains: the issuers of a certificate (or of a
// CRL) are looked for in the untrusted database and in the LDAP directory,
// step by step up to a self-signed certificate. The directory is reached
// through one replaceable service; the one installed by default reads the
// LDAP directory of the settings (1099 for every request without one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/certs/certc.h"

extern "C" {

// The certificate of the issuer named `nameObject` from the directory, into
// the existing object `LDAPCertObject`, with the entry's trust flag: 0, 32
// (no such entry), 1099 (no directory configured) or another failure.
int GetCertificateFromLDAP(NAME_OBJ nameObject, CERT_OBJ LDAPCertObject, int* trustFlag);

// Appends to `certChainList` the certificate (when `certCRLObject` is one)
// and then each issuer in turn: 0 when a self-signed certificate was
// reached, 2 when a step found no candidate, 1838 when no candidate's key
// verified the signature, 1872 when a certificate came back or the walk grew
// too long, other codes on failure.
int BuildCertificateChainUsingLDAP(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ certChainList);

}  // extern "C"

namespace guard {

inline constexpr int kLdapNoSuchObject = 32;
inline constexpr int kNoIssuerCandidate = 2;
inline constexpr size_t kDirectoryKeySize = 48;

class CertificateDirectory {
 public:
  virtual ~CertificateDirectory() = default;
  // The certificate-authority entry stored under `key` (the SHA-1 of the DER
  // name, then 28 zero bytes), loaded into `cert`, with its trust flag.
  virtual int CertificateAuthority(std::span<const uint8_t, kDirectoryKeySize> key, CERT_OBJ cert,
                                   int& trustFlag) = 0;
};

// The service in use; never NULL.
CertificateDirectory& Directory();
// Installs a service; NULL restores the LDAP directory.
void SetCertificateDirectory(CertificateDirectory* directory);

// BuildCertificateChainUsingLDAP, also telling how many certificates the
// directory supplied (and the walk stored in the databases).
int WalkIssuers(CERTC_CTX ctx, CERT_OBJ certCRLObject, LIST_OBJ chain, int& imported);

}  // namespace guard
