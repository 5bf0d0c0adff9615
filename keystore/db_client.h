// Client API of the user-key database.
//
// Each call builds one request, performs one exchange (a socket connection to
// the database server, or the in-process handler) and returns the reply's
// status; a transport failure comes back the same way, so callers see one
// status. Handles belong to the server: open one, use it for any number of
// calls, close it.
#pragma once

#include "keystore/protocol.h"
#include "keystore/records.h"

namespace guard {

// The new handle, or 0 when the status is not 0.
int OpenPLRSDB(CLN_HND& handle);
int ClosePLRSDB(CLN_HND handle);
// The number of live records, or an error status, in one value.
int EmptyPLRSDB(CLN_HND handle);
// Stops the server; the handle is set from the reply (0 on failure).
int ShutDownPLRSDB(CLN_HND& handle);
int DeleteRec(const KEY& key, CLN_HND handle);
int UpdateRec(const CLN_REC& rec, const KEY& key, CLN_HND handle);
int InsertRec(const CLN_REC& rec, const KEY& key, CLN_HND handle);
// The reading calls leave `rec` or `key` unchanged unless the status is 0.
int RetrieveRec(CLN_REC& rec, const KEY& key, CLN_HND handle);
int GetFirst(CLN_REC& rec, CLN_HND handle);
int GetNext(CLN_REC& rec, CLN_HND handle);
int GetFirstUser(CLN_REC& rec, CLN_HND handle, const KEY& prefix);
int GetNextUser(CLN_REC& rec, CLN_HND handle, const KEY& prefix);
int GetFirstKey(KEY& key, CLN_HND handle);
int GetNextKey(KEY& key, CLN_HND handle);
int GetLookAlikeKey(const KEY& id, KEY& lookAlike, CLN_HND handle);
int ResetDB();
int ImportUsersFromLDAP();

// RetrieveRec on the calling thread's own handle, which stays open from one
// lookup to the next while the server process that issued it lives, so that
// a lookup costs one request. `openFailed` tells that the status is that of
// opening the handle.
int RetrieveRecOnThreadHandle(CLN_REC& rec, const KEY& key, bool& openFailed);

// A database handle, closed when the object goes.
class DatabaseHandle {
 public:
  DatabaseHandle() = default;
  ~DatabaseHandle() {
    if (open_) ClosePLRSDB(handle_);
  }
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  int Open() {
    const int status = OpenPLRSDB(handle_);
    open_ = status == 0;
    return status;
  }
  CLN_HND get() const { return handle_; }

 private:
  CLN_HND handle_ = 0;
  bool open_ = false;
};

}  // namespace guard
