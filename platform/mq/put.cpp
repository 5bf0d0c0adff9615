// MQPUT and MQPUT1: completing the message descriptor (ids, defaults,
// context) and storing the message, with a transmission-queue header in
// front when it is bound for another queue manager; under syncpoint, in the
// connection's unit of work.
#include <pwd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/mq/connection.h"
#include "platform/mq/message_ids.h"
#include "platform/mq/names.h"
#include "platform/mq/objects.h"
#include "platform/mq/records.h"
#include "platform/mq/wait.h"

namespace guard::mq {
namespace {

constexpr MQLONG kContextOptions = MQPMO_DEFAULT_CONTEXT | MQPMO_PASS_IDENTITY_CONTEXT | MQPMO_PASS_ALL_CONTEXT |
                                   MQPMO_SET_IDENTITY_CONTEXT | MQPMO_SET_ALL_CONTEXT | MQPMO_NO_CONTEXT;
constexpr MQLONG kKnownPutOptions = 0x7FFF;
constexpr MQLONG kMaxPriority = 9;

MQLONG CheckPut(const OpenObject& object, const MQMD* md, const MQPMO* pmo, MQLONG length, const void* buffer) {
  if ((object.options & MQOO_OUTPUT) == 0) return MQRC_NOT_OPEN_FOR_OUTPUT;
  if (md == nullptr || std::memcmp(md->StrucId, "MD  ", 4) != 0 || md->Version < MQMD_VERSION_1 ||
      md->Version > MQMD_VERSION_2) {
    return MQRC_MD_ERROR;
  }
  if (pmo == nullptr || std::memcmp(pmo->StrucId, "PMO ", 4) != 0 || pmo->Version < MQPMO_VERSION_1) {
    return MQRC_PMO_ERROR;
  }
  if (length < 0) return MQRC_BUFFER_LENGTH_ERROR;
  if (buffer == nullptr && length > 0) return MQRC_BUFFER_ERROR;
  MQLONG options = pmo->Options;
  if ((options & ~kKnownPutOptions) != 0) return MQRC_OPTIONS_ERROR;
  if (std::popcount(static_cast<uint32_t>(options & kContextOptions)) > 1) return MQRC_OPTIONS_ERROR;
  if ((options & MQPMO_SYNCPOINT) != 0 && (options & MQPMO_NO_SYNCPOINT) != 0) return MQRC_OPTIONS_ERROR;
  if ((options & (MQPMO_PASS_IDENTITY_CONTEXT | MQPMO_PASS_ALL_CONTEXT)) != 0) return MQRC_CONTEXT_HANDLE_ERROR;
  if ((options & MQPMO_SET_IDENTITY_CONTEXT) != 0 &&
      (object.options & (MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT)) == 0) {
    return MQRC_NOT_OPEN_FOR_SET_IDENT;
  }
  if ((options & MQPMO_SET_ALL_CONTEXT) != 0 && (object.options & MQOO_SET_ALL_CONTEXT) == 0) {
    return MQRC_NOT_OPEN_FOR_SET_ALL;
  }
  if (md->Persistence < MQPER_NOT_PERSISTENT || md->Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
    return MQRC_PERSISTENCE_ERROR;
  }
  if (md->Priority < MQPRI_PRIORITY_AS_Q_DEF) return MQRC_PRIORITY_ERROR;
  return MQRC_NONE;
}

std::string UserName() {
  char buf[1024];
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(geteuid());
}

void SetIdentityContext(const Connection& conn, MQMD& md) {
  SetField(md.UserIdentifier, conn.user.empty() ? UserName() : conn.user);
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  SetField(md.ApplIdentityData, "");
}

void SetOriginContext(MQMD& md) {
  md.PutApplType = MQAT_UNIX;
  SetField(md.PutApplName, program_invocation_short_name);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 10000000));
  std::memcpy(md.PutDate, stamp, MQ_PUT_DATE_LENGTH);
  std::memcpy(md.PutTime, stamp + MQ_PUT_DATE_LENGTH, MQ_PUT_TIME_LENGTH);
  SetField(md.ApplOriginData, "");
}

void ClearContext(MQMD& md) {
  SetField(md.UserIdentifier, "");
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  SetField(md.ApplIdentityData, "");
  md.PutApplType = MQAT_NO_CONTEXT;
  SetField(md.PutApplName, "");
  SetField(md.PutDate, "");
  SetField(md.PutTime, "");
  SetField(md.ApplOriginData, "");
}

// The descriptor the message is stored with: the caller's fields, its ids,
// the queue's defaults and the context the put options ask for.
MQLONG CompleteDescriptor(const Connection& conn, const OpenObject& object, const MQMD& caller, MQLONG options,
                          MQMD& md) {
  MQLONG rc = MQRC_NONE;
  if (caller.Version >= MQMD_VERSION_2) {
    md = caller;
  } else {
    md = FromMd1(ToMd1(caller));
  }
  md.Version = MQMD_VERSION_2;
  if ((options & MQPMO_NEW_MSG_ID) != 0 || IsNoneId(md.MsgId)) NewMessageId(md.MsgId);
  if ((options & MQPMO_NEW_CORREL_ID) != 0) NewMessageId(md.CorrelId);
  if (md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF) md.Persistence = object.def_persistence;
  if (md.Priority == MQPRI_PRIORITY_AS_Q_DEF) md.Priority = object.def_priority;
  if (md.Priority > kMaxPriority) {
    md.Priority = kMaxPriority;
    rc = MQRC_PRIORITY_EXCEEDS_MAXIMUM;
  }
  if (md.CodedCharSetId == MQCCSI_Q_MGR) md.CodedCharSetId = conn.ccsid;
  md.BackoutCount = 0;
  if ((options & MQPMO_NO_CONTEXT) != 0) {
    ClearContext(md);
  } else if ((options & MQPMO_SET_ALL_CONTEXT) == 0) {
    if ((options & MQPMO_SET_IDENTITY_CONTEXT) == 0) SetIdentityContext(conn, md);
    SetOriginContext(md);
  }
  return rc;
}

