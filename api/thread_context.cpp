// Creating and releasing the calling thread's context: its data area with the
// application's key-reuse limits and its certificate toolkit context.
#include "api/thread_context.h"

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <pthread.h>

#include "core/status.h"
#include "guard_api.h"
#include "pki/cert_context.h"
#include "protect/keyreuse_ops.h"

namespace guard::api {

// Sets up and tears down the state that the protection calls expect on their thread.
// PLR_CreateAPIContext makes the area if needed and fills in its limits; ThreadContext then only
// looks it up, so a thread that skipped creation gets null. PLR_DestroyAPIContext must run on the
// same thread, as it finds the area through thread storage and ignores its argument.
PPLRDAT ThreadContext() {
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 1) != kOk) return nullptr;
  return area;
}

namespace {

void SetLimits(KEYREUSE& record, PLRLONG maxReuses, PLRLONG interval, PLRLONG debug, time_t now) {
  record.nKeyReusesMax = maxReuses;
  record.nKeyReusesLeft = maxReuses;
  record.KeyGenerationInterval = interval;
  // With now at 1000 and an interval of 60, the next key is due at 1060.
  record.NextKeyGenerationTime = static_cast<long>(now) + interval;
  record.KeyPLRExitDebug = debug;
}

}  // namespace
}  // namespace guard::api

extern "C" int PLR_CreateAPIContext(PPLR_APICONTEXT pPLRAPIContext) {
  using namespace guard;
  if (pPLRAPIContext == nullptr) return kInvalidParameters;
  PPLRDAT area = nullptr;
  int rc = SetStaticArea(&area, 0);
  if (rc != kOk) return rc;
  rc = SetDefaultContext(&area->ctx);
  if (rc != kOk) return rc;
  const PLR_APICONTEXT& p = *pPLRAPIContext;
  // One reading serves both records, so their intervals start at the same moment.
  const time_t now = KeyReuseNow();
  api::SetLimits(area->KeyReuseData, p.nKeyReusesMax, p.KeyGenerationInterval, p.debug, now);
  api::SetLimits(area->HMACKeyReuseData, p.nHMACKeyReusesMax, p.HMACKeyGenerationInterval, p.debug, now);
  area->PLRExitDebug = p.debug;
  rc = AllocateKeyReuseAreas(&area->KeyReuseData);
  if (rc != kOk) return rc;
  return AllocateKeyReuseAreas(&area->HMACKeyReuseData);
}

extern "C" int PLR_DestroyAPIContext(PPLR_APICONTEXT) {
  PPLRDAT area = guard::api::ThreadContext();
  if (area == nullptr) return 0;
  // What the area points to is released first, because DeleteThreadStorage frees the area itself.
  Free_CertC_Context(&area->ctx);
  for (KEYREUSE* record : {&area->KeyReuseData, &area->HMACKeyReuseData}) {
    FreeSenderKeyReuseAreas(record);
    FreeReceiverKeyReuseAreas(record);
  }
  const int rc = DeleteThreadStorage();
  if (rc != 0) {
    std::printf("rc=%d from DeleteThreadStorage;  Thread = %ld\n", rc, static_cast<long>(pthread_self()));
    std::fflush(stdout);
  }
  return rc;
}
