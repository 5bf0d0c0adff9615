#include "platform/certs/cert_status.h"

namespace guard::certs {

// The one table of toolkit codes; the switch keeps it complete. The codes
// the system does not rely on by number are this layer's choice.
int StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kNoMemory: return 1792;
    case Fault::kNotFound: return 1800;
    case Fault::kCertificateEncoding: return 1794;
    case Fault::kCrlEncoding: return 1795;
    case Fault::kNameEncoding: return 1796;
    case Fault::kNotACertificate: return 1797;
    case Fault::kInvalidSignature: return 1838;
    case Fault::kDuplicateService: return 1861;
    case Fault::kPathNotFound: return 1872;
    case Fault::kDatabase: return 1798;
    case Fault::kDatabaseFormat: return 1799;
    case Fault::kLibraryFailure: return 1793;
    case Fault::kOcspUnreachable: return 1881;
    case Fault::kOcspBadResponse: return 1882;
    case Fault::kOcspUnverified: return 1883;
    case Fault::kOcspStale: return 1884;
    case Fault::kPkcs12Encoding: return 1801;
    case Fault::kPkcs12Password: return 1958;
    case Fault::kPkcs7Encoding: return 1802;
  }
  return 1793;
}

}  // namespace guard::certs
