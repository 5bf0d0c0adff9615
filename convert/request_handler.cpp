#include "convert/request_handler.h"

#include <cstring>

#include "core/status.h"
#include "keystore/engine.h"
#include "keystore/protocol.h"
#include "keystore/wiped.h"

namespace guard::convert {
namespace {

size_t RecordReply(MutableBytes reply, OPEN_RPLY head, int status, const CLN_REC& rec) {
  head.rcode = status;
  if (status != kOk) return WriteOpenReply(reply, head);
  return WriteRecordReply(reply, DB_RPLY{head, rec});
}

size_t Serve(const DB_REQ& req, MutableBytes reply) {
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
      head.rcode = engine.header().nRecs;
      return WriteOpenReply(reply, head);
    case REQID_GETFIRST:
      return RecordReply(reply, head, engine.DBGetFirst(rec.get(), nullptr, handle, StorageEngine::kRecordAndKey),
                         *rec);
    case REQID_GETNEXT:
      return RecordReply(reply, head, engine.DBGetNext(rec.get(), nullptr, handle, StorageEngine::kRecordAndKey),
                         *rec);
    case REQID_RETRIEVE:
      if (!IsValidKey(req.key)) return RecordReply(reply, head, kInvalidKeySize, *rec);
      return RecordReply(reply, head, engine.DBRetrieveRec(rec.get(), req.key, handle), *rec);
    default:
      head.rcode = kInvalidRequest;
      return WriteOpenReply(reply, head);
  }
}

}  // namespace

int ConverterRequest(Bytes request, MutableBytes reply, size_t& replyLen) {
  const int16_t code = RequestCodeOf(request);
  DB_REQ req;
  std::memset(&req, 0, sizeof req);
  if (request.size() != kDbReqSize || !ReadRequest(request, req)) {
    replyLen = WriteOpenReply(reply, OPEN_RPLY{code, kInvalidRequest, 0});
    return kOk;
  }
  replyLen = Serve(req, reply);
  return kOk;
}

}  // namespace guard::convert
