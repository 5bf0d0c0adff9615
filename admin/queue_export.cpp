#include "admin/queue_export.h"

#include <cstring>
#include <string>
#include <vector>

#include "admin/exports.h"
#include "core/log.h"
#include "core/status.h"
#include "platform/mq/mqi.h"

namespace guard::admin {
namespace {

constexpr const char* kPutUserIdentifier = "mqm";

// Copies a name into a fixed MQ field, zero-padded, cut at the field.
template <size_t N>
void SetName(MQCHAR (&field)[N], std::string_view name) {
  std::memset(field, 0, N);
  name.substr(0, N).copy(field, N);
}

template <size_t N>
std::string FieldText(const MQCHAR (&field)[N]) {
  std::string text(field, strnlen(field, N));
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

}  // namespace

int Put1Message(const uint8_t* oMsg, long oLen, std::string_view rQueue, std::string_view qmgrName,
                std::string_view localQmgr) {
  MQCHAR connectTo[MQ_Q_MGR_NAME_LENGTH + 1] = {};
  localQmgr.substr(0, MQ_Q_MGR_NAME_LENGTH).copy(connectTo, MQ_Q_MGR_NAME_LENGTH);
  MQHCONN hconn = 0;
  MQLONG compCode = MQCC_OK;
  MQLONG connReason = MQRC_NONE;
  MQCONN(connectTo, &hconn, &compCode, &connReason);
  if (compCode == MQCC_FAILED) return connReason;

  MQOD od = {MQOD_DEFAULT};
  SetName(od.ObjectName, rQueue);
  SetName(od.ObjectQMgrName, qmgrName);
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_FAIL_IF_QUIESCING | MQPMO_SET_IDENTITY_CONTEXT;
  LogFormat("\nSetting UserIdentifier to %s", kPutUserIdentifier);
  std::memset(md.UserIdentifier, ' ', sizeof md.UserIdentifier);
  std::memcpy(md.UserIdentifier, kPutUserIdentifier, std::strlen(kPutUserIdentifier));
  MQLONG putReason = MQRC_NONE;
  MQPUT1(hconn, &od, &md, &pmo, static_cast<MQLONG>(oLen), const_cast<uint8_t*>(oMsg), &compCode, &putReason);
  LogFormat("\nUserIdentifier is: %s", FieldText(md.UserIdentifier).c_str());
  const bool putFailed = compCode == MQCC_FAILED;

  MQLONG lastReason = connReason;
  if (connReason != MQRC_ALREADY_CONNECTED) MQDISC(&hconn, &compCode, &lastReason);
  return putFailed ? putReason : lastReason;
}

int UsersToMQ(int action, std::string_view userID, std::string_view qName, std::string_view localQmgr,
              std::string_view qmgrName, const uint8_t databaseKey[kDatabaseKeySize]) {
  std::vector<IDText> uList;
  int rc = ChooseUsers(action, userID, uList, databaseKey);
  if (rc != kOk || uList.empty()) return rc;
  LogFormat("\nExporting following user(s) to target [Qmgr <%s> Queue <%s>]                    LocalQmgr <%s>",
            std::string(qmgrName).c_str(), std::string(qName).c_str(), std::string(localQmgr).c_str());
  LogMsg("\n");
  long length = ExportMessageRoom(uList.size());
  std::vector<uint8_t> message(static_cast<size_t>(length));
  rc = BuildExportMsg(kAnchorNode, false, uList, message.data(), &length, databaseKey);
  if (rc == kOk) rc = Put1Message(message.data(), length, qName, qmgrName, localQmgr);
  return rc;
}

}  // namespace guard::admin
