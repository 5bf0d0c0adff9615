/*
 * Answers database requests inside this process, from its own storage engine, using the request
 * and reply formats of the key host. OwnDatabaseRequest checks and parses the bytes, Serve calls
 * the engine, and the small reply functions write the result. It serves a database under
 * construction and a read-only run in which no key host answers. In both, the file has to be open
 * in the engine before the handler is set.
 */
#include "admin/own_database.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/status.h"
#include "keystore/engine.h"
#include "keystore/protocol.h"
#include "keystore/server_wait.h"
#include "keystore/transport.h"
#include "keystore/user_id.h"
#include "core/wiped.h"

namespace guard::admin {
namespace {

size_t StatusReply(MutableBytes reply, OPEN_RPLY head, int status) {
  head.rcode = status;
  return WriteOpenReply(reply, head);
}

// On failure only the head is sent, so a partly filled record does not leave this function.
size_t RecordReply(MutableBytes reply, OPEN_RPLY head, int status, const CLN_REC& rec) {
  if (status != kOk) return StatusReply(reply, head, status);
  return WriteRecordReply(reply, DB_RPLY{head, rec});
}

size_t KeyReply(MutableBytes reply, OPEN_RPLY head, int status, const KEY& key) {
  if (status != kOk) return StatusReply(reply, head, status);
  return WriteKeyReply(reply, KEY_RPLY{head, key});
}

// Only insert and update may look at update.dbRec, since for shorter requests just the rqst part
// has been read.
size_t Serve(const UPD_REQ& update, MutableBytes reply) {
  const DB_REQ& req = update.rqst;
  StorageEngine& engine = dbHnd();
  OPEN_RPLY head{req.req_id, kOk, 0};
  CLN_HND handle = req.cHnd;
  Wiped<CLN_REC> rec;
  switch (req.req_id) {
    case REQID_OPEN:
      head.rcode = engine.NewClient(handle);
      head.cHnd = head.rcode == kOk ? handle : 0;
      return WriteOpenReply(reply, head);
    case REQID_CLOSE:
      head.rcode = engine.RemoveClient(handle);
      return WriteOpenReply(reply, head);
    case REQID_NRECORDS:
      // The record count travels in the status field, so a reply of 5 here means five records and
      // not an error.
      head.rcode = engine.header().nRecs;
      return WriteOpenReply(reply, head);
    case REQID_GETFIRST:
      // rec is passed by reference and read inside RecordReply, after the engine call has filled
      // it.
      return RecordReply(reply, head, engine.DBGetFirst(rec.get(), nullptr, handle, StorageEngine::kRecordAndKey),
                         *rec);
    case REQID_GETNEXT:
      return RecordReply(reply, head, engine.DBGetNext(rec.get(), nullptr, handle, StorageEngine::kRecordAndKey),
                         *rec);
    // The ids the database holds, which a new id must not look like.
    case REQID_FIRSTKEY:
    case REQID_NEXTKEY: {
      KEY found{};
      const int rc = req.req_id == REQID_FIRSTKEY ? engine.DBGetFirst(nullptr, &found, handle, StorageEngine::kKeyOnly)
                                                  : engine.DBGetNext(nullptr, &found, handle, StorageEngine::kKeyOnly);
      return KeyReply(reply, head, rc, found);
    }
    case REQID_LOOKALIKE: {
      KEY found{};
      return KeyReply(reply, head, FindLookAlikeIn(engine, handle, req.key, found), found);
    }
    case REQID_RETRIEVE:
      if (!IsValidKey(req.key)) return RecordReply(reply, head, kInvalidKeySize, *rec);
      return RecordReply(reply, head, engine.DBRetrieveRec(rec.get(), req.key, handle), *rec);
    case REQID_INSERT:
    case REQID_UPDATE:
      if (!IsValidKey(req.key)) return StatusReply(reply, head, kInvalidKeySize);
      // Length and form are checked before the engine is called, so a malformed record is refused
      // without changing the file.
      if (update.dbRec.recLen < 0 || !IsValidStoredRecord(update.dbRec)) {
        return StatusReply(reply, head, kInvalidRecordSize);
      }
      return StatusReply(reply, head,
                         req.req_id == REQID_INSERT ? engine.DBInsertRec(update.dbRec, req.key, handle)
                                                    : engine.DBUpdateRec(update.dbRec, req.key, handle));
    default:
      head.rcode = kInvalidRequest;
      return WriteOpenReply(reply, head);
  }
}

}  // namespace

bool DataDirectoryOnlyReadable() {
  // Only a read-only file system or missing permission counts. Another error, such as a directory
  // that does not exist, gives false and is left to the ordinary path.
  if (access(DataDirectory(), W_OK) == 0 || (errno != EROFS && errno != EACCES)) return false;
  // A key host that answers can serve the request itself, so the file is not opened here.
  return !KeyHostAnswers();
}

int ReadDatabaseFileAlone() {
  std::string path;
  int rc = DefaultDatabasePath(path);
  if (rc == kOk) rc = dbHnd().OpenDBFile(path, kStoredRecSize, FileAccess::kReadOnly);
  // Set last and only on success. Nothing in this function removes it, so it stays in force after
  // the return.
  if (rc == kOk) SetKeyHostRequestHandler(&OwnDatabaseRequest);
  return rc;
}

int OwnDatabaseRequest(Bytes request, MutableBytes reply, size_t& replyLen) {
  const int16_t code = RequestCodeOf(request);
  Wiped<UPD_REQ> req;
  // The size must match the request code exactly before either reader touches the bytes. The
  // larger size selects the form that carries a record.
  const bool parsed = request.size() == RequestSizeFor(code) &&
                      (request.size() == kUpdReqSize ? ReadUpdateRequest(request, *req)
                                                     : ReadRequest(request, req->rqst));
  replyLen = parsed ? Serve(*req, reply) : WriteOpenReply(reply, OPEN_RPLY{code, kInvalidRequest, 0});
  // A malformed or failed request is reported inside the reply; kOk says only that a reply was
  // written.
  return kOk;
}

}  // namespace guard::admin
