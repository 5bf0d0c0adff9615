// The library's small services: version text, status texts, the local CCSID
// and the fixed sizes of the protected-message layout.
#include <algorithm>
#include <cstring>

#include "api/version_field.h"
#include "core/codepage.h"
#include "core/status.h"
#include "guard_api.h"

namespace {

constexpr char kApiVersionText[] = "GuardApi: " GUARD_BUILD_ID "d ";

}  // namespace

extern "C" void PLR_Version(char* vBuf, int bLen) {
  if (vBuf == nullptr || bLen <= 0) return;
  std::memset(vBuf, 0, static_cast<size_t>(bLen));
  GuardCoreVersion(vBuf, bLen);
  guard::api::AppendVersionField(vBuf, bLen, kApiVersionText);
}

extern "C" const char* PLR_ErrorMsg(int rcode) { return ErrorMsg(rcode); }

extern "C" int PLR_SetLocalCCSID(PLRLONG inCCSID) {
  setLocalCCSID(inCCSID);
  return 0;
}

extern "C" void PLR_GetApplicationFields(PPLRAPPFIELDS pFields) {
  if (pFields == nullptr) return;
  pFields->version = 1;
  pFields->securityTrailerSize = 208;
  pFields->securityTrailerEncryptionSectionSize = 156;
  pFields->securityTrailerSignatureSectionSize = 156;
  pFields->securityTrailerRangeSectionSize = 160;
  pFields->securityTrailerClusterSectionSize = 56;
}
