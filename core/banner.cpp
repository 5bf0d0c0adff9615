#include "core/banner.h"

#include <cstdio>

namespace guard {

const char* BannerText() {
  return "Lumivar Secure - message-level security for MQ\n"
         "Build " GUARD_BUILD_ID "\n"
         "Copyright the Lumivar Secure developers. All rights reserved.\n\n";
}

}  // namespace guard

extern "C" void print_copyright(void) {
  std::fputs(guard::BannerText(), stdout);
  std::fflush(stdout);
}
