#include "keyhost/dispatcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/log.h"
#include "core/status.h"
#include "keyhost/handles.h"
#include "keyhost/refresh_runner.h"
#include "keystore/engine.h"
#include "keystore/protocol.h"
#include "keystore/user_id.h"
#include "pki/directory_import.h"
#include "pki/directory_session.h"

namespace guard::keyhost {
namespace {

bool g_goOn = true;
// Set once the server ends (a signal or a shutdown request): from then on
// the process's own requests, the refresh's, are refused, so that nothing
// changes after the end was asked for.
bool g_stopping = false;
bool g_logFlg = false;
bool g_refreshed = false;
HandleOwners g_owners;

void Debug(const char* text) {
  if (g_logFlg) LogMsg(text);
}

// One request at a time reaches the engine: those of the socket loop and
// those of the directory refresh that runs beside it.
std::recursive_mutex g_serving;

// A failed refresh is logged; the database is served as it stands. A stop
// ends its directory operation under way and the scan before the next user.
int RefreshBesideServing(const std::atomic<bool>& stop) {
  try {
    directory::StopScope stoppable(stop);
    const int status = RefreshForeignKeysFromLDAP();
    if (status != kOk && status != kLdapNotConfigured && status != directory::kDirectoryStopped) {
      LogFormat("Error importing keys from LDAP <%s>\n", ErrorMsg(status));
    }
    return status;
  } catch (...) {
    LogMsg("Error importing keys from LDAP <the refresh failed>\n");
    return kNoMemory;
  }
}

// Finished at the latest when the process ends (a program that serves
// requests in the process, as the fuzz targets do, never asks).
RefreshRunner g_refresher(RefreshBesideServing);

// The directory refresh starts at the first request after start (unless
// that request is the refresh itself) and runs beside serving: a directory
// that is slow or does not answer never holds up a request.
void RefreshOnFirstRequest(int16_t code) {
  if (g_refreshed || code == REQID_REFRESHFROMLDAP) return;
  g_refreshed = true;
  LogMsg("Refreshing local keys from LDAP\n");
  g_refresher.Start();
}

void TakeBack(CLN_HND handle) {
  dbHnd().RemoveClient(handle);
  g_owners.Released(handle);
}

// A new handle for the caller. One that holds its full share gives back its
// own least recently used handle first; a full table takes back those of
// clients that have ended, or else the one idle longest.
int OpenFor(const HandleOwner& owner, CLN_HND& handle, HandleOwners::Clock::time_point now) {
  StorageEngine& engine = dbHnd();
  if (std::optional<CLN_HND> own = g_owners.OverShare(owner)) {
    if (g_logFlg) {
      LogFormat("Process %d holds its full share of handles: cHnd=%ld is taken back\n", owner.pid,
                static_cast<long>(*own));
    }
    TakeBack(*own);
  }
  int status = engine.NewClient(handle);
  if (status == kClientTableFull) {
    std::vector<CLN_HND> left = g_owners.Reclaimable(now);
    if (!left.empty()) LogFormat("Client table full: %zu handles of ended or idle clients taken back\n", left.size());
    for (CLN_HND h : left) TakeBack(h);
    status = engine.NewClient(handle);
  }
  if (status == kOk) g_owners.Issued(handle, owner, now);
  return status;
}

size_t StatusReply(MutableBytes reply, const OPEN_RPLY& head) { return WriteOpenReply(reply, head); }

// A scan or lookup: the record reply on success, else the status alone.
size_t RecordReply(MutableBytes reply, OPEN_RPLY& head, int status, const CLN_REC& rec) {
  head.rcode = status;
  if (status != kOk) return StatusReply(reply, head);
  DB_RPLY full{head, rec};
  return WriteRecordReply(reply, full);
}

size_t KeyReply(MutableBytes reply, OPEN_RPLY& head, int status, const KEY& key) {
  head.rcode = status;
  if (status != kOk) return StatusReply(reply, head);
  KEY_RPLY full{head, key};
  return WriteKeyReply(reply, full);
}

// Requests that name a record must carry a usable key and record length.
int CheckRequest(const UPD_REQ& req) {
  switch (req.rqst.req_id) {
    case REQID_UPDATE:
    case REQID_INSERT:
      if (req.dbRec.recLen < 0) return kInvalidRecordSize;
      if (!IsValidStoredRecord(req.dbRec)) return kBufferTooLarge;
      [[fallthrough]];
    case REQID_RETRIEVE:
    case REQID_DELETE:
    case REQID_GETFIRSTUSER:
    case REQID_GETNEXTUSER:
    case REQID_LOOKALIKE:
      return IsValidKey(req.rqst.key) ? kOk : kInvalidKeySize;
    default:
      return kOk;
  }
}

// Requests that the engine serves on the handle they name; the others carry
// none, or one that is not looked at.
bool ServedOnHandle(int16_t code) {
  switch (code) {
    case REQID_CLOSE:
    case REQID_GETFIRST:
    case REQID_RETRIEVE:
    case REQID_GETNEXT:
    case REQID_UPDATE:
    case REQID_INSERT:
    case REQID_DELETE:
    case REQID_FIRSTKEY:
    case REQID_NEXTKEY:
    case REQID_GETFIRSTUSER:
    case REQID_GETNEXTUSER:
    case REQID_LOOKALIKE:
      return true;
    default:
      return false;
  }
}

size_t Serve(UPD_REQ& req, MutableBytes reply, const HandleOwner& caller) {
  StorageEngine& engine = dbHnd();
  const auto now = HandleOwners::Clock::now();
  const int16_t code = req.rqst.req_id;
  OPEN_RPLY head{code, kOk, 0};
  CLN_HND handle = req.rqst.cHnd;
  KEY& key = req.rqst.key;
  CLN_REC rec{};
  KEY found{};
  if (int status = CheckRequest(req); status != kOk) {
    head.rcode = status;
    return StatusReply(reply, head);
  }
  if (ServedOnHandle(code)) g_owners.Used(handle, now);
  switch (code) {
    case REQID_OPEN:
      head.rcode = OpenFor(caller, handle, now);
      head.cHnd = head.rcode == kOk ? handle : 0;
      if (g_logFlg) {
        char line[80];
        snprintf(line, sizeof line, "Open request received, returning cHnd=%ld\n", static_cast<long>(head.cHnd));
        CheckAndLog(line);
      }
      return StatusReply(reply, head);
    case REQID_CLOSE:
      if (g_logFlg) LogFormat("Close request received for cHnd=%ld\n", static_cast<long>(handle));
      g_owners.Released(handle);
      head.rcode = engine.RemoveClient(handle);
      return StatusReply(reply, head);
    case REQID_GETFIRST:
      Debug("Get first request received\n");
      return RecordReply(reply, head, engine.DBGetFirst(&rec, nullptr, handle, StorageEngine::kRecordAndKey), rec);
    case REQID_RETRIEVE:
      Debug("Retrieve request received\n");
      return RecordReply(reply, head, engine.DBRetrieveRec(&rec, key, handle), rec);
    case REQID_GETNEXT:
      Debug("Get next request received\n");
      return RecordReply(reply, head, engine.DBGetNext(&rec, nullptr, handle, StorageEngine::kRecordAndKey), rec);
    case REQID_UPDATE:
      Debug("Update request received\n");
      head.rcode = engine.DBUpdateRec(req.dbRec, key, handle);
      return StatusReply(reply, head);
    case REQID_INSERT:
      Debug("Insert request received\n");
      head.rcode = engine.DBInsertRec(req.dbRec, key, handle);
      return StatusReply(reply, head);
    case REQID_DELETE:
      Debug("Delete request received\n");
      head.rcode = engine.DBDeleteRec(key, handle);
      return StatusReply(reply, head);
    case REQID_NRECORDS:
      Debug("Return number of records request receive\n");
      head.rcode = engine.header().nRecs;
      return StatusReply(reply, head);
    case REQID_SHUTDOWN:
      LogTime();
      LogMsg("Shutdown request received\n");
      g_goOn = false;
      StopServing();
      return StatusReply(reply, head);
    case REQID_FIRSTKEY:
      Debug("Get first key request received\n");
      return KeyReply(reply, head, engine.DBGetFirst(nullptr, &found, handle, StorageEngine::kKeyOnly), found);
    case REQID_NEXTKEY:
      Debug("Get next key request received\n");
      return KeyReply(reply, head, engine.DBGetNext(nullptr, &found, handle, StorageEngine::kKeyOnly), found);
    case REQID_LOOKALIKE:
      Debug("Look-alike request received\n");
      return KeyReply(reply, head, FindLookAlikeIn(engine, handle, key, found), found);
    case REQID_RESET:
      Debug("Reset request received\n");
      head.rcode = engine.DBResetFile();
      return StatusReply(reply, head);
    case REQID_GETFIRSTUSER:
      Debug("Get first user request received\n");
      return RecordReply(reply, head, engine.DBGetFirstUser(&rec, key, handle, StorageEngine::kRecordAndKey), rec);
    case REQID_GETNEXTUSER:
      Debug("Get next user request received\n");
      return RecordReply(reply, head, engine.DBGetNextUser(&rec, key, handle, StorageEngine::kRecordAndKey), rec);
    default:
      LogFormat("Invalid request received: %d\n", code);
      head.rcode = kInvalidRequest;
      return StatusReply(reply, head);
  }
}

// Serves one request under the engine's lock; with `refuseOnceStopping`
// (the process's own requests) a request made once the server is ending is
// refused.
size_t DispatchLocked(Bytes request, MutableBytes reply, const HandleOwner& caller, bool refuseOnceStopping) {
  const int16_t code = RequestCodeOf(request);
  std::lock_guard<std::recursive_mutex> serving(g_serving);
  if (refuseOnceStopping && g_stopping) return StatusReply(reply, OPEN_RPLY{code, SystemError(ECANCELED), 0});
  RefreshOnFirstRequest(code);
  UPD_REQ req;
  std::memset(&req, 0, sizeof req);
  bool parsed = request.size() == RequestSizeFor(code) &&
                (request.size() == kUpdReqSize ? ReadUpdateRequest(request, req) : ReadRequest(request, req.rqst));
  if (!parsed) {
    LogFormat("Invalid request of %zu bytes received: %d\n", request.size(), code);
    return StatusReply(reply, OPEN_RPLY{code, kInvalidRequest, 0});
  }
  size_t length = Serve(req, reply, caller);
  std::memset(&req, 0, sizeof req);
  return length;
}

}  // namespace

size_t Dispatch(Bytes request, MutableBytes reply, const HandleOwner& caller) {
  // Not under the lock: the refresh's own requests need it meanwhile.
  if (IsRefreshRequest(request)) return RefreshReply(reply, AskRefresh().get());
  return DispatchLocked(request, reply, caller, false);
}

bool IsRefreshRequest(Bytes request) {
  DB_REQ req{};
  return RequestCodeOf(request) == REQID_REFRESHFROMLDAP && request.size() == kDbReqSize && ReadRequest(request, req);
}

std::shared_future<int> AskRefresh() {
  std::lock_guard<std::recursive_mutex> serving(g_serving);
  g_refreshed = true;
  return g_refresher.Ask();
}

size_t RefreshReply(MutableBytes reply, int status) {
  Debug("LDAP refresh request received\n");
  return StatusReply(reply, OPEN_RPLY{REQID_REFRESHFROMLDAP, status, 0});
}

int RefreshEndedEvent() { return g_refresher.endedEvent(); }

int DispatchInProcess(Bytes request, MutableBytes reply, size_t& replyLen) {
  static const HandleOwner self = OwnerOf(getpid());
  replyLen = IsRefreshRequest(request) ? Dispatch(request, reply, self) : DispatchLocked(request, reply, self, true);
  return kOk;
}

bool KeepServing() { return g_goOn; }

void StopServing() {
  std::lock_guard<std::recursive_mutex> serving(g_serving);
  g_stopping = true;
  g_refresher.Stop();
}

void FinishRefresh() { g_refresher.Finish(); }

void LogTime() {
  time_t now = time(nullptr);
  char stamp[64];
  char line[80];
  snprintf(line, sizeof line, "\n%s", ctime_r(&now, stamp));
  CheckAndLog(line);
}

void SetDebugLogging(bool on) {
  g_logFlg = on;
  dbHnd().SetDebug(on);
}

bool DebugLogging() { return g_logFlg; }

}  // namespace guard::keyhost
