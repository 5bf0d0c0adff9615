// MQGET: destructive gets, browsing with a cursor per object handle, gets
// under the cursor, gets under syncpoint, waiting, truncation and conversion
// of character data.
#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/mq/connection.h"
#include "platform/mq/convert.h"
#include "platform/mq/message_ids.h"
#include "platform/mq/names.h"
#include "platform/mq/records.h"
#include "platform/mq/wait.h"

namespace guard::mq {
namespace {

constexpr MQLONG kInputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
constexpr MQLONG kPositionOptions =
    MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT | MQGMO_BROWSE_MSG_UNDER_CURSOR | MQGMO_MSG_UNDER_CURSOR;
constexpr MQLONG kSyncpointOptions = MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT;
constexpr MQLONG kKnownGetOptions = 0x7FFFF;

struct GetRequest {
  MQLONG options = 0;
  MQLONG wait_ms = 0;
  MQLONG buffer_length = 0;
  const std::function<uint8_t*(size_t)>* place = nullptr;  // room for the bytes delivered
  MQLONG target_ccsid = 0;  // for MQGMO_CONVERT
  Match match;
};

bool Browsing(MQLONG options) {
  return (options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT | MQGMO_BROWSE_MSG_UNDER_CURSOR)) != 0;
}

// Whether the get takes this message into the connection's unit of work.
bool UnderSyncpoint(MQLONG options, const MQMD& md) {
  return (options & MQGMO_SYNCPOINT) != 0 ||
         ((options & MQGMO_SYNCPOINT_IF_PERSISTENT) != 0 && md.Persistence == MQPER_PERSISTENT);
}

MQLONG CheckGet(const OpenObject& object, const MQMD* md, const MQGMO* gmo, MQLONG length, const void* buffer,
                const MQLONG* data_length) {
  if (md == nullptr || std::memcmp(md->StrucId, "MD  ", 4) != 0 || md->Version < MQMD_VERSION_1 ||
      md->Version > MQMD_VERSION_2) {
    return MQRC_MD_ERROR;
  }
  if (gmo == nullptr || std::memcmp(gmo->StrucId, "GMO ", 4) != 0 || gmo->Version < MQGMO_VERSION_1 ||
      gmo->Version > MQGMO_VERSION_3) {
    return MQRC_GMO_ERROR;
  }
  if (length < 0) return MQRC_BUFFER_LENGTH_ERROR;
  if (buffer == nullptr && length > 0) return MQRC_BUFFER_ERROR;
  if (data_length == nullptr) return MQRC_DATA_LENGTH_ERROR;
  MQLONG options = gmo->Options;
  if ((options & ~kKnownGetOptions) != 0) return MQRC_OPTIONS_ERROR;
  if (std::popcount(static_cast<uint32_t>(options & kPositionOptions)) > 1) return MQRC_OPTIONS_ERROR;
  // One syncpoint choice at most, and none for a browse, which takes nothing.
  if (std::popcount(static_cast<uint32_t>(options & kSyncpointOptions)) > 1) return MQRC_OPTIONS_ERROR;
  if (Browsing(options) && (options & (MQGMO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT)) != 0) {
    return MQRC_OPTIONS_ERROR;
  }
  if ((options & MQGMO_WAIT) != 0 && gmo->WaitInterval < MQWI_UNLIMITED) return MQRC_WAIT_INTERVAL_ERROR;
  if (object.type != MQOT_Q) return MQRC_NOT_OPEN_FOR_INPUT;
  if (Browsing(options)) {
    if ((object.options & MQOO_BROWSE) == 0) return MQRC_NOT_OPEN_FOR_BROWSE;
  } else if ((object.options & kInputOptions) == 0) {
    return MQRC_NOT_OPEN_FOR_INPUT;
  }
  return MQRC_NONE;
}

// Ids the get must match: by version 1 both when they are not "none", from
// version 2 those the match options name.
Match MatchFor(const MQMD& md, const MQGMO& gmo) {
  MQLONG match_options = gmo.Version >= MQGMO_VERSION_2 ? gmo.MatchOptions : MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
  Match match;
  if ((match_options & MQMO_MATCH_MSG_ID) != 0 && !IsNoneId(md.MsgId)) {
    match.msg_id.emplace(md.MsgId, md.MsgId + MQ_MSG_ID_LENGTH);
  }
  if ((match_options & MQMO_MATCH_CORREL_ID) != 0 && !IsNoneId(md.CorrelId)) {
    match.correl_id.emplace(md.CorrelId, md.CorrelId + MQ_CORREL_ID_LENGTH);
  }
  return match;
}

// Converts the body when asked and needed; the reason is a warning or 0.
MQLONG ConvertBody(const GetRequest& request, Message& message) {
  if ((request.options & MQGMO_CONVERT) == 0 || message.md.CodedCharSetId == request.target_ccsid) return MQRC_NONE;
  std::vector<uint8_t> converted;
  if (std::memcmp(message.md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH) != 0 ||
      !ConvertText(message.md.CodedCharSetId, request.target_ccsid, message.body, converted)) {
    return MQRC_NOT_CONVERTED;
  }
  message.body = std::move(converted);
  message.md.CodedCharSetId = request.target_ccsid;
  return MQRC_NONE;
}

struct Delivery {
  MQLONG reason = MQRC_NONE;
  bool delivered = false;  // descriptor and length go back to the caller
  Message message;
};

// Fits a found message into the caller's buffer and says whether it may
// leave the queue (not when it is too long for a caller that does not
// accept truncation).
bool Deliver(const GetRequest& request, Message& found, Delivery& out) {
  MQLONG conversion = ConvertBody(request, found);
  size_t capacity = static_cast<size_t>(request.buffer_length);
  size_t copied = std::min(capacity, found.body.size());
  bool fits = found.body.size() <= capacity;
  bool accept = fits || (request.options & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
  if (accept && copied > 0) std::memcpy((*request.place)(copied), found.body.data(), copied);
  out.reason = !fits ? (accept ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_TRUNCATED_MSG_FAILED) : conversion;
  out.delivered = true;
  out.message = std::move(found);
  return accept;
}

MQLONG BrowseOnce(Connection& conn, OpenObject& object, const GetRequest& request, Delivery& out) {
  Message found;
  MQLONG rc;
  if ((request.options & MQGMO_BROWSE_MSG_UNDER_CURSOR) != 0) {
    if (!object.cursor) return MQRC_NO_MSG_UNDER_CURSOR;
    rc = conn.store->BrowseId(object.queue, object.cursor->id, found);
  } else {
    bool next = (request.options & MQGMO_BROWSE_NEXT) != 0 && object.cursor;
    rc = conn.store->Browse(object.queue, next ? *object.cursor : Position{}, request.match, found);
  }
  if (rc != MQRC_NONE) return rc;
  object.cursor = Position{found.priority, found.id};
  Deliver(request, found, out);
  return MQRC_NONE;
}

MQLONG TakeOnce(Connection& conn, OpenObject& object, const GetRequest& request, Delivery& out) {
  std::optional<int64_t> id;
  if ((request.options & MQGMO_MSG_UNDER_CURSOR) != 0) {
    if (!object.cursor) return MQRC_NO_MSG_UNDER_CURSOR;
    id = object.cursor->id;
  }
  // A message got under syncpoint waits in the unit of work; one a client
  // takes waits for the client to confirm it; any other leaves at once.
  bool syncpoint = false;
  int64_t held = 0;
  MQLONG rc = conn.store->Get(
      object.queue, id, request.match,
      [&](Message& found) {
        syncpoint = UnderSyncpoint(request.options, found.md);
        if (!Deliver(request, found, out)) return Take::kLeave;
        return syncpoint || conn.hold_gets ? Take::kHold : Take::kRemove;
      },
      &held);
  if (rc != MQRC_NONE || held == 0) return rc;
  if (syncpoint) {
    conn.unit_of_work.push_back(held);
  } else {
    conn.held = held;
  }
  return rc;
}

void ReturnDescriptor(const Message& message, MQMD& md) {
  MQLONG version = md.Version;
  if (version >= MQMD_VERSION_2) {
    md = message.md;
  } else {
    SetVersion1Fields(md, message.md);
  }
  md.Version = version;
}

MQLONG GetMessage(Connection& conn, OpenObject& object, MQMD& md, MQGMO& gmo, MQLONG length,
                  const std::function<uint8_t*(size_t)>& place, MQLONG& data_length) {
  GetRequest request;
  request.options = gmo.Options;
  request.wait_ms = (gmo.Options & MQGMO_WAIT) != 0 ? gmo.WaitInterval : 0;
  request.buffer_length = length;
  request.place = &place;
  request.target_ccsid = md.CodedCharSetId == MQCCSI_Q_MGR ? conn.ccsid : md.CodedCharSetId;
  bool under_cursor = (gmo.Options & (MQGMO_MSG_UNDER_CURSOR | MQGMO_BROWSE_MSG_UNDER_CURSOR)) != 0;
  if (!under_cursor) request.match = MatchFor(md, gmo);

  Delivery delivery;
  auto attempt = [&]() {
    return Browsing(request.options) ? BrowseOnce(conn, object, request, delivery)
                                     : TakeOnce(conn, object, request, delivery);
  };
  MQLONG rc = under_cursor ? attempt() : RetryWhile(MQRC_NO_MSG_AVAILABLE, request.wait_ms, attempt);
  if (rc != MQRC_NONE) return rc;
  data_length = static_cast<MQLONG>(delivery.message.body.size());
  ReturnDescriptor(delivery.message, md);
  SetField(gmo.ResolvedQName, object.queue);
  if (gmo.Version >= MQGMO_VERSION_3) gmo.ReturnedLength = std::min(length, data_length);
  return delivery.reason;
}

}  // namespace

MQLONG GetThrough(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQGMO* gmo, MQLONG length, const void* buffer,
                  MQLONG* data_length, const std::function<uint8_t*(size_t)>& place) {
  LockedConnection conn = LockConnection(hconn);
  if (!conn) return MQRC_HCONN_ERROR;
  OpenObject* object = conn.Object(hobj);
  if (object == nullptr) return MQRC_HOBJ_ERROR;
  MQLONG rc = CheckGet(*object, md, gmo, length, buffer, data_length);
  if (rc != MQRC_NONE) return rc;
  return GetMessage(*conn.conn, *object, *md, *gmo, length, place, *data_length);
}

}  // namespace guard::mq

using namespace guard::mq;

extern "C" void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQGMO pGetMsgOpts, MQLONG BufferLength,
                      PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> MQLONG {
    return GetThrough(Hconn, Hobj, pMsgDesc, pGetMsgOpts, BufferLength, pBuffer, pDataLength,
                      [pBuffer](size_t) { return static_cast<uint8_t*>(pBuffer); });
  });
}
