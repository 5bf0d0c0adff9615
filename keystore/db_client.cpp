#include "keystore/db_client.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/process_stat.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/transport.h"

namespace guard {
namespace {

// One exchange: the request as the caller built it, the raw reply and its
// fixed head. Only the bytes an exchange writes are cleared after it.
class Call {
 public:
  Call(int16_t code, CLN_HND handle) {
    std::memset(&request_, 0, sizeof request_);
    request_.req_id = code;
    request_.cHnd = handle;
  }
  ~Call() { std::fill_n(raw_.begin(), length_, 0); }

  Call& WithKey(const KEY& key) {
    request_.key = key;
    return *this;
  }
  Call& WithRecord(const CLN_REC& rec) {
    record_ = &rec;
    return *this;
  }

  // The server's status, or the transport's; with `server`, the request is
  // bound to that server process as KeyHostRequestTo binds it.
  int Run(ServerProcess* server = nullptr) {
    std::array<uint8_t, kMaxRequestSize> wire;
    const size_t size = Write(wire);
    ServerProcess any;
    int status = KeyHostRequestTo(server != nullptr ? *server : any, Bytes(wire).first(size), raw_, length_);
    std::fill_n(wire.begin(), size, 0);
    if (status != kOk) return status;
    if (!ReadOpenReply(Bytes(raw_).first(length_), head_)) return SystemError(EPROTO);
    return head_.rcode;
  }

  // Runs the call and, on success, takes the record of a DB_RPLY.
  int RunForRecord(CLN_REC& rec, ServerProcess* server = nullptr) {
    int status = Run(server);
    if (status != kOk) return status;
    if (length_ != kDbRplySize) return SystemError(EPROTO);
    // Of a whole DB_RPLY the record is read straight into `rec`.
    ByteReader r(Bytes(raw_).first(length_));
    if (!r.Skip(kOpenRplySize) || !ReadStoredRecord(r, rec)) return SystemError(EPROTO);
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
  // The request, and the record an update or insert carries.
  size_t Write(MutableBytes wire) const {
    if (record_ == nullptr) return WriteRequest(wire, request_);
    UPD_REQ update{request_, *record_};
    const size_t size = WriteUpdateRequest(wire, update);
    SecureWipe(&update, sizeof update);
    return size;
  }

  DB_REQ request_;
  const CLN_REC* record_ = nullptr;
  std::array<uint8_t, kMaxReplySize> raw_;
  size_t length_ = 0;
  OPEN_RPLY head_{};
};

// The thread's handle for single-record lookups. It stays open while the
// server process that issued it lives; it is closed when the thread ends,
// given up unclosed in a child process (the parent's), and opened anew when
// the server no longer knows it (the server was restarted, or took it back).
// Where the server process cannot be named (the in-process handler) a
// handle serves one lookup, as before.
class KeptHandle {
 public:
  KeptHandle() = default;
  KeptHandle(const KeptHandle&) = delete;
  KeptHandle& operator=(const KeptHandle&) = delete;
  ~KeptHandle() { Close(); }

  int Retrieve(CLN_REC& rec, const KEY& key, bool& openFailed) {
    openFailed = false;
    for (int attempt = 0;; ++attempt) {
      if (open_ && pid_ != CurrentProcessId()) Forget();
      if (!open_) {
        if (int status = Open(); status != kOk) {
          openFailed = true;
          return status;
        }
      }
      int status = Call(REQID_RETRIEVE, handle_).WithKey(key).RunForRecord(rec, &server_);
      if (!server_.known()) Close();
      if (status != kUnknownClient || attempt == 1) return status;
      Forget();
    }
  }

 private:
  int Open() {
    server_ = ServerProcess{};
    Call call(REQID_OPEN, 0);
    int status = call.Run(&server_);
    if (status != kOk) return status;
    handle_ = call.ReplyHandle();
    open_ = true;
    pid_ = CurrentProcessId();
    return kOk;
  }
  void Close() {
    if (open_ && pid_ == CurrentProcessId()) Call(REQID_CLOSE, handle_).Run(&server_);
    Forget();
  }
  void Forget() {
    open_ = false;
    server_ = ServerProcess{};
  }

  CLN_HND handle_ = 0;
  bool open_ = false;
  pid_t pid_ = 0;
  ServerProcess server_;
};

KeptHandle& ThreadHandle() {
  // The connection outlives the handle, whose close goes over it.
  PrepareThreadConnection();
  thread_local KeptHandle kept;
  return kept;
}

}  // namespace

int RetrieveRecOnThreadHandle(CLN_REC& rec, const KEY& key, bool& openFailed) {
  return ThreadHandle().Retrieve(rec, key, openFailed);
}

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

int GetLookAlikeKey(const KEY& id, KEY& lookAlike, CLN_HND handle) {
  return Call(REQID_LOOKALIKE, handle).WithKey(id).RunForKey(lookAlike);
}

int ResetDB() { return Call(REQID_RESET, 0).Run(); }

int ImportUsersFromLDAP() { return Call(REQID_REFRESHFROMLDAP, 0).Run(); }

}  // namespace guard
