#include "samples/trailer_report.h"

#include "core/log.h"

namespace guard::samples {

void ReportTrailer(const TRAILER_INFO& info) {
  const char* who = info.user_id;
  switch (info.type) {
    case PLR_TRAILER_NONE: LogMsg("\nMessage has no trailer\n"); break;
    case PLR_TRAILER_SIGNED: LogFormat("\nMessage has signature trailer - signed by %.48s\n", who); break;
    case PLR_TRAILER_ENVELOPE: LogFormat("\nMessage has encryption trailer - encrypted for %.48s\n", who); break;
    case PLR_TRAILER_NO_ACTION: LogMsg("\nMessage has no action trailer\n"); break;
    case PLR_TRAILER_RANGES: LogFormat("\nMessage has range encryption trailer - encrypted for %.48s\n", who); break;
    case PLR_TRAILER_RECIPIENTS:
      LogFormat("\nMessage has cluster encryption trailer - encrypted for %.48s\n", who);
      break;
    default: LogFormat("\nMessage has invalid trailer type - %i\n", info.type); break;
  }
}

}  // namespace guard::samples
