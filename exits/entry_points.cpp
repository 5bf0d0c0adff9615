// The eight entries of the exit library, as channel and queue manager
// definitions name them: plr_exit(Sec_Exit), plr_exit(PLR_Exit) and so on.
// Each runs the common start (the channel's data area bound to the calling
// thread, the channel log open), checks that it was called as the exit it
// is, and hands the reason to its work; what the call sets up on its
// thread ends with it (exits/exit_call.h). No exception leaves an entry: one
// that reaches it closes the channel.
#include <string>

#include "area/data_area.h"
#include "core/log.h"
#include "core/status.h"
#include "exits/auto_definition.h"
#include "exits/channel_end.h"
#include "exits/channel_identity.h"
#include "exits/channel_start.h"
#include "exits/client_exits.h"
#include "exits/exit_args.h"
#include "exits/exit_call.h"
#include "exits/exit_fields.h"
#include "exits/exit_trace.h"
#include "exits/message_exit.h"
#include "exits/node_protection.h"
#include "exits/security_exchange.h"
#include "platform/mq/mqi.h"

namespace guard::exits {
namespace {

constexpr int kEntrySecurity = 0;
constexpr int kEntryChannel = 1;
constexpr int kEntryCluster = 2;
constexpr MQLONG kExitSpaceVersion = 5;

template <typename Body>
void Guarded(PMQCXP cxp, PMQCD cd, Body body) noexcept {
  const ExitCall call;
  if (cxp == nullptr) return;
  if (cd == nullptr) {
    cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
    return;
  }
  try {
    body();
  } catch (...) {
    cxp->ExitResponse = MQXCC_CLOSE_CHANNEL;
  }
}

// Without a data area there is no channel log: the fallback file says why.
// `entry` names the wrapper that found the area missing, or is NULL.
void NoArea(MQCXP& cxp, const MQCD& cd, const char* entry, int rc) {
  cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
  const std::string channel = ChannelNameOf(cd);
  if (entry != nullptr) {
    ErrorFileFormat(" %s:Static data area not found.\nReturn code = %d.  Closing Channel (%s).\n", entry, rc,
                    channel.c_str());
  } else {
    ErrorFileFormat(" Static data area not found. Return code = %d.\nClosing Channel (%s).\n", rc, channel.c_str());
  }
  CloseLog();
}

// Steps 1 and 2 of every call: the thread's area routed to this channel and
// the channel log open.
bool RouteToChannel(MQCXP& cxp, MQCD& cd) {
  if (int rc = BindChannelCall(&cd, &cxp); rc != kOk) {
    NoArea(cxp, cd, nullptr, rc);
    return false;
  }
  OpenExitLog(cd.ChannelName);
  return true;
}

// Steps 3 and 4: the channel instance's shared area, the responses cleared.
PPLRDAT ChannelArea(MQCXP& cxp, MQCD& cd, const char* entry = nullptr) {
  PPLRDAT area = nullptr;
  if (int rc = SetStaticArea(&area, 1); rc != kOk) {
    NoArea(cxp, cd, entry, rc);
    return nullptr;
  }
  cxp.ExitResponse = MQXCC_OK;
  cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
  cxp.Feedback = 0;
  return area;
}

// A call made to the wrong exit or on the wrong channel, its lines written.
void Refuse(MQCXP& cxp) {
  cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
  CloseLog();
}

void LogClosing(const MQCD& cd) { LogFormat("\nClosing Channel (%s).\n", ChannelNameOf(cd).c_str()); }

// A summary of the shared area in debug mode; the area itself holds the
// exchange's challenge and key handles, so it is never dumped.
void ShowArea(const PLRDAT& area, const char* label) {
  if (area.PLRExitDebug != 1) return;
  LogFormat("%s: entryPoint=%d status=%d channelSecurity=%ld ccsid=%ld\n", label, area.entryPoint,
            area.PLRExitStatus, area.ChannelSecurityFlag, area.localCCSID);
  ShowIdentities(area);
}

bool Traced(const MQCXP& cxp, const PLRDAT& area) {
  return cxp.ExitReason == MQXR_INIT || cxp.ExitReason == MQXR_TERM || area.PLRExitDebug == 1;
}

void ShowStart(const MQCXP& cxp, const MQCD& cd, const PLRDAT& area, const char* pathLabel) {
  if (!Traced(cxp, area)) return;
  ShowInput(cxp, cd);
  ShowPath(pathLabel);
  ShowIdentities(area);
}

// Whether the lengths describe the agent buffer.
bool BuffersHold(const ExitArgs& a) {
  return a.HasBuffers() && *a.dataLength >= 0 && *a.dataLength <= *a.agentBufferLength;
}

// The security exit's work once its area is bound.
void SecurityExit(const ExitArgs& a, PLRDAT& area) {
  MQCXP& cxp = *a.cxp;
  MQCD& cd = *a.cd;
  if (area.entryPoint == kEntrySecurity) ShowInput(cxp, cd);
  if (cxp.ExitId != MQXT_CHANNEL_SEC_EXIT) {
    LogFormat("Sec_Exit invoked with incorrect exitid(%d).", static_cast<int>(cxp.ExitId));
    LogClosing(cd);
    LogMsg(
        "Please review channel definition and ensure that the appropriate Security Exit has been assigned correctly "
        "as SCYEXIT.\n");
    Refuse(cxp);
    return;
  }
  ShowArea(area, "PLR_Static_Data");
  ShowPath("");
  switch (cxp.ExitReason) {
    case MQXR_INIT:
      DoInit(cxp, cd);
      return;
    case MQXR_TERM:
      RestoreMCAUserIdentifier(cd, area);
      DoTerm(cxp, a.exitBufferAddr, a.exitBufferLength, cd);
      return;
    case MQXR_SEC_MSG:
    case MQXR_INIT_SEC:
      if (!BuffersHold(a)) {
        LogMsg("Security exit called without its buffers; closing channel\n");
        cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
        return;
      }
      if (cxp.ExitReason == MQXR_INIT_SEC) {
        StartExchange(a, area);
      } else {
        ReceiveSecurityMessage(a, area);
      }
      return;
    default:
      LogFormat("Error(%s) rval(%d) - in Security Exit\nExit Reason(%d)\n", Z4ErrorMsg(kUnknownExitReason),
                kUnknownExitReason, static_cast<int>(cxp.ExitReason));
      return;
  }
}

// Chl_Exit and Clu_Exit: a security exit tied to the channel's kind.
void NamedSecurityExit(const ExitArgs& a, bool cluster) {
  MQCXP& cxp = *a.cxp;
  MQCD& cd = *a.cd;
  if (!RouteToChannel(cxp, cd)) return;
  const bool clusterChannel = cd.ChannelType == MQCHT_CLUSRCVR || cd.ChannelType == MQCHT_CLUSSDR;
  if (cluster && !clusterChannel) {
    LogMsg("Clu_Exit invoked for a non-Cluster channel.");
    LogClosing(cd);
    LogMsg("Please review channel definition and ensure that Clu_Exit is assigned to SCYEXIT for Cluster channels only.\n");
    Refuse(cxp);
    return;
  }
  if (!cluster && clusterChannel) {
    LogMsg("Chl_Exit invoked for a Cluster channel.\n");
    LogClosing(cd);
    LogMsg(
        "Please review channel definition and ensure that Sec_Exit or Clu_Exit is assigned to SCYEXIT for a Cluster "
        "channel.\n");
    Refuse(cxp);
    return;
  }
  PPLRDAT area = ChannelArea(cxp, cd, cluster ? "Clu_Exit" : "Chl_Exit");
  if (area == nullptr) return;
  area->entryPoint = cluster ? kEntryCluster : kEntryChannel;
  ShowInput(cxp, cd);
  ShowArea(*area, cluster ? "Clu_Exit:PLR_Static_Data" : "Chl_Exit:PLR_Static_Data");
  SecurityExit(a, *area);
}

// A segment at XMIT. A server connection that runs as its partner carries
// nothing before the security exchange has proved one.
void ClientSegment(const ExitArgs& a, const PLRDAT& area, bool sending) {
  MQCXP& cxp = *a.cxp;
  if (!BuffersHold(a)) {
    LogMsg("Send or receive exit called without its buffers; closing channel\n");
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
    return;
  }
  if (RunsAsPartner(*a.cd, area) && area.remoteUserID[0] == '\0') {
    LogFormat("Error(%s) - no partner proved; segment refused\n", Z4ErrorMsg(kSecurityExchangeIncomplete));
    cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
    return;
  }
  if (sending) {
    ProtectSegment(a);
  } else {
    CheckSegment(a);
  }
}

// Send_Exit and Rec_Exit.
void ClientExit(const ExitArgs& a, bool sending) {
  MQCXP& cxp = *a.cxp;
  MQCD& cd = *a.cd;
  if (!RouteToChannel(cxp, cd)) return;
  PPLRDAT area = ChannelArea(cxp, cd);
  if (area == nullptr) return;
  if (area->PLRExitDebug == 1) {
    LogFormat("%s: %ld bytes\n", sending ? "Entry into SendExit" : "Entry into RecExit",
              a.dataLength != nullptr ? static_cast<long>(*a.dataLength) : 0L);
  }
  const char* entry = sending ? "Send_Exit" : "Rec_Exit";
  const std::string channel = ChannelNameOf(cd);
  if (cd.ChannelType != MQCHT_CLNTCONN && cd.ChannelType != MQCHT_SVRCONN) {
    LogFormat("%s must be used with SVRCONN/CLNTCONN channel type(s).\nClosing Channel (%s).\n", entry,
              channel.c_str());
    Refuse(cxp);
    return;
  }
  if (cxp.ExitId != (sending ? MQXT_CHANNEL_SEND_EXIT : MQXT_CHANNEL_RCV_EXIT)) {
    LogFormat(
        "%s invoked with incorrect exitid(%d).\nPlease review channel definition and ensure that %s has been "
        "assigned correctly as %s.\nClosing Channel (%s).\n",
        entry, static_cast<int>(cxp.ExitId), entry, sending ? "SENDEXIT" : "RCVEXIT", channel.c_str());
    Refuse(cxp);
    return;
  }
  ShowStart(cxp, cd, *area, sending ? "Send_Exit - " : "Rec_Exit - ");
  switch (cxp.ExitReason) {
    case MQXR_INIT:
      // ExitSpace came with version 5 of the parameter block.
      if (DoInit(cxp, cd) == kOk && sending && cxp.Version >= kExitSpaceVersion) {
        cxp.ExitSpace = ReservedSpace(cxp, *area);
        if (area->PLRExitDebug == 1) {
          LogFormat("Length of reserved buffer area: %ld\n", static_cast<long>(cxp.ExitSpace));
        }
      }
      return;
    case MQXR_TERM:
      DoTerm(cxp, a.exitBufferAddr, a.exitBufferLength, cd);
      return;
    case MQXR_XMIT:
      ClientSegment(a, *area, sending);
      return;
    default:
      return;
  }
}

void MessageExit(const ExitArgs& a) {
  MQCXP& cxp = *a.cxp;
  MQCD& cd = *a.cd;
  if (!RouteToChannel(cxp, cd)) return;
  if (cxp.ExitId != MQXT_CHANNEL_MSG_EXIT) {
    cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
    CloseLog();
    return;
  }
  PPLRDAT area = ChannelArea(cxp, cd);
  if (area == nullptr) return;
  ShowStart(cxp, cd, *area, "");
  switch (cxp.ExitReason) {
    case MQXR_INIT:
      DoInit(cxp, cd);
      return;
    case MQXR_TERM:
      DoTerm(cxp, a.exitBufferAddr, a.exitBufferLength, cd);
      return;
    case MQXR_MSG:
      if (!a.HasBuffers()) {
        cxp.ExitResponse = MQXCC_CLOSE_CHANNEL;
        return;
      }
      ProcessMessage(cxp, cd, *area, a.dataLength, a.agentBufferLength, a.agentBuffer, a.exitBufferLength,
                     a.exitBufferAddr);
      return;
    default:
      return;
  }
}

// A cluster-sender definition made from a partner's: the exit names become
// this system's. The definition is made unless its letters ask for
// protection that no exit of it gives; its data area is only for this call.
void AutoDefinition(MQCXP& cxp, MQCD& cd) {
  cxp.ExitResponse = MQXCC_OK;
  cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
  cxp.Feedback = 0;
  if (cxp.ExitReason == MQXR_INIT || cxp.ExitReason == MQXR_TERM) return;
  if (!RouteToChannel(cxp, cd)) return;
  ShowInput(cxp, cd);
  const std::string channel = ChannelNameOf(cd);
  if (cxp.ExitId != MQXT_CHANNEL_AUTO_DEF_EXIT) {
    cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
    LogFormat("ChadExit invoked with incorrect exitid(%d).\n", static_cast<int>(cxp.ExitId));
    LogFormat("\nChannel (%s) not auto-defined.\n", channel.c_str());
    LogMsg("Please review Queue Manager definition and ensure that ChadExit has been assigned correctly as CHADEXIT.\n");
  } else if (cd.ChannelType != MQCHT_CLUSSDR) {
    LogMsg("Auto-define exit invoked for channel other than CLUSSDR.\n");
    LogFormat("Channel Name <%s>.\n", channel.c_str());
  } else if (cxp.ExitReason != MQXR_AUTO_CLUSSDR) {
    LogFormat("ChadExit called for unsupported reason <%d>\n", static_cast<int>(cxp.ExitReason));
  } else {
    RewriteExitNames(cd);
    if (LettersHaveTheirExits(cd)) {
      LogFormat("Channel <%s> auto-defined successfully\n", channel.c_str());
    } else {
      cxp.ExitResponse = MQXCC_SUPPRESS_FUNCTION;
    }
  }
  CloseLog();
  PMQCD definition = &cd;
  FreePLRDataStg(&definition, &cxp);
}

void PlainSecurityExit(const ExitArgs& a) {
  if (!RouteToChannel(*a.cxp, *a.cd)) return;
  if (PPLRDAT area = ChannelArea(*a.cxp, *a.cd); area != nullptr) SecurityExit(a, *area);
}
void ChannelSecurityExit(const ExitArgs& a) { NamedSecurityExit(a, false); }
void ClusterSecurityExit(const ExitArgs& a) { NamedSecurityExit(a, true); }
void SendExit(const ExitArgs& a) { ClientExit(a, true); }
void ReceiveExit(const ExitArgs& a) { ClientExit(a, false); }

// An entry with the standard channel-exit arguments, running `Work`.
template <void (*Work)(const ExitArgs&)>
void Enter(PMQCXP cxp, PMQCD cd, PMQLONG dataLength, PMQLONG agentBufferLength, PMQVOID agentBuffer,
           PMQLONG exitBufferLength, PMQPTR exitBufferAddr) {
  const ExitArgs a{cxp, cd, dataLength, agentBufferLength, agentBuffer, exitBufferLength, exitBufferAddr};
  Guarded(cxp, cd, [&] { Work(a); });
}

}  // namespace
}  // namespace guard::exits

