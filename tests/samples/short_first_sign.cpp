// Preloaded into a sample program: its first PLR_Sign is offered a buffer
// only as long as the message, so the real call answers that the buffer is
// too short and names the length it needs, as it would for a signature
// larger than the program planned for. Later calls pass through unchanged.
#include <dlfcn.h>

#include "guard_api.h"

extern "C" int PLR_Sign(const char* user_id, const char* passw, const void* msg, PLRLONG msg_len, void* out_msg,
                        PLRLONG* out_len) {
  using Sign = int (*)(const char*, const char*, const void*, PLRLONG, void*, PLRLONG*);
  static const auto real = reinterpret_cast<Sign>(dlsym(RTLD_NEXT, "PLR_Sign"));
  static bool shortened = false;
  if (real == nullptr) return -1;
  if (shortened || out_len == nullptr) return real(user_id, passw, msg, msg_len, out_msg, out_len);
  shortened = true;
  *out_len = msg_len;
  return real(user_id, passw, msg, msg_len, out_msg, out_len);
}
