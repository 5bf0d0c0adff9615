#include "keystore/records.h"

#include <cstring>

namespace guard {
namespace {

// The fields that the current and the 2048 user record share, up to the
// character-set code; both formats then differ only in one byte and the tail.
template <typename Record>
bool WriteUserHead(ByteWriter& out, const Record& u) {
  return out.WriteBytes(u.user_id, sizeof u.user_id) && out.WriteBytes(u.password, sizeof u.password) &&
         out.WriteI16(u.publ_klen) && out.WriteI16(u.priv_klen) && out.WriteBytes(u.publ_key, sizeof u.publ_key) &&
         out.WriteBytes(u.priv_key, sizeof u.priv_key) && out.WriteI32(u.createDate) &&
         out.WriteI32(u.expireDate) && out.WriteU8(u.chrSetID) && out.WriteU8(u.uType) && out.WriteU8(u.status1);
}

template <typename Record>
bool ReadUserHead(ByteReader& in, Record& u) {
  return in.ReadBytes(u.user_id, sizeof u.user_id) && in.ReadBytes(u.password, sizeof u.password) &&
         in.ReadI16(u.publ_klen) && in.ReadI16(u.priv_klen) && in.ReadBytes(u.publ_key, sizeof u.publ_key) &&
         in.ReadBytes(u.priv_key, sizeof u.priv_key) && in.ReadI32(u.createDate) && in.ReadI32(u.expireDate) &&
         in.ReadU8(u.chrSetID) && in.ReadU8(u.uType) && in.ReadU8(u.status1);
}

template <typename Record>
bool WriteUserMiddle(ByteWriter& out, const Record& u) {
  return out.WriteI32(u.ccsid) && out.WriteI16(u.rsaModulusSize) && out.WriteBytes(u.filler, sizeof u.filler);
}

template <typename Record>
bool ReadUserMiddle(ByteReader& in, Record& u) {
  return in.ReadI32(u.ccsid) && in.ReadI16(u.rsaModulusSize) && in.ReadBytes(u.filler, sizeof u.filler);
}

}  // namespace

bool WriteKey(ByteWriter& out, const KEY& key) {
  return out.WriteI16(key.keyLen) && out.WriteBytes(key.keyBuf, sizeof key.keyBuf);
}

bool ReadKey(ByteReader& in, KEY& key) { return in.ReadI16(key.keyLen) && in.ReadBytes(key.keyBuf, sizeof key.keyBuf); }

bool WriteStoredRecord(ByteWriter& out, const CLN_REC& rec, size_t recSize) {
  return recSize <= sizeof rec.recBuf && out.WriteI16(rec.recLen) && out.WriteBytes(rec.recBuf, recSize);
}

bool ReadStoredRecord(ByteReader& in, CLN_REC& rec, size_t recSize) {
  if (recSize > sizeof rec.recBuf) return false;
  std::memset(rec.recBuf + recSize, 0, sizeof rec.recBuf - recSize);
  return in.ReadI16(rec.recLen) && in.ReadBytes(rec.recBuf, recSize);
}

bool WriteUser(ByteWriter& out, const UREC& u) {
  return WriteUserHead(out, u) && out.WriteU8(u.pkiStatus) && WriteUserMiddle(out, u) &&
         out.WriteBytes(u.userIDHash, sizeof u.userIDHash) &&
         out.WriteBytes(u.distinguishedNameHash, sizeof u.distinguishedNameHash) && out.WriteI32(u.userNameAVA);
}

bool ReadUser(ByteReader& in, UREC& u) {
  return ReadUserHead(in, u) && in.ReadU8(u.pkiStatus) && ReadUserMiddle(in, u) &&
         in.ReadBytes(u.userIDHash, sizeof u.userIDHash) &&
         in.ReadBytes(u.distinguishedNameHash, sizeof u.distinguishedNameHash) && in.ReadI32(u.userNameAVA);
}

bool WriteUser2048(ByteWriter& out, const UREC_2048& u) {
  return WriteUserHead(out, u) && out.WriteU8(u.filler1) && WriteUserMiddle(out, u);
}

bool ReadUser2048(ByteReader& in, UREC_2048& u) {
  return ReadUserHead(in, u) && in.ReadU8(u.filler1) && ReadUserMiddle(in, u);
}

bool WriteControlRecord(ByteWriter& out, const CREC& rec) {
  return out.WriteBytes(rec.user_id, sizeof rec.user_id) && out.WriteBytes(rec.ldap_user_id, sizeof rec.ldap_user_id) &&
         out.WriteBytes(rec.ldap_password, sizeof rec.ldap_password);
}

bool ReadControlRecord(ByteReader& in, CREC& rec) {
  return in.ReadBytes(rec.user_id, sizeof rec.user_id) && in.ReadBytes(rec.ldap_user_id, sizeof rec.ldap_user_id) &&
         in.ReadBytes(rec.ldap_password, sizeof rec.ldap_password);
}

bool WriteHeader(ByteWriter& out, const HEADER& h) {
  return out.WriteI16(h.keySize) && out.WriteI16(h.recSize) && out.WriteI32(h.nRecs) && out.WriteI32(h.totRecs);
}

bool ReadHeader(ByteReader& in, HEADER& h) {
  return in.ReadI16(h.keySize) && in.ReadI16(h.recSize) && in.ReadI32(h.nRecs) && in.ReadI32(h.totRecs);
}

bool WriteSlotKey(ByteWriter& out, const SRV_KEY& k) {
  return out.WriteI16(k.aFlag) && out.WriteZeros(2) && out.WriteI32(k.recNo) && WriteKey(out, k.key) &&
         out.WriteZeros(2);
}

bool ReadSlotKey(ByteReader& in, SRV_KEY& k) {
  return in.ReadI16(k.aFlag) && in.Skip(2) && in.ReadI32(k.recNo) && ReadKey(in, k.key) && in.Skip(2);
}

bool WriteSlot(ByteWriter& out, const SRV_REC& slot, size_t recSize) {
  return WriteSlotKey(out, slot.sKey) && WriteStoredRecord(out, slot.sRec, recSize) && out.WriteZeros(2);
}

bool ReadSlot(ByteReader& in, SRV_REC& slot, size_t recSize) {
  return ReadSlotKey(in, slot.sKey) && ReadStoredRecord(in, slot.sRec, recSize) && in.Skip(2);
}

bool MakeUserKey(std::string_view userId, KEY& key) {
  if (userId.size() > kKeyBufSize) return false;
  std::memset(&key, 0, sizeof key);
  if (userId.empty()) {
    key.keyLen = kKeyBufSize;
    return true;
  }
  key.keyLen = static_cast<int16_t>(userId.size());
  std::memcpy(key.keyBuf, userId.data(), userId.size());
  return true;
}

KEY MasterKey() {
  KEY key{};
  key.keyLen = kKeyBufSize;
  return key;
}

KEY ControlRecordKey() {
  KEY key = MasterKey();
  key.keyBuf[kKeyBufSize - 1] = 1;
  return key;
}

bool IsValidKey(const KEY& key) { return key.keyLen >= 1 && static_cast<size_t>(key.keyLen) <= kKeyBufSize; }

bool IsValidStoredRecord(const CLN_REC& rec, size_t recSize) {
  return rec.recLen >= 0 && static_cast<size_t>(rec.recLen) <= recSize;
}

bool IsRevoked(const UREC& user) { return user.publ_klen == 0 && user.priv_klen == 0; }

std::string_view UserIdOf(const UREC& user) { return {user.user_id, strnlen(user.user_id, sizeof user.user_id)}; }

}  // namespace guard
