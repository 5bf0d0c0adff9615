// What the certificate fuzz targets share: the process's toolkit context,
// made on first use, and the check that a range lies inside the input.
#pragma once

#include <cstdlib>

#include "core/bytes.h"
#include "platform/certs/certc.h"

namespace guard::fuzz {

inline CERTC_CTX CertContext() {
  static CERTC_CTX ctx = [] {
    CERTC_CTX made = nullptr;
    if (C_InitializeCertC(nullptr, nullptr, 0, &made) != 0) std::abort();
    return made;
  }();
  return ctx;
}

inline bool Within(Bytes part, Bytes whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace guard::fuzz
