// Exported C functions run their C++ bodies through this, so that no
// exception crosses the C boundary: a failed allocation becomes 1025.
#pragma once

#include <new>

#include "core/status.h"
#include "platform/crypto/crypto_status.h"

namespace guard::protect {

template <typename Body>
int WithoutExceptions(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return crypto::StatusOf(crypto::Fault::kLibraryFailure);
  }
}

}  // namespace guard::protect
