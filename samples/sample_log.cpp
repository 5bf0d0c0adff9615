#include "samples/sample_log.h"

#include <cstdarg>
#include <cstdio>

extern "C" void SampleLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}
