// Database records come from the file, from the socket and out of the record
// cipher: read the input as each record of both file formats, and check that
// whatever reads writes back to bytes that read to the same record.
#include <cstdint>
#include <cstdlib>

#include "fuzz/round_trip.h"
#include "keystore/records.h"

namespace {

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
  KEY key{};
  ByteReader in(input);
  if (ReadKey(in, key)) (void)IsValidKey(key);
  UREC user{};
  ByteReader userIn(input);
  if (ReadUser(userIn, user)) CheckUserViews(user);
  return 0;
}
