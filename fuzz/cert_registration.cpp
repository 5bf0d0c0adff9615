// Certificates and CRLs that the administrator registers and that messages
// carry: any bytes are loaded as a certificate and as a CRL, registered into
// the certificate databases of a private data directory (as an issuer's
// certificate, so without the user-key database), and what was registered is
// validated against what the databases hold by then. What earlier inputs
// registered stays, so that a later one can chain to it; but a validation
// reads every certificate held, so past a bound both databases start again
// empty and an input costs the same in the millionth run as in the first.
//   input: 1 byte of flags (bit 0: into the trusted database too), then DER
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/status.h"
#include "fuzz/private_directory.h"
#include "pki/chain.h"
#include "pki/databases.h"
#include "pki/registration.h"
#include "pki/toolkit.h"

namespace {

CERTC_CTX Context() {
  static CERTC_CTX ctx = [] {
    setenv("PLRSDIR", guard::fuzz::PrivateDirectory().c_str(), 1);
    CERTC_CTX made = nullptr;
    if (C_InitializeCertC(nullptr, nullptr, 0, &made) != 0 || EstablishPKCS12Environment(&made) != 0) std::abort();
    return made;
  }();
  return ctx;
}

// Some thirty certificates: enough to chain through, few enough to read
// on every validation.
constexpr off_t kDatabaseBound = 64 * 1024;

// Empties both databases once the untrusted one has outgrown the bound; an
// empty file is made a database again on its next use.
void BoundDatabases() {
  struct stat info;
  if (stat(guard::fuzz::PrivatePath(guard::kUntrustedFile).c_str(), &info) != 0 || info.st_size <= kDatabaseBound) {
    return;
  }
  for (const char* file : {guard::kUntrustedFile, guard::kTrustedFile}) {
    if (truncate(guard::fuzz::PrivatePath(file).c_str(), 0) != 0 && errno != ENOENT) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int trustFlag = data[0] & 1;
  const guard::Bytes der(data + 1, size - 1);
  CERTC_CTX ctx = Context();
  BoundDatabases();
  guard::pki::CertObject object;
  if (guard::pki::LoadCertificate(ctx, der, object) == guard::kOk) {
    RegisterCertificates(ctx, object.get(), trustFlag, guard::kIssuerCertificate, 0);
    VerifyCertificateOrCRL(ctx, object.get(), nullptr, nullptr, nullptr, guard::kTrustRoots, guard::kVerifyAll,
                           nullptr);
  }
  if (guard::pki::NewCertObject(ctx, object) != guard::kOk) std::abort();
  if (C_SetCRLBER(object.get(), der.data(), static_cast<unsigned int>(der.size())) == 0) {
    RegisterCRL(ctx, object.get(), trustFlag);
    VerifyCertificateOrCRL(ctx, object.get(), nullptr, nullptr, nullptr, guard::kTrustAnyTrusted,
                           guard::kVerifyAll, nullptr);
  }
  return 0;
}
