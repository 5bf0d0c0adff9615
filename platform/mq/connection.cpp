#include "platform/mq/connection.h"

#include "platform/mq/connection_registry.h"
#include "platform/mq/names.h"
#include "platform/mq/wait.h"

namespace guard::mq {
namespace {

using Registry = ConnectionRegistry<Connection>;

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
  if (MQLONG rc = Registry::Instance().ThreadConnection(name, hconn); rc != MQRC_NONE) return rc;
  std::shared_ptr<Connection> conn;
  MQLONG rc = OpenConnection(name, conn);
  if (rc != MQRC_NONE) return rc;
  hconn = Registry::Instance().Add(std::move(conn), true);
  return MQRC_NONE;
}

}  // namespace

// A connection that goes without MQDISC (an agent's, a client's whose
// channel broke) backs out what it did under syncpoint.
Connection::~Connection() {
  EndUnitOfWork(*this, false);
  if (held) store->ReleaseHeld(*held, false);
  for (const auto& [hobj, object] : objects) {
    if (object.input_opener) store->RemoveInputOpener(*object.input_opener);
  }
}

std::shared_ptr<Connection> FindConnection(MQHCONN hconn) { return Registry::Instance().Find(hconn); }

MQLONG ConnectForAgent(std::string_view qmgr, MQHCONN& out) {
  MQLONG rc = Connect(qmgr, out);
  if (rc != MQRC_NONE) return rc == MQRC_ALREADY_CONNECTED ? MQRC_ANOTHER_Q_MGR_CONNECTED : rc;
  FindConnection(out)->agent_owned = true;
  return MQRC_NONE;
}

void DisconnectAgent(MQHCONN hconn) { Registry::Instance().Remove(hconn); }

void CommitWithNextPut(MQHCONN hconn, std::optional<ChannelCommit> commit) {
  LockedConnection conn = LockConnection(hconn);
  if (conn) conn->channel_commit = std::move(commit);
}

MQLONG ConnectForClient(std::string_view qmgr, const std::string& user, MQHCONN& out) {
  std::shared_ptr<Connection> conn;
  MQLONG rc = OpenConnection(qmgr, conn);
  if (rc != MQRC_NONE) return rc;
  conn->user = user;
  conn->hold_gets = true;
  out = Registry::Instance().Add(std::move(conn), false);
  return MQRC_NONE;
}

MQLONG EndUnitOfWork(Connection& conn, bool commit) {
  if (conn.unit_of_work.empty()) return MQRC_NONE;
  const std::vector<int64_t> ids = std::move(conn.unit_of_work);
  conn.unit_of_work.clear();
  MQLONG rc = conn.store->Settle(ids, commit);
  if (rc != MQRC_NONE && commit) {
    // Whatever the backout does not settle now, the end of this process does.
    conn.store->Settle(ids, false);
    rc = MQRC_BACKED_OUT;
  }
  AnnounceChange();
  return rc;
}

bool Holding(MQHCONN hconn) {
  LockedConnection conn = LockConnection(hconn);
  return conn && conn->held.has_value();
}

MQLONG SettleHeld(MQHCONN hconn, bool remove) {
  LockedConnection conn = LockConnection(hconn);
  if (!conn) return MQRC_HCONN_ERROR;
  if (!conn->held) return MQRC_NONE;
  int64_t id = *conn->held;
  conn->held.reset();
  return conn->store->ReleaseHeld(id, remove);
}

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

extern "C" void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    guard::mq::LockedConnection conn = guard::mq::LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    return guard::mq::EndUnitOfWork(*conn.conn, true);
  });
}

extern "C" void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    guard::mq::LockedConnection conn = guard::mq::LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    return guard::mq::EndUnitOfWork(*conn.conn, false);
  });
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    if (pHconn == nullptr) return MQRC_HCONN_ERROR;
    MQLONG rc;
    {
      guard::mq::LockedConnection conn = guard::mq::LockConnection(*pHconn);
      if (!conn || conn->agent_owned) return MQRC_HCONN_ERROR;
      // As MQ does: a disconnect commits the unit of work.
      rc = guard::mq::EndUnitOfWork(*conn.conn, true);
    }
    guard::mq::ConnectionRegistry<guard::mq::Connection>::Instance().Remove(*pHconn);
    *pHconn = MQHC_UNUSABLE_HCONN;
    return rc;
  });
}
