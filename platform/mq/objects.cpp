#include "platform/mq/objects.h"

#include <bit>
#include <cstring>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

constexpr MQLONG kInputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
constexpr MQLONG kKnownOptions = 0x3FFF;
constexpr MQLONG kAccessOptions = kInputOptions | MQOO_BROWSE | MQOO_OUTPUT | MQOO_INQUIRE | MQOO_SET;

MQLONG CheckOptions(MQLONG options) {
  if ((options & ~kKnownOptions) != 0 || (options & kAccessOptions) == 0) return MQRC_OPTIONS_ERROR;
  if (std::popcount(static_cast<uint32_t>(options & kInputOptions)) > 1) return MQRC_OPTIONS_ERROR;
  return MQRC_NONE;
}

MQLONG CheckTransmissionQueue(Store& store, const std::string& name) {
  QueueDef xmitq;
  MQLONG rc = store.FindQueue(name, xmitq);
  if (rc != MQRC_NONE) return rc == MQRC_UNKNOWN_OBJECT_NAME ? MQRC_UNKNOWN_REMOTE_Q_MGR : rc;
  if (xmitq.type != MQQT_LOCAL) return MQRC_XMIT_Q_TYPE_ERROR;
  if (xmitq.usage != MQUS_TRANSMISSION) return MQRC_XMIT_Q_USAGE_ERROR;
  return MQRC_NONE;
}

// The transmission queue that carries messages to `qmgr`: a transmission
// queue of that name, a queue manager alias of that name, or the default.
MQLONG TransmissionQueueFor(Connection& conn, const std::string& qmgr, std::string& xmitq) {
  QueueDef def;
  MQLONG rc = conn.store->FindQueue(qmgr, def);
  if (rc == MQRC_NONE && def.type == MQQT_LOCAL && def.usage == MQUS_TRANSMISSION) {
    xmitq = def.name;
    return MQRC_NONE;
  }
  if (rc == MQRC_NONE && def.type == MQQT_REMOTE && def.remote_name.empty() && !def.xmit_queue.empty()) {
    xmitq = def.xmit_queue;
    return CheckTransmissionQueue(*conn.store, xmitq);
  }
  if (rc != MQRC_NONE && rc != MQRC_UNKNOWN_OBJECT_NAME) return rc;
  QmgrInfo info;
  if ((rc = conn.store->ReadQmgr(info)) != MQRC_NONE) return rc;
  if (info.default_xmit_queue.empty()) return MQRC_UNKNOWN_REMOTE_Q_MGR;
  xmitq = info.default_xmit_queue;
  return CheckTransmissionQueue(*conn.store, xmitq);
}

MQLONG ResolveRemote(Connection& conn, const std::string& queue, const std::string& qmgr,
                     const std::string& via_xmitq, OpenObject& out) {
  if ((out.options & (kInputOptions | MQOO_BROWSE)) != 0) return MQRC_OPTION_NOT_VALID_FOR_TYPE;
  out.remote = true;
  out.remote_queue = queue;
  out.remote_qmgr = qmgr;
  if (!via_xmitq.empty()) {
    out.queue = via_xmitq;
    return CheckTransmissionQueue(*conn.store, via_xmitq);
  }
  return TransmissionQueueFor(conn, qmgr, out.queue);
}

