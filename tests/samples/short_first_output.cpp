// Preloaded into a sample program: the first PLR_Sign and the first
// PLR_Analyze of the process are offered a one-byte output buffer, so the
// real call answers that it is too short and names the length it needs, as
// it would for a result larger than the program planned for. Later calls
// pass through unchanged.
#include <dlfcn.h>

#include "guard_api.h"

namespace {

template <typename Call>
Call Real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// Shortens the buffer the first time `first` is still set.
void ShortenOnce(bool& first, PLRLONG* out_len) {
  if (!first || out_len == nullptr) return;
  first = false;
  *out_len = 1;
}

}  // namespace

extern "C" int PLR_Sign(const char* user_id, const char* passw, const void* msg, PLRLONG msg_len, void* out_msg,
                        PLRLONG* out_len) {
  using Sign = int (*)(const char*, const char*, const void*, PLRLONG, void*, PLRLONG*);
  static const Sign real = Real<Sign>("PLR_Sign");
  static bool first = true;
  if (real == nullptr) return -1;
  ShortenOnce(first, out_len);
  return real(user_id, passw, msg, msg_len, out_msg, out_len);
}

extern "C" int PLR_Analyze(const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg, PLRLONG* pOutLen) {
  using Analyze = int (*)(const char*, const void*, PLRLONG, void*, PLRLONG*);
  static const Analyze real = Real<Analyze>("PLR_Analyze");
  static bool first = true;
  if (real == nullptr) return -1;
  ShortenOnce(first, pOutLen);
  return real(passw, inMsg, inLen, outMsg, pOutLen);
}
