// Sets an environment variable, or removes it when `value` is NULL; for
// tests that run settings variants in child processes.
#pragma once

#include <stdlib.h>

namespace guard::testing {

inline void SetOrUnset(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace guard::testing
