// The per-thread data area and its per-channel form inside the channel exits.
//
// Every thread that uses the security services owns one PLRDAT, reached
// through one process-wide thread-specific key. Inside the channel exits the
// area belongs to the channel instance instead: all exits of one channel end
// share it, anchored by a control record in the last 12 bytes of the channel
// definition's SecurityUserData.
#pragma once

#include <cstddef>
#include <cstdio>

#include "pki/ocsp_opts.h"
#include "platform/certs/certc.h"
#include "platform/mq/mqi.h"
#include "protect/cert_options.h"
#include "protect/keyreuse.h"

extern "C" {

typedef struct tagPLRDAT {
  char localUserID[48];
  char remoteUserID[48];
  int entryPoint;  // exit entry that created the channel's state: 1 channel, 2 cluster
  char remoteQMGRname[48];
  long PartnerVersion;  // partner's security exchange version, 1 or 2
  int PLRExitStatus;
  int PLRExitDebug;  // 1 turns on the diagnostic lines
  long ChannelSecurityFlag;
  // The channel definition's MCA user identifier before the exits replaced
  // it: the long form's pointer and length, and the 12-character short form.
  char* pMCAUserIDOld;
  long lMCAUserIDLenOld;
  char MCAUserIdentifierOld[12];
  int MCAUserIDSaved;  // 1 while the fields above hold a saved original
  long localCCSID;
  unsigned char localRandomNumber[16];  // challenge of the security exchange
  long SecMsgSeqNo;                     // 1 to 4
  KEYREUSE KeyReuseData;
  KEYREUSE HMACKeyReuseData;
  char szLogName[255];
  char szLogPath[255];
  FILE* logFhnd;
  long lmaxCachedRecords;
  long lcurrentCachedRecords;
  void* pCachedRecords;  // record cache index, a heap block owned by the area
  void* pCachedEntries;  // record cache entries, a reserved range owned by the area
  // Set by the exits on every call; non-NULL makes the thread area a route
  // to the channel area.
  PMQCD pChannelDefinition;
  PMQCXP pChannelExitParms;
  CERT_OPTIONS cert_options;
  CERTC_CTX ctx;  // certificate toolkit context, owned by the area
  unsigned char OCSPFlag;
  OCSP_OPTS OCSPOpts;
  CERT_OBJ reqCertObj;
  CERT_OBJ respCertObj;
  LIST_OBJ destList;
  LIST_OBJ proxList;
  ITEM ocspUrl;
  ITEM ocspCert;
  // Channel area only: one bit per exit type that initialised on this channel
  // instance and has not terminated yet: security 1, message 2, send 4,
  // receive 8, auto-definition 16.
  long activeExitFlag;
  // The partner a security exchange in progress is proving; it becomes
  // remoteUserID only once the partner has returned the challenge.
  char pendingUserID[48];
} PLRDAT, *PPLRDAT;

// The control record as the exits see it. In SecurityUserData it occupies 12
// unaligned bytes: the eye-catcher, then the area's address (8 bytes), so it
// is always copied in and out with memcpy, never addressed in place.
typedef struct plr_exit_area_control {
  char eyeCatcher[4];  // "PLRE" once established
  PPLRDAT pPLRData;
} PLREACTL, *PPLREACTL;

// allocateFlag 0 creates a missing thread area, 1 only looks it up. When the
// thread area routes to a channel, the channel's area is returned.
int SetStaticArea(PPLRDAT* pPLRData, int allocateFlag);
// Binds the calling thread to the exit call it is in: its own area (created
// when missing, never routed through an earlier call's definition) takes the
// call's channel definition and exit parameters, so that the thread's
// lookups reach this channel's area. Status as SetStaticArea.
int BindChannelCall(PMQCD pChannelDefinition, PMQCXP pChannelExitParms);
// The channel's area, established on first use; NULL when the control record
// cannot be established.
PPLRDAT GetPLRDataPtr(PMQCD* pChannelDefinition, PMQCXP pChannelExitParms);
// Called by an exit at termination: frees the channel area once no exit of the
// channel remains active.
void FreePLRDataStg(PMQCD* pChannelDefinition, PMQCXP pChannelExitParms);
// Frees the calling thread's area and clears the key; 0 when there was none.
int DeleteThreadStorage(void);
// Frees one given area.
void FreeThreadStorage(PPLRDAT pPLRData);

}  // extern "C"

namespace guard {

// The calling thread's binding to a channel (BindChannelCall) for the length
// of a scope: the thread leaves an exit call bound as it entered it, so that
// a program whose thread ran the call (a client application running its
// channel's exits) goes on with its own area.
class ChannelBindingScope {
 public:
  ChannelBindingScope();
  ~ChannelBindingScope();
  ChannelBindingScope(const ChannelBindingScope&) = delete;
  ChannelBindingScope& operator=(const ChannelBindingScope&) = delete;

 private:
  PMQCD definition_ = nullptr;
  PMQCXP parameters_ = nullptr;
};

inline constexpr size_t kExitControlSize = 12;
static_assert(sizeof(char[4]) + sizeof(PPLRDAT) == kExitControlSize,
              "the control record holds the eye-catcher and an 8-byte address");

}  // namespace guard
