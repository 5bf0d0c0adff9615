// The two certificate databases, "PLRS.CERTS" (every certificate and CRL the
// system registered) and "PLRS.TCERTS" (the trust anchors), in the data
// directory; the services every certificate toolkit context carries; and the
// lookup of one user's certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/certs/cert_database.h"
#include "platform/certs/certc.h"

extern "C" {

// Creates missing database files, registers the databases on the context
// and binds `db`: to the untrusted database when `trustFlag` is 0, else to
// the trusted one and the untrusted one (in that order, so that an insertion
// goes into both). The caller unbinds. 1131 without a context, 1082 without
// a handle, 1799 for a file under a database's name that is not one.
int RegisterDefaultDBs(CERTC_CTX* ctx, SERVICE* db, int trustFlag);

// Registers on a new context both databases, the I/O stream, the
// certification path provider and, unless PELORINE_CRL_CHECKING is NO (any
// case), the certificate status provider that checks revocation by CRL.
int EstablishPKCS12Environment(CERTC_CTX* ctx);

// Copies into *certDER (capacity in *certDERLen, length out; 1030 with the
// length when it does not fit) the DER of the certificate, among those in the
// databases bound to `db` whose subject is `subjectNameDER` (when NULL, the
// subject of the mapping record of `PelorineName`), that is valid longest,
// of those that reach a trust anchor when any does.
// With `PelorineName` given only a certificate of the public key in that
// user's record counts: a user without one (no such user, a revoked user,
// only certificates of other keys) has no certificate. 1138 without a
// mapping record, 1800 or 1140 when there is no certificate. `trustFlag`
// takes no part.
int RetrieveCertificate(CERTC_CTX ctx, const char* PelorineName, const unsigned char* subjectNameDER,
                        unsigned int subjectNameDERLen, int trustFlag, SERVICE db, unsigned char** certDER,
                        unsigned int* certDERLen);

}  // extern "C"

namespace guard {

inline constexpr const char* kUntrustedDatabase = "Default Database";
inline constexpr const char* kTrustedDatabase = "Default Trusted Database";
inline constexpr const char* kUntrustedFile = "PLRS.CERTS";
inline constexpr const char* kTrustedFile = "PLRS.TCERTS";

// RegisterDefaultDBs for the trusted database alone.
int BindTrustedDatabase(CERTC_CTX* ctx, SERVICE* db);

// True when PELORINE_CRL_CHECKING is NO in any case: revocation is then not
// checked whatever a validation asks for.
bool CrlCheckingOff();

// What the two database files of the data directory hold now, told
// cheaply (S_GetDefaultDBVersion): a process learns of what another
// registered by looking again.
struct DatabasesVersion {
  std::string directory;
  DEFAULT_DB_VERSION untrusted{}, trusted{};
  bool operator==(const DatabasesVersion& other) const;
};
int CurrentDatabasesVersion(DatabasesVersion& version);

// RetrieveCertificate from the untrusted database into a buffer of the
// certificate's size: the certificate of user `name`'s key, by
// `subjectNameDER`, or when that is empty by the mapping record of `name`.
int StoredCertificate(CERTC_CTX ctx, const char* name, Bytes subjectNameDER, std::vector<uint8_t>& der);

}  // namespace guard
