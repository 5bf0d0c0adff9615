#include "area/data_area.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/opened_keys.h"
#include "keystore/record_cache.h"
#include "keystore/reserved_range.h"
#include "pki/cert_context.h"
#include "platform/crypto/key_cache.h"
#include "protect/keyreuse_ops.h"

namespace {

using guard::kExitControlSize;

constexpr char kEyeCatcher[4] = {'P', 'L', 'R', 'E'};
constexpr size_t kUserDataSize = sizeof(MQCD::SecurityUserData);
static_assert(kUserDataSize > kExitControlSize);
constexpr size_t kControlOffset = kUserDataSize - kExitControlSize;

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_areaKey;
bool g_keyCreated = false;

void ReleaseArea(PPLRDAT area);

// A thread that ends without DeleteThreadStorage (an application thread
// that never destroyed its context, a pooled Java thread) leaves its area
// here; it is freed with what it owns. The library is never unloaded
// (linked -z nodelete), so this code is still there when threads end.
void ReleaseEndingThreadArea(void* area) {
  if (area != nullptr) ReleaseArea(static_cast<PPLRDAT>(area));
}

void CreateThreadStorageKey() {
  int rc = pthread_key_create(&g_areaKey, ReleaseEndingThreadArea);
  if (rc != 0) {
    std::printf("Error in pthread_key_create(). rc=%ld", static_cast<long>(rc));
    std::printf("CreateThreadStorageKey: pthread_key_create() failed\n");
    std::fflush(stdout);
    return;
  }
  g_keyCreated = true;
}

int EnsureKey() {
  if (int rc = pthread_once(&g_keyOnce, CreateThreadStorageKey); rc != 0) {
    std::printf("Error in pthread_once(). rc=%ld", static_cast<long>(rc));
    std::fflush(stdout);
    return guard::kThreadStorageUnavailable;
  }
  return g_keyCreated ? 0 : guard::kThreadStorageUnavailable;
}

int KeyNumber() { return static_cast<int>(g_areaKey); }

long ThreadId() { return static_cast<long>(gettid()); }

// The channel areas this process made. A control record is trusted only when
// it names one of them, so that stale or foreign bytes that happen to begin
// with the eye-catcher never become a pointer we follow.
class ChannelAreas {
 public:
  bool Add(PPLRDAT area) {
    std::lock_guard lock(mutex_);
    try {
      areas_.insert(area);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void Remove(PPLRDAT area) {
    std::lock_guard lock(mutex_);
    areas_.erase(area);
  }
  bool Contains(PPLRDAT area) {
    std::lock_guard lock(mutex_);
    return areas_.count(area) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<PPLRDAT> areas_;
};

ChannelAreas& Channels() {
  // Never destroyed: exits may still run while the process exits.
  static auto* areas = new ChannelAreas;
  return *areas;
}

PPLRDAT NewArea() { return static_cast<PPLRDAT>(std::calloc(1, sizeof(PLRDAT))); }

// Frees an area with everything it owns; its contents are wiped first since
// they include the security exchange's challenge. The key caches go with the
// area whoever used them last, so none outlives it.
void ReleaseArea(PPLRDAT area) {
  for (KEYREUSE* record : {&area->KeyReuseData, &area->HMACKeyReuseData}) {
    FreeSenderKeyReuseAreas(record);
    FreeReceiverKeyReuseAreas(record);
  }
  FreeThreadHeapStorage(area->pCachedRecords);
  guard::ReleaseReservedRange(area->pCachedEntries);
  ReleaseOCSPOpts(&area->OCSPOpts);
  Free_CertC_Context(&area->ctx);
  if (area->logFhnd != nullptr) std::fclose(area->logFhnd);
  guard::SecureWipe(area, sizeof *area);
  std::free(area);
}

PPLRDAT ThreadArea() { return static_cast<PPLRDAT>(pthread_getspecific(g_areaKey)); }

// What the services keep for the calling thread beside its area goes with
// it: the private keys it opened, as kept and as parsed, and the database
// key. (A thread that ends wipes them itself.)
void ForgetThreadKeys() {
  guard::ForgetOpenedKeys();
  guard::crypto::ReleaseKeyCache();
  guard::ForgetKeptDatabaseKey();
}

// Frees the calling thread's area and clears the key; says so, behind
// `caller`, when the thread has none.
int ReleaseThreadArea(const char* caller) {
  PPLRDAT area = ThreadArea();
  if (area == nullptr) {
    std::printf("%sno thread stg to free (based on key %d)\n", caller, KeyNumber());
    std::fflush(stdout);
    return 0;
  }
  ReleaseArea(area);
  ForgetThreadKeys();
  return pthread_setspecific(g_areaKey, nullptr);
}

char* ControlBytes(MQCD& definition) { return definition.SecurityUserData + kControlOffset; }

bool AllBytesAre(const char* bytes, char value) {
  for (size_t i = 0; i < kExitControlSize; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

PLREACTL LoadControl(const char* bytes) {
  PLREACTL control;
  std::memcpy(control.eyeCatcher, bytes, sizeof control.eyeCatcher);
  std::memcpy(&control.pPLRData, bytes + sizeof control.eyeCatcher, sizeof control.pPLRData);
  return control;
}

void StoreControl(char* bytes, PPLRDAT area) {
  std::memset(bytes, 0, kExitControlSize);
  std::memcpy(bytes, kEyeCatcher, sizeof kEyeCatcher);
  std::memcpy(bytes + sizeof kEyeCatcher, &area, sizeof area);
}

// The channel area the control record names, or NULL when the bytes are not
// a record of ours.
PPLRDAT EstablishedArea(const char* bytes) {
  PLREACTL control = LoadControl(bytes);
  if (std::memcmp(control.eyeCatcher, kEyeCatcher, sizeof kEyeCatcher) != 0) return nullptr;
  return Channels().Contains(control.pPLRData) ? control.pPLRData : nullptr;
}

PPLRDAT EstablishControl(char* bytes) {
  PPLRDAT area = NewArea();
  if (area == nullptr) return nullptr;
  if (!Channels().Add(area)) {
    std::free(area);
    return nullptr;
  }
  // The eye-catcher goes in only once there is an area for it to name.
  StoreControl(bytes, area);
  return area;
}

void PrintForeignUserData(const MQCD& definition) {
  std::printf("\nSecurity user data exit control area can't be established - More than %ld bytes",
              static_cast<long>(kControlOffset));
  std::printf("\nof user data passed to Security Exit.");
  std::printf("\n\tChannel Definition SecurityUserData = <%.*s>", static_cast<int>(kUserDataSize),
              definition.SecurityUserData);
  std::printf("\nThe last %ld bytes of Channel Definition field SecurityUserData must be reserved",
              static_cast<long>(kExitControlSize));
  std::printf("\nfor Lumivar Secure use\n\n");
  std::fflush(stdout);
}

long ExitBit(MQLONG exitId) {
  switch (exitId) {
    case MQXT_CHANNEL_SEC_EXIT: return 1;
    case MQXT_CHANNEL_MSG_EXIT: return 2;
    case MQXT_CHANNEL_SEND_EXIT: return 4;
    case MQXT_CHANNEL_RCV_EXIT: return 8;
    case MQXT_CHANNEL_AUTO_DEF_EXIT: return 16;
    default: return 0;
  }
}

// The calling thread's own area, created when missing and allowed.
int OwnThreadArea(int allocateFlag, PPLRDAT& area) {
  if (int rc = EnsureKey(); rc != 0) return rc;
  area = ThreadArea();
  if (area != nullptr) return 0;
  if (allocateFlag != 0) return guard::kNoThreadStorage;
  area = NewArea();
  if (area == nullptr) return guard::kNoMemory;
  if (int rc = pthread_setspecific(g_areaKey, area); rc != 0) {
    std::printf("\nError in pthread_setspecific(). rc=%ld, key=%d\n", static_cast<long>(rc), KeyNumber());
    std::fflush(stdout);
    std::free(area);
    area = nullptr;
    return guard::kThreadStorageNotStored;
  }
  if (guard::InExitMode()) {
    guard::LogFormat("Successfully obtained thread-level storage for thread %ld at %p\n", ThreadId(),
                     static_cast<void*>(area));
  }
  return 0;
}

}  // namespace

namespace guard {

ChannelBindingScope::ChannelBindingScope() {
  if (EnsureKey() != 0) return;
  if (PPLRDAT own = ThreadArea(); own != nullptr) {
    definition_ = own->pChannelDefinition;
    parameters_ = own->pChannelExitParms;
  }
}

// The call may have freed the thread's area (the channel's last exit ending).
ChannelBindingScope::~ChannelBindingScope() {
  if (EnsureKey() != 0) return;
  if (PPLRDAT own = ThreadArea(); own != nullptr) {
    own->pChannelDefinition = definition_;
    own->pChannelExitParms = parameters_;
  }
}

}  // namespace guard

extern "C" int SetStaticArea(PPLRDAT* pPLRData, int allocateFlag) {
  if (pPLRData == nullptr) return guard::kInvalidParameters;
  *pPLRData = nullptr;
  PPLRDAT area = nullptr;
  if (int rc = OwnThreadArea(allocateFlag, area); rc != 0) return rc;
  if (area->pChannelDefinition != nullptr) {
    area = GetPLRDataPtr(&area->pChannelDefinition, area->pChannelExitParms);
    if (area == nullptr) return guard::kGetPlrDataPtrFailed;
  }
  *pPLRData = area;
  return 0;
}

extern "C" int BindChannelCall(PMQCD pChannelDefinition, PMQCXP pChannelExitParms) {
  PPLRDAT area = nullptr;
  if (int rc = OwnThreadArea(0, area); rc != 0) return rc;
  area->pChannelDefinition = pChannelDefinition;
  area->pChannelExitParms = pChannelExitParms;
  return 0;
}

extern "C" PPLRDAT GetPLRDataPtr(PMQCD* pChannelDefinition, PMQCXP pChannelExitParms) {
  if (pChannelDefinition == nullptr || *pChannelDefinition == nullptr) return nullptr;
  MQCD& definition = **pChannelDefinition;
  char* bytes = ControlBytes(definition);
  PPLRDAT area = nullptr;
  if (AllBytesAre(bytes, ' ') || AllBytesAre(bytes, '\0')) {
    area = EstablishControl(bytes);
    if (area == nullptr) return nullptr;
  } else {
    area = EstablishedArea(bytes);
    if (area == nullptr) {
      PrintForeignUserData(definition);
      return nullptr;
    }
  }
  if (pChannelExitParms != nullptr && pChannelExitParms->ExitReason == MQXR_INIT) {
    area->activeExitFlag |= ExitBit(pChannelExitParms->ExitId);
  }
  return area;
}

extern "C" void FreePLRDataStg(PMQCD* pChannelDefinition, PMQCXP pChannelExitParms) {
  if (pChannelDefinition == nullptr || *pChannelDefinition == nullptr) return;
  // Kept apart from the argument: it may point into the thread area freed below.
  char* bytes = ControlBytes(**pChannelDefinition);
  PPLRDAT area = EstablishedArea(bytes);
  if (area == nullptr) return;
  const bool debug = area->PLRExitDebug == 1;
  if (pChannelExitParms != nullptr && pChannelExitParms->ExitReason == MQXR_TERM) {
    area->activeExitFlag &= ~ExitBit(pChannelExitParms->ExitId);
    if (debug) std::printf("\nExit Flag in termination = %#lx", area->activeExitFlag);
  }
  if (area->activeExitFlag != 0) {
    std::fflush(stdout);
    return;
  }
  if (debug) std::printf("\nFreeing exit static storage at %p", static_cast<void*>(area));
  std::fflush(stdout);
  if (EnsureKey() == 0) ReleaseThreadArea("\nFreePLRDataStg: ");
  Channels().Remove(area);
  ReleaseArea(area);
  std::memset(bytes, 0, kExitControlSize);
}

extern "C" int DeleteThreadStorage(void) {
  if (int rc = EnsureKey(); rc != 0) return rc;
  return ReleaseThreadArea("DeleteThreadStorage: ");
}

extern "C" void FreeThreadStorage(PPLRDAT pPLRData) {
  if (pPLRData == nullptr) return;
  const bool debug = pPLRData->PLRExitDebug == 1;
  if (debug) std::printf("Freeing thread-level storage for thread %ld,", ThreadId());
  if (EnsureKey() == 0 && ThreadArea() == pPLRData) pthread_setspecific(g_areaKey, nullptr);
  Channels().Remove(pPLRData);
  // Worded before the release: the address is only reported, never used.
  char freed[64];
  std::snprintf(freed, sizeof freed, "Thread storage freed at %p,", static_cast<void*>(pPLRData));
  ReleaseArea(pPLRData);
  if (debug) std::fputs(freed, stdout);
  std::fflush(stdout);
}
