#include "keystore/protocol.h"

namespace guard {
namespace {

bool PutRequest(ByteWriter& out, const DB_REQ& req) {
  return out.WriteI16(req.req_id) && out.WriteZeros(2) && out.WriteI32(req.cHnd) && WriteKey(out, req.key) &&
         out.WriteZeros(2);
}

bool GetRequest(ByteReader& in, DB_REQ& req) {
  return in.ReadI16(req.req_id) && in.Skip(2) && in.ReadI32(req.cHnd) && ReadKey(in, req.key) && in.Skip(2);
}

bool PutOpenReply(ByteWriter& out, const OPEN_RPLY& reply) {
  return out.WriteI16(reply.rply_id) && out.WriteZeros(2) && out.WriteI32(reply.rcode) && out.WriteI32(reply.cHnd);
}

bool GetOpenReply(ByteReader& in, OPEN_RPLY& reply) {
  return in.ReadI16(reply.rply_id) && in.Skip(2) && in.ReadI32(reply.rcode) && in.ReadI32(reply.cHnd);
}

size_t Written(bool ok, const ByteWriter& out) { return ok ? out.written() : 0; }

}  // namespace

size_t RequestSizeFor(int16_t code) {
  return code == REQID_UPDATE || code == REQID_INSERT ? kUpdReqSize : kDbReqSize;
}

int16_t RequestCodeOf(Bytes request) {
  return request.size() >= 2 ? static_cast<int16_t>(LoadBe16(request.data())) : int16_t{INVALID_DBRQST};
}

size_t WriteRequest(MutableBytes out, const DB_REQ& req) {
  ByteWriter w(out);
  return Written(PutRequest(w, req), w);
}

size_t WriteUpdateRequest(MutableBytes out, const UPD_REQ& req) {
  ByteWriter w(out);
  return Written(PutRequest(w, req.rqst) && WriteStoredRecord(w, req.dbRec) && w.WriteZeros(2), w);
}

size_t WriteOpenReply(MutableBytes out, const OPEN_RPLY& reply) {
  ByteWriter w(out);
  return Written(PutOpenReply(w, reply), w);
}

size_t WriteRecordReply(MutableBytes out, const DB_RPLY& reply) {
  ByteWriter w(out);
  return Written(PutOpenReply(w, reply.openRply) && WriteStoredRecord(w, reply.dbRec) && w.WriteZeros(2), w);
}

size_t WriteKeyReply(MutableBytes out, const KEY_RPLY& reply) {
  ByteWriter w(out);
  return Written(PutOpenReply(w, reply.openRply) && WriteKey(w, reply.Key) && w.WriteZeros(2), w);
}

bool ReadRequest(Bytes in, DB_REQ& req) {
  ByteReader r(in);
  return GetRequest(r, req);
}

bool ReadUpdateRequest(Bytes in, UPD_REQ& req) {
  ByteReader r(in);
  return GetRequest(r, req.rqst) && ReadStoredRecord(r, req.dbRec) && r.Skip(2);
}

bool ReadOpenReply(Bytes in, OPEN_RPLY& reply) {
  ByteReader r(in);
  return GetOpenReply(r, reply);
}

bool ReadRecordReply(Bytes in, DB_RPLY& reply) {
  ByteReader r(in);
  return GetOpenReply(r, reply.openRply) && ReadStoredRecord(r, reply.dbRec) && r.Skip(2);
}

bool ReadKeyReply(Bytes in, KEY_RPLY& reply) {
  ByteReader r(in);
  return GetOpenReply(r, reply.openRply) && ReadKey(r, reply.Key) && r.Skip(2);
}

}  // namespace guard
