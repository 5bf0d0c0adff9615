// The MQI calls of the client binding after MQCONN: each call's arguments
// go to the server-connection end, whose queue manager performs the call,
// and what the call wrote comes back into the caller's records. A caller's
// record is read only as far as its version says it reaches, and written
// back as far; a record that is not what it claims travels with its
// identifier and version only, and the server's checks refuse it as a
// local call would.
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/mq/call_outcome.h"
#include "platform/mq/client_connection.h"
#include "platform/mq/client_protocol.h"
#include "platform/mq/records.h"

namespace guard::mq {
namespace {

constexpr size_t kRecordHead = 8;  // StrucId and Version

struct Layout {
  const char* id;
  MQLONG first;  // versions first..last reach size[version - first]
  MQLONG last;
  std::vector<size_t> sizes;
};

template <typename T>
const Layout& LayoutOf();
template <>
const Layout& LayoutOf<MQMD>() {
  static const Layout layout{"MD  ", MQMD_VERSION_1, MQMD_VERSION_2, {sizeof(MQMD1), sizeof(MQMD)}};
  return layout;
}
template <>
const Layout& LayoutOf<MQGMO>() {
  static const Layout layout{"GMO ", MQGMO_VERSION_1, MQGMO_VERSION_3,
                             {offsetof(MQGMO, MatchOptions), offsetof(MQGMO, MsgToken), sizeof(MQGMO)}};
  return layout;
}
// The put options and the object descriptor have one version; a later one
// is taken as it.
template <>
const Layout& LayoutOf<MQPMO>() {
  static const Layout layout{"PMO ", MQPMO_VERSION_1, INT32_MAX, {sizeof(MQPMO)}};
  return layout;
}
template <>
const Layout& LayoutOf<MQOD>() {
  static const Layout layout{"OD  ", MQOD_VERSION_1, INT32_MAX, {sizeof(MQOD)}};
  return layout;
}

template <typename T>
T Template();
template <>
MQMD Template() {
  return {MQMD_DEFAULT};
}
template <>
MQGMO Template() {
  return {MQGMO_DEFAULT};
}
template <>
MQPMO Template() {
  return {MQPMO_DEFAULT};
}
template <>
MQOD Template() {
  return {MQOD_DEFAULT};
}

// How much of a caller's record its identifier and version say there is.
template <typename T>
size_t Reach(const T* record) {
  const Layout& layout = LayoutOf<T>();
  MQLONG version = 0;
  std::memcpy(&version, reinterpret_cast<const char*>(record) + 4, sizeof version);
  if (std::memcmp(record, layout.id, 4) != 0 || version < layout.first || version > layout.last) return kRecordHead;
  size_t index = std::min(static_cast<size_t>(version - layout.first), layout.sizes.size() - 1);
  return layout.sizes[index];
}

// A caller's record and how far it reaches, or nothing for a null pointer.
template <typename T>
struct CallerRecord {
  explicit CallerRecord(T* caller) : caller_(caller) {
    if (caller == nullptr) return;
    reach_ = Reach(caller);
    T copy = Template<T>();
    std::memcpy(static_cast<void*>(&copy), caller, reach_);
    value = copy;
  }
  void WriteBack(const T& changed) const {
    if (caller_ != nullptr) std::memcpy(static_cast<void*>(caller_), &changed, reach_);
  }

  std::optional<T> value;