// Hands back what the queue manager chose: ids and context.
void ReturnDescriptor(const MQMD& md, MQMD& caller) {
  CopyField(caller.MsgId, md.MsgId);
  CopyField(caller.CorrelId, md.CorrelId);
  ForContextFields(caller, md, CopyField);
}

MQLONG StoreOnQueue(Connection& conn, const OpenObject& object, const MQMD& md, Bytes body, int64_t* pending,
                    const ChannelCommit* commit) {
  if (!object.remote) return conn.store->Put(object.queue, md, body, pending, commit);
  MQXQH xqh;
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = MQXQH_VERSION_1;
  SetField(xqh.RemoteQName, object.remote_queue);
  SetField(xqh.RemoteQMgrName, object.remote_qmgr);
  xqh.MsgDesc = ToMd1(md);
  std::vector<uint8_t> wire(kXqhWireSize + body.size());
  ByteWriter w(wire);
  if (!WriteXqh(w, xqh) || !w.WriteBytes(body)) return MQRC_UNEXPECTED_ERROR;
  // The separate descriptor describes what the body starts with: the header.
  MQMD outer = md;
  std::memcpy(outer.Format, MQFMT_XMIT_Q_HEADER, MQ_FORMAT_LENGTH);
  outer.Encoding = MQENC_NATIVE;
  outer.CodedCharSetId = conn.ccsid;
  return conn.store->Put(object.queue, outer, wire, pending, commit);
}

// Stores the message on its queue, or under syncpoint in the unit of work.
// A message that a receiving channel end puts commits the channel's
// sequence number with it, once.
MQLONG StoreMessage(Connection& conn, const OpenObject& object, const MQMD& md, Bytes body, bool syncpoint) {
  int64_t pending = 0;
  const ChannelCommit* commit = conn.channel_commit ? &*conn.channel_commit : nullptr;
  MQLONG rc = StoreOnQueue(conn, object, md, body, syncpoint ? &pending : nullptr, commit);
  if (rc == MQRC_NONE) {
    if (syncpoint) conn.unit_of_work.push_back(pending);
    conn.channel_commit.reset();
  }
  return rc;
}

MQLONG PutMessage(Connection& conn, const OpenObject& object, MQMD* pMsgDesc, MQPMO* pPutMsgOpts, MQLONG length,
                  const void* buffer) {
  MQLONG rc = CheckPut(object, pMsgDesc, pPutMsgOpts, length, buffer);
  if (rc != MQRC_NONE) return rc;
  MQMD md;
  MQLONG warning = CompleteDescriptor(conn, object, *pMsgDesc, pPutMsgOpts->Options, md);
  Bytes body(static_cast<const uint8_t*>(buffer), static_cast<size_t>(length));
  const bool syncpoint = (pPutMsgOpts->Options & MQPMO_SYNCPOINT) != 0;
  if ((rc = StoreMessage(conn, object, md, body, syncpoint)) != MQRC_NONE) return rc;
  if (!syncpoint) AnnounceChange();
  ReturnDescriptor(md, *pMsgDesc);
  SetField(pPutMsgOpts->ResolvedQName, object.remote ? object.remote_queue : object.queue);
  SetField(pPutMsgOpts->ResolvedQMgrName, object.remote ? object.remote_qmgr : conn.qmgr);
  return warning;
}

// The open options a single put implies.
MQLONG OptionsForPut1(const MQPMO* pmo) {
  MQLONG options = MQOO_OUTPUT;
  if (pmo == nullptr) return options;
  if ((pmo->Options & MQPMO_SET_IDENTITY_CONTEXT) != 0) options |= MQOO_SET_IDENTITY_CONTEXT;
  if ((pmo->Options & MQPMO_SET_ALL_CONTEXT) != 0) options |= MQOO_SET_ALL_CONTEXT;
  if ((pmo->Options & MQPMO_FAIL_IF_QUIESCING) != 0) options |= MQOO_FAIL_IF_QUIESCING;
  return options;
}

}  // namespace
}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
                      PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    LockedConnection conn = LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    OpenObject* object = conn.Object(Hobj);
    if (object == nullptr) return MQRC_HOBJ_ERROR;
    return PutMessage(*conn.conn, *object, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer);
  });
}

extern "C" void MQPUT1(MQHCONN Hconn, PMQOD pObjDesc, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
                       PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    LockedConnection conn = LockConnection(Hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    if (pObjDesc == nullptr) return MQRC_OD_ERROR;
    OpenObject object;
    MQLONG rc = ResolveObject(*conn.conn, *pObjDesc, OptionsForPut1(pPutMsgOpts), object);
    if (rc != MQRC_NONE) return rc;
    return PutMessage(*conn.conn, object, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer);
  });
}
