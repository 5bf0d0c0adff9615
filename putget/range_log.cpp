#include "putget/range_log.h"

#include "core/log.h"
#include "guard_api.h"

namespace guard::putget {

void LogRanges(const char* call, int status, const RANGE* in, const RANGE* out, short count) {
  if (status != 0) {
    LogFormat("\n%s error (%s).", call, PLR_ErrorMsg(status));
    return;
  }
  LogFormat("\n%s successful.", call);
  for (short i = 0; in != nullptr && out != nullptr && i < count; ++i) {
    LogFormat("\n INPUT offset(%4d) length(%4d)  /  OUTPUT offset(%4d) length(%4d)", in[i].offset, in[i].length,
              out[i].offset, out[i].length);
  }
  LogFormat("\n");
}

}  // namespace guard::putget
