#include "protect/runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace guard::protect {

const char* ReadSetting(const char* name) { return std::getenv(name); }

void LogLine(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace guard::protect
