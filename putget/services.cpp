// The small exports of the wrapper library: its version text, status texts
// and the thread context, forwarded to the message-protection interface.
#include <cstring>

#include "api/version_field.h"
#include "plr_api.h"

namespace {

constexpr char kWrapperVersionText[] = "PlrApi: " GUARD_BUILD_ID "d ";

}  // namespace

extern "C" void S_MQVersion(char* vBuf, int bLen) {
  if (vBuf == nullptr || bLen <= 0) return;
  std::memset(vBuf, 0, static_cast<size_t>(bLen));
  PLR_Version(vBuf, bLen);
  guard::api::AppendVersionField(vBuf, bLen, kWrapperVersionText);
}

extern "C" const char* S_MQErrorMsg(int errCode) { return PLR_ErrorMsg(errCode); }

extern "C" int S_MQCreateAPIContext(PPLR_APICONTEXT pContext) { return PLR_CreateAPIContext(pContext); }

extern "C" int S_MQDestroyAPIContext(PPLR_APICONTEXT pContext) { return PLR_DestroyAPIContext(pContext); }
