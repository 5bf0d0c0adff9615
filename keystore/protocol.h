// The database protocol between the client API and the database server.
//
// One request record and one reply record per connection, each framed by a
// 4-byte big-endian length. All numbers are big-endian, reserved bytes zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "keystore/records.h"

namespace guard {

enum dbRequest : int16_t {
  INVALID_DBRQST = 79,
  REQID_OPEN = 80,
  REQID_CLOSE = 81,
  REQID_GET = 82,  // never sent; answered as an invalid request
  REQID_GETFIRST = 83,
  REQID_RETRIEVE = 84,
  REQID_GETNEXT = 85,
  REQID_UPDATE = 86,
  REQID_INSERT = 87,
  REQID_DELETE = 88,
  REQID_NRECORDS = 89,
  REQID_SHUTDOWN = 90,
  REQID_FIRSTKEY = 91,
  REQID_NEXTKEY = 92,
  REQID_RESET = 93,
  REQID_GETFIRSTUSER = 94,
  REQID_GETNEXTUSER = 95,
  REQID_REFRESHFROMLDAP = 96,
  // The id of a user the database holds whose id looks like the key's, in
  // the reply's key; 1537 when none does or the key's id itself is held.
  REQID_LOOKALIKE = 97,
};

// A database handle as the server issues it.
using CLN_HND = int32_t;

struct DB_REQ {
  int16_t req_id;
  CLN_HND cHnd;
  KEY key;
};

struct UPD_REQ {
  DB_REQ rqst;
  CLN_REC dbRec;
};

struct OPEN_RPLY {
  int16_t rply_id;
  int32_t rcode;
  CLN_HND cHnd;
};

struct DB_RPLY {
  OPEN_RPLY openRply;
  CLN_REC dbRec;
};

struct KEY_RPLY {
  OPEN_RPLY openRply;
  KEY Key;
};

inline constexpr size_t kDbReqSize = 60;
inline constexpr size_t kUpdReqSize = 2780;
inline constexpr size_t kOpenRplySize = 12;
inline constexpr size_t kDbRplySize = 2732;
inline constexpr size_t kKeyRplySize = 64;
static_assert(kDbReqSize == 2 + 2 + 4 + kKeySize + 2);
static_assert(kUpdReqSize == kDbReqSize + kClnRecSize + 2);
static_assert(kDbRplySize == kOpenRplySize + kClnRecSize + 2);
static_assert(kKeyRplySize == kOpenRplySize + kKeySize + 2);
// The largest request and reply, the buffers of one exchange.
inline constexpr size_t kMaxRequestSize = kUpdReqSize;
inline constexpr size_t kMaxReplySize = kDbRplySize;

// The exact frame length of a request of this code: the update and insert
// requests carry a record, every other code is a bare request.
size_t RequestSizeFor(int16_t code);

// The request code at the front of a request, INVALID_DBRQST when too short.
int16_t RequestCodeOf(Bytes request);

// Each writer emits exactly the record's wire size and returns it, or 0 when
// the buffer is too small. Each reader needs at least the record's size.
size_t WriteRequest(MutableBytes out, const DB_REQ& req);
size_t WriteUpdateRequest(MutableBytes out, const UPD_REQ& req);
size_t WriteOpenReply(MutableBytes out, const OPEN_RPLY& reply);
size_t WriteRecordReply(MutableBytes out, const DB_RPLY& reply);
size_t WriteKeyReply(MutableBytes out, const KEY_RPLY& reply);
bool ReadRequest(Bytes in, DB_REQ& req);
bool ReadUpdateRequest(Bytes in, UPD_REQ& req);
bool ReadOpenReply(Bytes in, OPEN_RPLY& reply);
bool ReadRecordReply(Bytes in, DB_RPLY& reply);
bool ReadKeyReply(Bytes in, KEY_RPLY& reply);

}  // namespace guard
