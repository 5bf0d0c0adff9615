#include "platform/mq/connection.h"

#include <pthread.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<MQHCONN, std::shared_ptr<Connection>> connections;
  MQHCONN next = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every thread that may still call
  return *registry;
}

// The connection MQCONN made on this thread.
thread_local MQHCONN t_thread_connection = 0;

// A forked child must not touch its parent's database connections: they are
// set aside (kept reachable, never used) and the child starts empty.
std::vector<std::shared_ptr<Connection>>* g_abandoned = nullptr;

void ForgetConnectionsInChild() {
  Registry& r = TheRegistry();
  new (&r.mutex) std::mutex;
  if (g_abandoned == nullptr) g_abandoned = new std::vector<std::shared_ptr<Connection>>;
  for (auto& [h, conn] : r.connections) g_abandoned->push_back(conn);
  r.connections.clear();
  t_thread_connection = 0;
}

void InstallForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetConnectionsInChild); });
}

MQHCONN Register(std::shared_ptr<Connection> conn) {
  InstallForkHandler();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  MQHCONN h = r.next++;
  r.connections.emplace(h, std::move(conn));
  return h;
}

MQLONG OpenConnection(std::string_view requested, std::shared_ptr<Connection>& out) {
  std::string name(requested);
  if (name.empty()) name = Store::DefaultName();
  if (name.empty()) return MQRC_Q_MGR_NAME_ERROR;
  auto conn = std::make_shared<Connection>();
  MQLONG rc = Store::Open(name, conn->store);
  if (rc != MQRC_NONE) return rc;
  QmgrInfo info;
  if ((rc = conn->store->ReadQmgr(info)) != MQRC_NONE) return rc;
  conn->qmgr = info.name;
  conn->ccsid = info.ccsid;
  out = std::move(conn);
  return MQRC_NONE;
}

MQLONG Connect(std::string_view name, MQHCONN& hconn) {
  if (t_thread_connection != 0) {
    if (auto current = FindConnection(t_thread_connection)) {
      bool same = name.empty() || name == current->qmgr;
      if (!same) return MQRC_ANOTHER_Q_MGR_CONNECTED;
      hconn = t_thread_connection;
      return MQRC_ALREADY_CONNECTED;
    }
    t_thread_connection = 0;
  }
  std::shared_ptr<Connection> conn;
  MQLONG rc = OpenConnection(name, conn);
  if (rc != MQRC_NONE) return rc;
  hconn = Register(std::move(conn));
  t_thread_connection = hconn;
  return MQRC_NONE;
}

void Disconnect(MQHCONN hconn) {
  std::shared_ptr<Connection> conn;  // released after the registry lock
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(hconn);
    if (it == r.connections.end()) return;
    conn = std::move(it->second);
    r.connections.erase(it);
  }
  if (t_thread_connection == hconn) t_thread_connection = 0;
}

}  // namespace

Connection::~Connection() {
  for (const auto& [hobj, object] : objects) {
    if (object.input_opener) store->RemoveInputOpener(*object.input_opener);
  }
}

std::shared_ptr<Connection> FindConnection(MQHCONN hconn) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find(hconn);
  return it == r.connections.end() ? nullptr : it->second;
}

MQLONG CompletionFor(MQLONG reason) {
  switch (reason) {
    case MQRC_NONE:
      return MQCC_OK;
    case MQRC_ALREADY_CONNECTED:
    case MQRC_TRUNCATED_MSG_ACCEPTED:
    case MQRC_NOT_CONVERTED:
    case MQRC_CONVERTED_MSG_TOO_BIG:
    case MQRC_PRIORITY_EXCEEDS_MAXIMUM:
    case MQRC_INT_ATTR_COUNT_TOO_SMALL:
    case MQRC_CHAR_ATTRS_TOO_SHORT:
      return MQCC_WARNING;
    default:
      return MQCC_FAILED;
  }
}

void RunCall(PMQLONG pCompCode, PMQLONG pReason, const std::function<MQLONG()>& body) {
  MQLONG reason;
  try {
    reason = body();
  } catch (const std::bad_alloc&) {
    reason = MQRC_STORAGE_NOT_AVAILABLE;
  } catch (...) {
    reason = MQRC_UNEXPECTED_ERROR;
  }
  if (pCompCode != nullptr) *pCompCode = CompletionFor(reason);
  if (pReason != nullptr) *pReason = reason;
}

MQLONG ConnectForAgent(std::string_view qmgr, MQHCONN& out) {
  MQLONG rc = Connect(qmgr, out);
  if (rc != MQRC_NONE) return rc == MQRC_ALREADY_CONNECTED ? MQRC_ANOTHER_Q_MGR_CONNECTED : rc;
  FindConnection(out)->agent_owned = true;
  return MQRC_NONE;
}

void DisconnectAgent(MQHCONN hconn) { Disconnect(hconn); }

LockedConnection LockConnection(MQHCONN hconn) {
  LockedConnection locked;
  locked.conn = FindConnection(hconn);
  if (locked.conn != nullptr) locked.lock = std::unique_lock(locked.conn->mutex);
  return locked;
}

OpenObject* LockedConnection::Object(MQHOBJ hobj) const {
  auto it = conn->objects.find(hobj);
  return it == conn->objects.end() ? nullptr : &it->second;
}

}  // namespace guard::mq

using guard::mq::RunCall;

extern "C" void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    if (pHconn == nullptr) return MQRC_HCONN_ERROR;
    *pHconn = MQHC_UNUSABLE_HCONN;
    std::string name = pQMgrName == nullptr ? std::string() : guard::mq::FieldText(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQLONG rc = guard::mq::Connect(name, h);
    if (rc == MQRC_NONE || rc == MQRC_ALREADY_CONNECTED) *pHconn = h;
    return rc;
  });
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    if (pHconn == nullptr) return MQRC_HCONN_ERROR;
    auto conn = guard::mq::FindConnection(*pHconn);
    if (conn == nullptr || conn->agent_owned) return MQRC_HCONN_ERROR;
    guard::mq::Disconnect(*pHconn);
    *pHconn = MQHC_UNUSABLE_HCONN;
    return MQRC_NONE;
  });
}
