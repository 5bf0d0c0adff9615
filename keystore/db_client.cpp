#include "keystore/db_client.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "core/status.h"
#include "keystore/transport.h"

namespace guard {
namespace {

// One exchange: the request as the caller built it, the raw reply and its
// fixed head.
class Call {
 public:
  Call(int16_t code, CLN_HND handle) {
    std::memset(&request_, 0, sizeof request_);
    request_.rqst.req_id = code;
    request_.rqst.cHnd = handle;
  }
  ~Call() { raw_.fill(0); }

  Call& WithKey(const KEY& key) {
    request_.rqst.key = key;
    return *this;
  }
  Call& WithRecord(const CLN_REC& rec) {
    request_.dbRec = rec;
    withRecord_ = true;
    return *this;
  }

  // The server's status, or the transport's.
  int Run() {
    std::array<uint8_t, kMaxRequestSize> wire{};
    size_t size = withRecord_ ? WriteUpdateRequest(wire, request_) : WriteRequest(wire, request_.rqst);
    int status = KeyHostRequest(Bytes(wire).first(size), raw_, length_);
    wire.fill(0);
    if (status != kOk) return status;
    if (!ReadOpenReply(Bytes(raw_).first(length_), head_)) return SystemError(EPROTO);
    return head_.rcode;
  }

  // Runs the call and, on success, takes the record of a DB_RPLY.
  int RunForRecord(CLN_REC& rec) {
    int status = Run();
    if (status != kOk) return status;
    DB_RPLY reply;
    if (length_ != kDbRplySize || !ReadRecordReply(Bytes(raw_).first(length_), reply)) return SystemError(EPROTO);
    rec = reply.dbRec;
    std::memset(&reply, 0, sizeof reply);
    return kOk;
  }

  // Runs the call and, on success, takes the key of a KEY_RPLY.
  int RunForKey(KEY& key) {
    int status = Run();
    if (status != kOk) return status;
    KEY_RPLY reply;
    if (length_ != kKeyRplySize || !ReadKeyReply(Bytes(raw_).first(length_), reply)) return SystemError(EPROTO);
    key = reply.Key;
    return kOk;
  }

  CLN_HND ReplyHandle() const { return head_.cHnd; }

 private:
  UPD_REQ request_;
  bool withRecord_ = false;
  std::array<uint8_t, kMaxReplySize> raw_{};
  size_t length_ = 0;
  OPEN_RPLY head_{};
};

}  // namespace

int OpenPLRSDB(CLN_HND& handle) {
  Call call(REQID_OPEN, 0);
  int status = call.Run();
  handle = status == kOk ? call.ReplyHandle() : 0;
  return status;
}

int ClosePLRSDB(CLN_HND handle) { return Call(REQID_CLOSE, handle).Run(); }

int EmptyPLRSDB(CLN_HND handle) { return Call(REQID_NRECORDS, handle).Run(); }

int ShutDownPLRSDB(CLN_HND& handle) {
  Call call(REQID_SHUTDOWN, handle);
  int status = call.Run();
  handle = status == kOk ? call.ReplyHandle() : 0;
  return status;
}

int DeleteRec(const KEY& key, CLN_HND handle) { return Call(REQID_DELETE, handle).WithKey(key).Run(); }

int UpdateRec(const CLN_REC& rec, const KEY& key, CLN_HND handle) {
  return Call(REQID_UPDATE, handle).WithKey(key).WithRecord(rec).Run();
}

int InsertRec(const CLN_REC& rec, const KEY& key, CLN_HND handle) {
  return Call(REQID_INSERT, handle).WithKey(key).WithRecord(rec).Run();
}

int RetrieveRec(CLN_REC& rec, const KEY& key, CLN_HND handle) {
  return Call(REQID_RETRIEVE, handle).WithKey(key).RunForRecord(rec);
}

int GetFirst(CLN_REC& rec, CLN_HND handle) { return Call(REQID_GETFIRST, handle).RunForRecord(rec); }

int GetNext(CLN_REC& rec, CLN_HND handle) { return Call(REQID_GETNEXT, handle).RunForRecord(rec); }

int GetFirstUser(CLN_REC& rec, CLN_HND handle, const KEY& prefix) {
  return Call(REQID_GETFIRSTUSER, handle).WithKey(prefix).RunForRecord(rec);
}

int GetNextUser(CLN_REC& rec, CLN_HND handle, const KEY& prefix) {
  return Call(REQID_GETNEXTUSER, handle).WithKey(prefix).RunForRecord(rec);
}

int GetFirstKey(KEY& key, CLN_HND handle) { return Call(REQID_FIRSTKEY, handle).RunForKey(key); }

int GetNextKey(KEY& key, CLN_HND handle) { return Call(REQID_NEXTKEY, handle).RunForKey(key); }

int ResetDB() { return Call(REQID_RESET, 0).Run(); }

int ImportUsersFromLDAP() { return Call(REQID_REFRESHFROMLDAP, 0).Run(); }

}  // namespace guard
