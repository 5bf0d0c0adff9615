#include "samples/exit_status.h"

#include "core/log.h"

namespace guard::samples {

int ExitCode(int status) {
  if (status >= 0 && status <= 255) return status;
  LogFormat("\nExit status %d (reported as %d)\n", status, kStatusOutOfRange);
  return kStatusOutOfRange;
}

}  // namespace guard::samples
