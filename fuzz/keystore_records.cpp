// Database records come from the file, from the socket and out of the record
// cipher: read the input as each record of both file formats and each request
// and reply of the database protocol, and check that whatever reads writes
// back to bytes that read to the same record.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/round_trip.h"
#include "keystore/protocol.h"
#include "keystore/records.h"

namespace {

// The protocol's readers and writers take whole buffers of the record's size;
// these adapt them to the streaming form of the round-trip check.
template <typename Record, size_t kSize>
void CheckProtocolRecord(guard::Bytes input, bool (*read)(guard::Bytes, Record&),
                         size_t (*write)(guard::MutableBytes, const Record&)) {
  auto readAll = [read](guard::ByteReader& in, Record& record) { return read(in.rest(), record) && in.Skip(kSize); };
  auto writeAll = [write](guard::ByteWriter& out, const Record& record) {
    std::vector<uint8_t> bytes(kSize);
    return write(bytes, record) == kSize && out.WriteBytes(guard::Bytes(bytes));
  };
  guard::fuzz::CheckRoundTrip<Record>(input, readAll, writeAll);
}

void CheckUserViews(const guard::UREC& user) {
  if (guard::UserIdOf(user).size() > guard::kUserIdSize) std::abort();
  (void)guard::IsRevoked(user);
  guard::KEY key{};
  (void)guard::MakeUserKey(guard::UserIdOf(user), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace guard;
  const Bytes input(data, size);
  fuzz::CheckRoundTrip<KEY>(input, ReadKey, WriteKey);
  fuzz::CheckRoundTrip<HEADER>(input, ReadHeader, WriteHeader);
  fuzz::CheckRoundTrip<CREC>(input, ReadControlRecord, WriteControlRecord);
  fuzz::CheckRoundTrip<SRV_KEY>(input, ReadSlotKey, WriteSlotKey);
  fuzz::CheckRoundTrip<UREC_2048>(input, ReadUser2048, WriteUser2048);
  fuzz::CheckRoundTrip<UREC>(input, ReadUser, WriteUser);
  for (size_t recSize : {kStoredRecSize, kStoredRecSize2048}) {
    auto readRecord = [recSize](ByteReader& in, CLN_REC& rec) { return ReadStoredRecord(in, rec, recSize); };
    auto writeRecord = [recSize](ByteWriter& out, const CLN_REC& rec) { return WriteStoredRecord(out, rec, recSize); };
    fuzz::CheckRoundTrip<CLN_REC>(input, readRecord, writeRecord);
    auto readSlot = [recSize](ByteReader& in, SRV_REC& slot) { return ReadSlot(in, slot, recSize); };
    auto writeSlot = [recSize](ByteWriter& out, const SRV_REC& slot) { return WriteSlot(out, slot, recSize); };
    fuzz::CheckRoundTrip<SRV_REC>(input, readSlot, writeSlot);
    CLN_REC rec{};
    ByteReader in(input);
    if (ReadStoredRecord(in, rec, recSize)) (void)IsValidStoredRecord(rec, recSize);
  }
  CheckProtocolRecord<DB_REQ, kDbReqSize>(input, ReadRequest, WriteRequest);
  CheckProtocolRecord<UPD_REQ, kUpdReqSize>(input, ReadUpdateRequest, WriteUpdateRequest);
  CheckProtocolRecord<OPEN_RPLY, kOpenRplySize>(input, ReadOpenReply, WriteOpenReply);
  CheckProtocolRecord<DB_RPLY, kDbRplySize>(input, ReadRecordReply, WriteRecordReply);
  CheckProtocolRecord<KEY_RPLY, kKeyRplySize>(input, ReadKeyReply, WriteKeyReply);
  KEY key{};
  ByteReader in(input);
  if (ReadKey(in, key)) (void)IsValidKey(key);
  UREC user{};
  ByteReader userIn(input);
  if (ReadUser(userIn, user)) CheckUserViews(user);
  return 0;
}
