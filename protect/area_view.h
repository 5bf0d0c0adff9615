// Message protection's part of the calling thread's data area (in the exits,
// its channel's): the key-reuse records it keeps there, the certificate
// context and the exits' diagnostic switch. Found through
// AreaLookup<ProtectionArea> (core/area_lookup.h).
#pragma once

#include "platform/certs/certc.h"
#include "protect/keyreuse.h"

namespace guard {

struct ProtectionArea {
  KEYREUSE& KeyReuseData;
  KEYREUSE& HMACKeyReuseData;
  CERTC_CTX& ctx;  // NULL until the thread or channel makes its context
  int& PLRExitDebug;  // 1 turns on the diagnostic lines
};

}  // namespace guard
