#include "core/wipe.h"

#include <string.h>

namespace guard {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace guard
