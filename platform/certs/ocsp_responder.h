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

// One responder: where requests are posted, and through which proxy ("" for
// none).
struct OcspDestination {
  std::string host, port, path;
  std::string proxy;
};

inline constexpr int kDefaultOcspTimeout = 5;

}  // namespace guard::certs

struct CertcOcspResponder {
  std::vector<guard::certs::OcspDestination> destinations;
  guard::certs::X509Ptr responderCert;
  guard::certs::X509Ptr requestorCert;
  guard::certs::KeyPtr requestorKey;
  int timeout = guard::certs::kDefaultOcspTimeout;
};
