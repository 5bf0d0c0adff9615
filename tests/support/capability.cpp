#include "tests/support/capability.h"

#include <cstdlib>

namespace guard::testing {

bool EveryCapabilityRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string Missing(std::string_view capability, const char* file, int line) {
  if (EveryCapabilityRequired()) {
    ADD_FAILURE_AT(file, line) << "this machine lacks " << capability << ", which a run under CI=true needs";
  }
  return "this machine lacks " + std::string(capability);
}

}  // namespace guard::testing