MQLONG ResolveQueue(Connection& conn, const std::string& name, const std::string& qmgr, OpenObject& out) {
  if (!IsValidName(name)) return MQRC_OBJECT_NAME_ERROR;
  out.object_name = name;
  if (!qmgr.empty() && qmgr != conn.qmgr) {
    if ((out.options & MQOO_INQUIRE) != 0) return MQRC_OPTION_NOT_VALID_FOR_TYPE;
    return ResolveRemote(conn, name, qmgr, {}, out);
  }
  QueueDef def;
  MQLONG rc = conn.store->FindQueue(name, def);
  if (rc != MQRC_NONE) return rc;
  out.def_persistence = def.def_persistence;
  out.def_priority = def.def_priority;
  if (def.type == MQQT_LOCAL) {
    out.queue = def.name;
    return MQRC_NONE;
  }
  if (def.remote_name.empty()) return MQRC_UNKNOWN_OBJECT_NAME;  // a queue manager alias is no queue
  if (def.remote_qmgr.empty() || def.remote_qmgr == conn.qmgr) {
    // Back to this queue manager: the named local queue.
    if ((out.options & (kInputOptions | MQOO_BROWSE)) != 0) return MQRC_OPTION_NOT_VALID_FOR_TYPE;
    QueueDef target;
    if ((rc = conn.store->FindQueue(def.remote_name, target)) != MQRC_NONE) return rc;
    if (target.type != MQQT_LOCAL) return MQRC_UNKNOWN_OBJECT_NAME;
    out.queue = target.name;
    return MQRC_NONE;
  }
  return ResolveRemote(conn, def.remote_name, def.remote_qmgr, def.xmit_queue, out);
}

MQLONG ResolveQmgr(Connection& conn, const MQOD& od, OpenObject& out) {
  if ((out.options & kAccessOptions) != MQOO_INQUIRE) return MQRC_OPTION_NOT_VALID_FOR_TYPE;
  std::string name = FieldText(od.ObjectName);
  std::string qmgr = FieldText(od.ObjectQMgrName);
  if (!name.empty() && name != conn.qmgr) return MQRC_OBJECT_NAME_ERROR;
  if (!qmgr.empty() && qmgr != conn.qmgr) return MQRC_OBJECT_Q_MGR_NAME_ERROR;
  out.object_name = conn.qmgr;
  return MQRC_NONE;
}

}  // namespace

MQLONG ResolveObject(Connection& conn, const MQOD& od, MQLONG options, OpenObject& out) {
  if (std::memcmp(od.StrucId, "OD  ", 4) != 0 || od.Version < MQOD_VERSION_1) return MQRC_OD_ERROR;
  MQLONG rc = CheckOptions(options);
  if (rc != MQRC_NONE) return rc;
  out = OpenObject{};
  out.type = od.ObjectType;
  out.options = options;
  switch (od.ObjectType) {
    case MQOT_Q_MGR:
      return ResolveQmgr(conn, od, out);
    case MQOT_Q:
      return ResolveQueue(conn, FieldText(od.ObjectName), FieldText(od.ObjectQMgrName), out);
    default:
      return MQRC_OBJECT_TYPE_ERROR;
  }
}

}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQOPEN(MQHCONN Hconn, PMQOD pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                       PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    LockedConnection conn = LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    if (pHobj == nullptr) return MQRC_HOBJ_ERROR;
    *pHobj = MQHO_UNUSABLE_HOBJ;
    if (pObjDesc == nullptr) return MQRC_OD_ERROR;
    OpenObject object;
    MQLONG rc = ResolveObject(*conn.conn, *pObjDesc, Options, object);
    if (rc != MQRC_NONE) return rc;
    if ((Options & kInputOptions) != 0) {
      int64_t id = 0;
      if ((rc = conn->store->AddInputOpener(object.queue, id)) != MQRC_NONE) return rc;
      object.input_opener = id;
    }
    MQHOBJ h = conn->next_object++;
    conn->objects.emplace(h, std::move(object));
    *pHobj = h;
    return MQRC_NONE;
  });
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    LockedConnection conn = LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    OpenObject* object = pHobj == nullptr ? nullptr : conn.Object(*pHobj);
    if (object == nullptr) return MQRC_HOBJ_ERROR;
    if (Options != MQCO_NONE) return MQRC_OPTIONS_ERROR;
    if (object->input_opener) {
      if (MQLONG rc = conn->store->RemoveInputOpener(*object->input_opener); rc != MQRC_NONE) return rc;
    }
    conn->objects.erase(*pHobj);
    *pHobj = MQHO_UNUSABLE_HOBJ;
    return MQRC_NONE;
  });
}
