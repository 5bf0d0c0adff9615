#include "core/banner.h"

#include <cstdio>

extern "C" void print_copyright(void) {
  std::fputs(
      "Lumivar Secure - message-level security for MQ\n"
      "Build " GUARD_BUILD_ID "\n"
      "Copyright the Lumivar Secure developers. All rights reserved.\n\n",
      stdout);
  std::fflush(stdout);
}
