// Ties the services to the data area: each floor below finds its own fields
// of the calling thread's (in the exits, its channel's) area through the
// lookup of its view, installed here when the library loads.
#include <optional>

#include "area/data_area.h"
#include "core/area_lookup.h"
#include "core/log.h"
#include "keystore/record_cache.h"
#include "pki/area_view.h"
#include "protect/area_view.h"

namespace guard {
namespace {

static_assert(sizeof(MQCD::ChannelName) == kChannelNameSize);
static_assert(sizeof(PLRDAT::szLogName) == kLogNameSize && sizeof(PLRDAT::szLogPath) == kLogNameSize);

// The view of the calling thread's area that `Make` builds from it.
template <typename View, View (*Make)(PLRDAT&)>
int Lookup(int allocateFlag, std::optional<View>& view) {
  PPLRDAT area = nullptr;
  if (int rc = SetStaticArea(&area, allocateFlag); rc != 0) return rc;
  view.emplace(Make(*area));
  return 0;
}

LogSlot LogOf(PLRDAT& area) { return {&area.logFhnd, area.szLogPath, area.szLogName}; }

ProtectionArea ProtectionOf(PLRDAT& area) {
  return {area.KeyReuseData, area.HMACKeyReuseData, area.ctx, area.PLRExitDebug};
}

RecordCacheArea RecordCacheOf(PLRDAT& area) {
  return {area.lmaxCachedRecords, area.lcurrentCachedRecords, area.pCachedRecords, area.pCachedEntries};
}

CertificateArea CertificatesOf(PLRDAT& area) {
  return {area.ctx,        area.cert_options, area.KeyReuseData, area.OCSPFlag, area.OCSPOpts, area.reqCertObj,
          area.respCertObj, area.destList,    area.proxList,     area.ocspUrl,  area.ocspCert};
}

bool TieServices() {
  AreaLookup<LogSlot>::Install(Lookup<LogSlot, LogOf>);
  AreaLookup<ProtectionArea>::Install(Lookup<ProtectionArea, ProtectionOf>);
  AreaLookup<RecordCacheArea>::Install(Lookup<RecordCacheArea, RecordCacheOf>);
  AreaLookup<CertificateArea>::Install(Lookup<CertificateArea, CertificatesOf>);
  return true;
}

[[maybe_unused]] const bool g_tied = TieServices();

}  // namespace
}  // namespace guard