namespace exits = guard::exits;

// The six entries with the standard channel-exit arguments.
#define PLR_CHANNEL_EXIT_ENTRY(name, work)                                                                        \
  void name(PMQCXP pChannelExitParms, PMQCD pChannelDefinition, PMQLONG pDataLength, PMQLONG pAgentBufferLength, \
            PMQVOID pAgentBuffer, PMQLONG pExitBufferLength, PMQPTR pExitBufferAddr) {                           \
    exits::Enter<work>(pChannelExitParms, pChannelDefinition, pDataLength, pAgentBufferLength, pAgentBuffer,      \
                       pExitBufferLength, pExitBufferAddr);                                                       \
  }

extern "C" {

PLR_CHANNEL_EXIT_ENTRY(Sec_Exit, exits::PlainSecurityExit)
PLR_CHANNEL_EXIT_ENTRY(Chl_Exit, exits::ChannelSecurityExit)
PLR_CHANNEL_EXIT_ENTRY(Clu_Exit, exits::ClusterSecurityExit)
PLR_CHANNEL_EXIT_ENTRY(PLR_Exit, exits::MessageExit)
PLR_CHANNEL_EXIT_ENTRY(Send_Exit, exits::SendExit)
PLR_CHANNEL_EXIT_ENTRY(Rec_Exit, exits::ReceiveExit)

// The queue manager's auto-definition exit.
void ChadExit(PMQCXP pChannelExitParms, PMQCD pChannelDefinition) {
  exits::Guarded(pChannelExitParms, pChannelDefinition,
                 [&] { exits::AutoDefinition(*pChannelExitParms, *pChannelDefinition); });
}

void MQStart(void) {}

}  // extern "C"
