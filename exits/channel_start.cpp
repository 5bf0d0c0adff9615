#include "exits/channel_start.h"

#include <cstdlib>
#include <cstring>

#include "area/data_area.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "exits/channel_identity.h"
#include "exits/exit_data.h"
#include "exits/exit_fields.h"
#include "exits/node_protection.h"
#include "keystore/key_lookup.h"
#include "keystore/server_wait.h"
#include "pki/cert_context.h"
#include "pki/ocsp_settings.h"
#include "platform/mq/ccsid.h"
#include "protect/keyreuse_ops.h"

namespace guard::exits {
namespace {

constexpr char kChannelSecuritySetting[] = "PELORINE_CHANNEL_SECURITY";
constexpr char kSenderIdentity[] = "PELORINE_SENDER";
constexpr unsigned char kOcspRequested = 0x40;
constexpr int kEntryChannel = 1;
constexpr int kEntryCluster = 2;
// How long a channel start waits for the key server: the partner waits too.
constexpr int kKeyServerWaitSeconds = 10;

int Failed(MQCXP& cxp, int rc) {
  cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
  LogFormat("DoInit failed with rc=%d (%s). Channel initiation aborted.\n", rc, Z4ErrorMsg(rc));
  return rc;
}

void ClearPartner(PLRDAT& area) { std::memset(area.remoteUserID, 0, sizeof area.remoteUserID); }

// The identity a security exit signs with, when its entry names one.
int TakeSecurityIdentity(const MQCD& cd, PLRDAT& area) {
  const bool debug = area.PLRExitDebug == 1;
  if (area.entryPoint == kEntryChannel) {
    ClearPartner(area);
    if (int rc = GetChannelAuthID(cd.ChannelName, area.localUserID); rc != kOk) {
      LogFormat("Error(%s) from GetChannelAuthID\n", Z4ErrorMsg(rc));
      return rc;
    }
    if (debug) LogFormat("GetChannelAuthID(): [%.48s]\n", area.localUserID);
  } else if (area.entryPoint == kEntryCluster && cd.ChannelType == MQCHT_CLUSRCVR) {
    ClearPartner(area);
    if (int rc = GetClusterStartID(cd.QMgrName, cd.ChannelName, area.localUserID); rc != kOk) {
      LogFormat("Error(%s) from GetClusterStartID\n", Z4ErrorMsg(rc));
      return rc;
    }
    if (debug) LogFormat("GetClusterStartID(): [%.48s]\n", area.localUserID);
  }
  return kOk;
}

// Whether the channel-security setting concerns this exit: the security exit
// of a server connection, the message exit of a receiving channel.
bool ChannelSecurityApplies(const MQCXP& cxp, const MQCD& cd) {
  return (cxp.ExitId == MQXT_CHANNEL_SEC_EXIT && cd.ChannelType == MQCHT_SVRCONN) ||
         (cxp.ExitId == MQXT_CHANNEL_MSG_EXIT && IsReceivingChannel(cd.ChannelType));
}

int TakeChannelSecurity(MQCXP& cxp, const MQCD& cd, PLRDAT& area) {
  if (!ChannelSecurityApplies(cxp, cd)) return kOk;
  const char* value = Setting(kChannelSecuritySetting);
  if (value == nullptr) return kOk;
  if (std::strcmp(value, kSenderIdentity) != 0) {
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
    LogFormat("%s <%s>\n", Z4ErrorMsg(kChannelSecurityUnknown), value);
    return kChannelSecurityUnknown;
  }
  const bool putsAsPartner = cd.PutAuthority == MQPA_CONTEXT || cd.PutAuthority == MQPA_ALTERNATE_OR_MCA;
  if (cxp.ExitId == MQXT_CHANNEL_MSG_EXIT && !putsAsPartner) {
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
    LogFormat("%s\n", Z4ErrorMsg(kPutAuthorityRequired));
    return kPutAuthorityRequired;
  }
  area.ChannelSecurityFlag = 1;
  return kOk;
}

// Steps of the first exit of the channel instance after the configuration:
// the toolkit context, the identity of a channel without a named one, the
// CCSID and the key caches.
int SetUpChannel(const MQCD& cd, PLRDAT& area) {
  if (int rc = SetDefaultContext(&area.ctx); rc != kOk) {
    LogFormat("rc(%d) from SetDefaultContext\n", rc);
    return kInvalidCertContext;
  }
  if (area.entryPoint == 0) {
    ClearPartner(area);
    if (int rc = GetAdminID(area.localUserID, nullptr, nullptr, nullptr); rc != kOk) {
      LogFormat("\nError(%s) from GetAdminID\n", Z4ErrorMsg(rc));
      return rc;
    }
    if (area.PLRExitDebug == 1) LogFormat("GetAdminID(): [%.48s]\n", area.localUserID);
  }
  area.localCCSID = cd.ChannelType == MQCHT_CLNTCONN ? 0 : getLocalCodePage();
  if (AllocateKeyReuseAreas(&area.KeyReuseData) != kOk || AllocateKeyReuseAreas(&area.HMACKeyReuseData) != kOk) {
    return kNoMemory;
  }
  // A channel that asks for OCSP (letter V) reads the OCSP settings now, so
  // that wrong ones stop it before its first message.
  area.OCSPFlag &= kOcspRequested;
  if ((area.OCSPFlag & kOcspRequested) != 0) {
    if (int rc = OCSPSrvInit(nullptr, area.ctx, nullptr, area.PLRExitDebug); rc != kOk) {
      LogFormat("rc(%d) from OCSPSrvInit\n", rc);
      return rc;
    }
  }
  return kOk;
}

}  // namespace

long getLocalCodePage() {
  long index = 0;
  int rc = 0;
  long reason = 0;
  if (const char* text = TvdGetEnv("PELORINE_CCSID", nullptr, &index, &rc, &reason)) {
    const long ccsid = std::atol(text);
    if (ccsid != 0) {
      LogFormat("CCSID set from PELORINE_CCSID, codepage=%ld\n", ccsid);
      return ccsid;
    }
    LogFormat("Error: invalid CCSID set in PELORINE_CCSID, codepage=%ld, RC=%d, Reason=%ld\n", ccsid, rc, reason);
  }
  char defaultQmgr[MQ_Q_MGR_NAME_LENGTH];
  std::memset(defaultQmgr, ' ', sizeof defaultQmgr);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = MQCC_OK;
  MQLONG connReason = MQRC_NONE;
  MQCONN(defaultQmgr, &hconn, &cc, &connReason);
  LogFormat("Ret. from MQCONN, cc = %ld, rea = %ld\n", static_cast<long>(cc), static_cast<long>(connReason));
  if (cc == MQCC_FAILED) {
    LogFormat("Unable to connect to local queue manager, reason = %ld\n", static_cast<long>(connReason));
    return 0;
  }
  // Inside a channel agent the connection is the agent's: not ours to end.
  const bool connectedHere = !(cc == MQCC_WARNING && connReason == MQRC_ALREADY_CONNECTED);
  const long ccsid = InqQmgrCCSID(hconn);
  if (ccsid < 0) LogFormat("Unable to get local ccsid, reason code = %ld\n", -ccsid);
  if (connectedHere) {
    LogMsg("Doing disconnect\n");
    MQLONG discCc = MQCC_OK;
    MQLONG discReason = MQRC_NONE;
    MQDISC(&hconn, &discCc, &discReason);
    if (discCc == MQCC_FAILED) {
      LogFormat("Unable to disconnect from local queue manager, reason = %ld\n", static_cast<long>(discReason));
    }
  }
  LogFormat("Return from setlocalccsid, lcodepage = %ld\n", ccsid);
  return ccsid < 0 ? 0 : ccsid;
}

int DoInit(MQCXP& cxp, MQCD& cd) {
  PPLRDAT found = nullptr;
  if (int rc = SetStaticArea(&found, 0); rc != kOk) return Failed(cxp, rc);
  PLRDAT& area = *found;
  if (int rc = ParseExitData(cxp, cd, area); rc != kOk) return Failed(cxp, rc);
  const bool first = area.PLRExitStatus != 1;
  if (first) {
    // The configuration comes first: the identities, the database and the
    // channel-security setting all depend on it.
    area.PLRExitStatus = 1;
    LogFormat("Opening %s\n", ChannelNameOf(cd).c_str());
    if (int rc = SetEnvir(area.PLRExitDebug, nullptr); rc != kOk) {
      LogFormat("SetEnvir error in DoInit, rCode=%i.\n", rc);
      return Failed(cxp, rc);
    }
    // Every identity comes from the key server: one gone for good stops the
    // start now, not after the client's minutes of retries.
    if (int rc = AwaitKeyHost(kKeyServerWaitSeconds); rc != kOk) return Failed(cxp, rc);
  }
  if (cxp.ExitId == MQXT_CHANNEL_SEC_EXIT) {
    if (int rc = TakeSecurityIdentity(cd, area); rc != kOk) return Failed(cxp, rc);
  }
  if (int rc = TakeChannelSecurity(cxp, cd, area); rc != kOk) return Failed(cxp, rc);
  if (!first) return kOk;
  if (int rc = SetUpChannel(cd, area); rc != kOk) return Failed(cxp, rc);
  cxp.ExitResponse = MQXCC_OK;
  return kOk;
}

}  // namespace guard::exits