 private:
  T* caller_;
  size_t reach_ = 0;
};

template <typename T>
std::optional<std::vector<T>> CallerArray(const T* array, size_t count) {
  if (array == nullptr) return std::nullopt;
  return std::vector<T>(array, array + count);
}

template <typename T>
void CopyBack(const std::vector<T>& from, T* to) {
  if (to != nullptr && !from.empty()) std::memcpy(to, from.data(), from.size() * sizeof(T));
}

bool AnyReply(ClientConnection&) { return true; }

// One call on a client connection: its request out, its reply decoded and
// then seen by `accept` while the call still holds the connection. A reply
// that is malformed or not accepted breaks the connection.
template <typename Reply, typename Accept = bool (*)(ClientConnection&)>
MQLONG Exchange(MQHCONN hconn, uint8_t type, const std::vector<uint8_t>& request, Reply& reply,
                size_t reply_limit = 0, Accept accept = AnyReply) {
  LockedClient conn = LockClient(hconn);
  if (!conn) return MQRC_HCONN_ERROR;
  std::vector<uint8_t> bytes;
  if (MQLONG rc = conn->Call(type, request, bytes, reply_limit); rc != MQRC_NONE) return rc;
  if (!Decode(bytes, reply) || !accept(*conn.conn)) {
    conn->End();
    return MQRC_CONNECTION_BROKEN;
  }
  return MQRC_NONE;
}

MQLONG PutCall(MQHCONN hconn, uint8_t type, MQHOBJ hobj, MQOD* od, MQMD* md, MQPMO* pmo, MQLONG length,
               const void* buffer) {
  {
    LockedClient conn = LockClient(hconn);
    if (!conn) return MQRC_HCONN_ERROR;
    if (length > conn->max_msg_length) return MQRC_MSG_TOO_BIG_FOR_CHANNEL;
  }
  CallerRecord<MQOD> caller_od(od);
  CallerRecord<MQMD> caller_md(md);
  CallerRecord<MQPMO> caller_pmo(pmo);
  PutRequest request{hobj, caller_od.value, caller_md.value, caller_pmo.value, length, std::nullopt};
  if (buffer != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    request.data.emplace(bytes, bytes + std::max<MQLONG>(length, 0));
  }
  PutReply reply;
  if (MQLONG rc = Exchange(hconn, type, Encode(request), reply); rc != MQRC_NONE) return rc;
  caller_md.WriteBack(reply.md);
  caller_pmo.WriteBack(reply.pmo);
  return reply.outcome.reason;
}

}  // namespace
}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQOPEN(MQHCONN Hconn, PMQOD pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                       PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    OpenRequest request{CallerRecord<MQOD>(pObjDesc).value, Options, pHobj != nullptr};
    HandleReply reply;
    if (MQLONG rc = Exchange(Hconn, kCallOpen, Encode(request), reply); rc != MQRC_NONE) return rc;
    if (pHobj != nullptr) *pHobj = reply.hobj;
    return reply.outcome.reason;
  });
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    CloseRequest request{pHobj != nullptr ? std::optional<MQHOBJ>(*pHobj) : std::nullopt, Options};
    HandleReply reply;
    if (MQLONG rc = Exchange(Hconn, kCallClose, Encode(request), reply); rc != MQRC_NONE) return rc;
    if (pHobj != nullptr) *pHobj = reply.hobj;
    return reply.outcome.reason;
  });
}

extern "C" void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQGMO pGetMsgOpts, MQLONG BufferLength,
                      PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    CallerRecord<MQMD> md(pMsgDesc);
    CallerRecord<MQGMO> gmo(pGetMsgOpts);
    GetRequest request{Hobj, md.value, gmo.value, BufferLength, pBuffer != nullptr,
                       pDataLength != nullptr ? std::optional<MQLONG>(*pDataLength) : std::nullopt};
    const size_t room = static_cast<size_t>(std::max<MQLONG>(BufferLength, 0));
    GetReply reply;
    MQLONG rc = Exchange(Hconn, kCallGet, Encode(request), reply, room, [&](ClientConnection& conn) {
      if (reply.data.size() > room || (pBuffer == nullptr && !reply.data.empty())) return false;
      // The message is here: the server may let it go. Should this not
      // reach it, the server backs the message out and delivers it again.
      if (reply.held) conn.Tell(kCallConfirm, {});
      return true;
    });
    if (rc != MQRC_NONE) return rc;
    md.WriteBack(reply.md);
    gmo.WriteBack(reply.gmo);
    if (!reply.data.empty()) std::memcpy(pBuffer, reply.data.data(), reply.data.size());
    if (pDataLength != nullptr) *pDataLength = reply.data_length;
    return reply.outcome.reason;
  });
}

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
                      PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    return PutCall(Hconn, kCallPut, Hobj, nullptr, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer);
  });
}

extern "C" void MQPUT1(MQHCONN Hconn, PMQOD pObjDesc, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
                       PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    return PutCall(Hconn, kCallPut1, 0, pObjDesc, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer);
  });
}

// The unit of work is the server's connection's: a channel that breaks
// before the reply leaves it backed out there.
MQLONG SyncpointCall(MQHCONN hconn, uint8_t type) {
  Outcome reply;
  if (MQLONG rc = Exchange(hconn, type, {}, reply); rc != MQRC_NONE) return rc;
  return reply.reason;
}

extern "C" void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG { return SyncpointCall(Hconn, kCallCommit); });
}

extern "C" void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG { return SyncpointCall(Hconn, kCallBackout); });
}

extern "C" void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors, MQLONG IntAttrCount,
                      PMQLONG pIntAttrs, MQLONG CharAttrLength, PMQCHAR pCharAttrs, PMQLONG pCompCode,
                      PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    auto* chars = reinterpret_cast<uint8_t*>(pCharAttrs);
    InquireRequest request{Hobj,
                           SelectorCount,
                           CallerArray(pSelectors, SelectorsCarried(SelectorCount)),
                           IntAttrCount,
                           CallerArray(pIntAttrs, IntsCarried(IntAttrCount)),
                           CharAttrLength,
                           CallerArray(chars, CharsCarried(CharAttrLength))};
    InquireReply reply;
    MQLONG rc = Exchange(Hconn, kCallInquire, Encode(request), reply, 0, [&](ClientConnection&) {
      return reply.ints.size() == (request.ints ? request.ints->size() : 0) &&
             reply.chars.size() == (request.chars ? request.chars->size() : 0);
    });
    if (rc != MQRC_NONE) return rc;
    CopyBack(reply.ints, pIntAttrs);
    CopyBack(reply.chars, chars);
    return reply.outcome.reason;
  });
}
