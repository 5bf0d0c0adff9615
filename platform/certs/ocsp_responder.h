// What an OCSP responder description holds; seen only by this layer's own
// files.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/certs/cert_ocsp.h"
#include "platform/certs/handles.h"

namespace guard::certs {

using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;

// One responder: where requests are posted, and the proxy they go through
// (an empty host for none).
struct OcspDestination {
  std::string host, port, path;
  std::string proxyHost, proxyPort;
};

// Whether a certificate names id-kp-OCSPSigning: a CA delegated the signing
// of its OCSP answers to it.
bool SignsOcspAnswers(X509* cert);

inline constexpr int kDefaultOcspTimeout = 5;
inline constexpr int kDefaultOcspMaxAge = 300;

}  // namespace guard::certs

struct CertcOcspResponder {
  std::vector<guard::certs::OcspDestination> destinations;
  guard::certs::X509Ptr responderCert;
  // Offered as untrusted intermediates when the responder is validated.
  std::vector<guard::certs::X509Ptr> intermediates;
  guard::certs::X509Ptr requestorCert;
  guard::certs::KeyPtr requestorKey;
  int timeout = guard::certs::kDefaultOcspTimeout;
  int maxAge = guard::certs::kDefaultOcspMaxAge;
  bool nonceRequired = false;
};
