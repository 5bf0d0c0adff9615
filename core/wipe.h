// Overwrites secrets (keys, passwords, decrypted records) before their memory
// is released or reused; the stores are never removed by the optimiser.
#pragma once

#include <cstddef>

namespace guard {

void SecureWipe(void* data, size_t size);

}  // namespace guard
