#include "keystore/export_string.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/codepage.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/db_client.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_fingerprint.h"
#include "keystore/voucher.h"
#include "keystore/user_id.h"
#include "core/wiped.h"
#include "protect/analyze.h"
#include "protect/recordcipher.h"
#include "protect/trailer.h"

namespace guard {
namespace {

constexpr int kRecordKeyBits = 128;
// Room for a decrypted stored record and the cipher's padding.
constexpr size_t kPlainCapacity = kStoredRecSize + 16;

bool MakeItem(ByteWriter& out, uint8_t tag, Bytes value) {
  return out.WriteU8(tag) && out.WriteU16(static_cast<uint16_t>(value.size())) && out.WriteBytes(value);
}

template <size_t N>
size_t TextLength(const char (&field)[N]) {
  return strnlen(field, N);
}

// The user-ID value: the ID's characters, or the whole (zero) field when the
// ID is empty.
Bytes UserIDValue(const UREC& user) {
  size_t n = TextLength(user.user_id);
  return {reinterpret_cast<const uint8_t*>(user.user_id), n == 0 ? sizeof user.user_id : n};
}

// Copies a text value up to its first zero byte into its field, which must
// keep room for the terminator.
template <size_t N>
bool CopyText(Bytes value, char (&field)[N]) {
  if (value.size() > N || (value.size() == N && value[N - 1] != 0)) return false;
  std::memset(field, 0, N);
  size_t n = 0;
  while (n < value.size() && value[n] != 0) ++n;
  std::memcpy(field, value.data(), n);
  return true;
}

template <size_t N>
bool CopyKey(Bytes value, uint8_t (&field)[N], int16_t& length) {
  if (value.size() > N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), value.size());
  length = static_cast<int16_t>(value.size());
  return true;
}

// Parses one item value into the record. Values that do not fit their field
// refuse the string; unknown tags are skipped.
int GetToken(uint8_t tag, Bytes value, UREC& user) {
  bool ok = true;
  switch (tag) {
    case kItemUserID: ok = CopyText(value, user.user_id); break;
    case kItemPassword: ok = CopyText(value, user.password); break;
    case kItemPublicKey: ok = CopyKey(value, user.publ_key, user.publ_klen); break;
    case kItemPrivateKey: ok = CopyKey(value, user.priv_key, user.priv_klen); break;
    case kItemCharSet:
      ok = value.size() == 1;
      if (ok) user.chrSetID = value[0];
      break;
    case kItemCreateDate:
    case kItemExpireDate:
      ok = value.size() == 4;
      if (ok) (tag == kItemCreateDate ? user.createDate : user.expireDate) = static_cast<int32_t>(LoadBe32(value.data()));
      break;
    case kItemModulusSize:
      ok = value.size() == 2;
      if (ok) user.rsaModulusSize = static_cast<int16_t>(LoadBe16(value.data()));
      break;
    default: break;
  }
  return ok ? kOk : kInvalidUserInfoBuffer;
}

int ParseItems(ByteReader items, UREC& user) {
  while (!items.empty()) {
    uint8_t tag = 0;
    uint16_t itemLen = 0;
    Bytes value;
    if (!items.ReadU8(tag) || !items.ReadU16(itemLen) || !items.ReadView(itemLen, value)) {
      return kInvalidUserInfoBuffer;
    }
    if (int rc = GetToken(tag, value, user); rc != kOk) return rc;
  }
  return kOk;
}

// Brings the text fields from the sender's character set into ours.
int ToLocalCharSet(UREC& user) {
  size_t idLength = TextLength(user.user_id);
  if (idLength == 0) idLength = sizeof user.user_id;
  int rc = ConvertString(user.user_id, static_cast<int>(idLength), user.chrSetID);
  if (rc == kOk) rc = ConvertString(user.password, static_cast<int>(TextLength(user.password)), user.chrSetID);
  if (rc == kOk) rc = SetLocalCharSetID(&user.chrSetID);
  return rc;
}

void Clear(UREC& user) { guard::SecureWipe(&user, sizeof user); }

bool KeyLengthsFit(const UREC& user) {
  return user.publ_klen >= 0 && static_cast<size_t>(user.publ_klen) <= kPublicKeySize && user.priv_klen >= 0 &&
         static_cast<size_t>(user.priv_klen) <= kPrivateKeySize;
}

// What a foreign user's record takes from the record it was registered from.
void TakePublicPart(UREC& stored, const UREC& from) {
  std::memset(stored.publ_key, 0, sizeof stored.publ_key);
  std::memcpy(stored.publ_key, from.publ_key, sizeof stored.publ_key);
  stored.publ_klen = from.publ_klen;
  stored.rsaModulusSize = from.rsaModulusSize;
  std::memcpy(stored.userIDHash, from.userIDHash, sizeof stored.userIDHash);
  std::memcpy(stored.distinguishedNameHash, from.distinguishedNameHash, sizeof stored.distinguishedNameHash);
  stored.pkiStatus = from.pkiStatus;
  stored.userNameAVA = from.userNameAVA;
}

constexpr int kAnswerSize = 10;
constexpr int kMinRecordsForSignedImport = 2;

// The administrator of the importing program answers the question asked
// just before.
int Confirmed() {
  char answer[kAnswerSize] = {};
  int rc = GetUserID("Do you wish to proceed ? (y/n): ", answer, kAnswerSize);
  bool yes = (rc == kOk || rc == kInputTooLong) && (answer[0] == 'y' || answer[0] == 'Y');
  return yes ? kOk : kCancelledByUser;
}

// A signed export message is taken only from another system's
// administrator: a foreign user whose key arrived in an export string (not
// from a certificate or the directory) as that system's administrator key,
// and that has not been revoked since.
int SignerStatus(const char* signer, CLN_HND handle) {
  if (EmptyPLRSDB(handle) < kMinRecordsForSignedImport) return kImportAdminKeyFirst;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (int rc = GetRandomKeyIV(*databaseKey); rc != kOk) return rc;
  const std::string_view id(signer, strnlen(signer, kUserIdSize));
  KEY key;
  Wiped<UREC> user;
  if (!MakeUserKey(id, key)) return kUserNotFound;
  if (int rc = UniqueUserID(key, *user, *databaseKey, handle); rc != kOk) return rc;
  const bool fromExportString = user->uType == kForeignUser && user->status1 == 0 && user->pkiStatus == 0;
  bool administrator = false;
  if (int rc = IsForeignAdmin(id, administrator); rc != kOk) return rc;
  if (!fromExportString || !administrator) return kNotSignedByUser;
  return user->publ_klen == 0 && user->priv_klen == 0 ? kUserRevoked : kOk;
}

int CheckSigner(const char* signer) {
  CLN_HND handle = 0;
  if (int rc = OpenPLRSDB(handle); rc != kOk) return rc;
  int rc = SignerStatus(signer, handle);
  ClosePLRSDB(handle);
  return rc;
}

// A registration's status as the import reports it: 1545 counts as done, and
// an attempt on a local user's id is said.
int Registered(int rc, const UREC& user) {
  if (rc == kUpdatedNotCached) return kOk;
  if (rc == kInvalidUpdateRequest) LogFormat("\n\nImporting foreign ID <%s> to override local ID.", user.user_id);
  return rc;
}

// Registers the users of a signed export payload, one string after the
// other, vouched for by `signer` (confirmed by this system's administrator
// when `confirmed`); none of them may replace another system's
// administrator.
int RegisterUsers(Bytes payload, std::string_view signer, bool confirmed, CLN_HND handle) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  int rc = GetRandomKeyIV(*databaseKey);
  Wiped<UREC> user;
  while (rc == kOk && !payload.empty()) {
    size_t length = 0;
    if (rc = ConvStrToUrec(*user, payload, length); rc != kOk) break;
    payload = payload.subspan(length);
    if ((rc = RefuseAdministratorKey(UserIdOf(*user))) != kOk) break;
    rc = Registered(RegisterForeignUser(*user, *databaseKey, handle, signer, confirmed), *user);
  }
  return rc;
}

// The user's public key; empty for a revoked user, or a record whose length
// does not fit its field.
Bytes PublicKeyOf(const UREC& user) {
  return {user.publ_key, KeyLengthsFit(user) ? static_cast<size_t>(user.publ_klen) : 0};
}

// Before another system's administrator is added, the operator sees its
// key's fingerprint and answers; an ID this system knows with another key
// is refused with both fingerprints, whatever the answer would be.
int ConfirmAdministrator(const UREC& admin, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle) {
  const std::string id(UserIdOf(admin));
  KEY key;
  if (!MakeUserKey(id, key)) return kInvalidUserInfoBuffer;
  Wiped<UREC> known;
  const bool exists = UniqueUserID(key, *known, databaseKey, handle) == kOk;
  if (exists && known->uType != kForeignUser) return Registered(kInvalidUpdateRequest, admin);
  const Bytes offered = PublicKeyOf(admin);
  const Bytes kept = exists ? PublicKeyOf(*known) : Bytes();
  if (!kept.empty() && !std::equal(kept.begin(), kept.end(), offered.begin(), offered.end())) {
    LogFormat("\nAdministrator <%s> is known here with another key; nothing is imported.", id.c_str());
    LogFormat("\nKey known here: %s", KeyFingerprint(kept).c_str());
    LogFormat("\nKey in the file: %s", KeyFingerprint(offered).c_str());
    return kAdminAlreadyDefined;
  }
  LogFormat("\nAbout to add <%s> as an administrator of another system.", id.c_str());
  LogFormat("\nKey of <%s>: %s", id.c_str(), KeyFingerprint(offered).c_str());
  return Confirmed();
}

// Another system's administrator key: one export string behind a no-action
// trailer that names the same user, added and recorded as an administrator
// once the operator has seen its key.
int RegisterAdministrator(Bytes payload, std::string_view named, CLN_HND handle) {
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (int rc = GetRandomKeyIV(*databaseKey); rc != kOk) return rc;
  Wiped<UREC> admin;
  size_t length = 0;
  if (int rc = ConvStrToUrec(*admin, payload, length); rc != kOk) return rc;
  if (length != payload.size()) return kInvalidUserInfoBuffer;
  const std::string id(UserIdOf(*admin));
  if (id != named) {
    const std::string trailerId(named);
    LogFormat("\nThe file names administrator <%s> but carries the key of <%s>; nothing is imported.",
              trailerId.c_str(), id.c_str());
    return kInvalidUserInfoBuffer;
  }
  int rc = ConfirmAdministrator(*admin, *databaseKey, handle);
  // No voucher: an administrator's own key is confirmed by the operator above.
  if (rc == kOk) rc = Registered(RegisterForeignUser(*admin, *databaseKey, handle, {}, true), *admin);
  if (rc == kOk) rc = AddForeignAdmin(id);
  return rc;
}

bool SameKey(const UREC& stored, const UREC& user) {
  return stored.publ_klen == user.publ_klen && KeyLengthsFit(stored) &&
         std::memcmp(stored.publ_key, user.publ_key, static_cast<size_t>(user.publ_klen)) == 0;
}

// A foreign user is changed only by the administrator who vouched for her,
// whichever way the change comes: 0 when `voucher` (none for a
// certificate's owner, which may only bring the key she has) may change
// `stored` to `user`; else 1026, the change set aside with its reason. A
// user registered before vouchers were kept takes another key, and a
// voucher, only when this system's administrator confirms the import.
int MayChange(const UREC& stored, const UREC& user, std::string_view voucher, bool confirmed) {
  const std::string id(UserIdOf(stored));
  const std::string by = voucher.empty() ? std::string("a certificate") : "<" + std::string(voucher) + ">";
  if (Vouched(stored)) {
    if (voucher.empty() ? SameKey(stored, user) : VouchedBy(stored, voucher)) return kOk;
    LogFormat("\n\nForeign ID <%s> was vouched for by another administrator: the change by %s is set aside.",
              id.c_str(), by.c_str());
    return kNotSignedByUser;
  }
  if (voucher.empty() || confirmed || SameKey(stored, user)) return kOk;
  LogFormat("\n\nForeign ID <%s> has no record of the administrator who vouched for it: the change of its key by %s "
            "is set aside until this system's administrator imports it (plr_adm -i -f).",
            id.c_str(), by.c_str());
  return kNotSignedByUser;
}

// Another writer (another process meeting the same stranger) inserted the
// user between the lookup and the insertion: 0 when it stored the same
// foreign user with the same key, else 1541.
int SameForeignUser(const KEY& key, const UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle) {
  Wiped<UREC> stored;
  if (UniqueUserID(key, *stored, databaseKey, handle) != kOk) return kDuplicateKey;
  return stored->uType == kForeignUser && SameKey(*stored, user) ? kOk : kDuplicateKey;
}

}  // namespace

int RefuseAdministratorKey(std::string_view id) {
  bool listed = false;
  int rc = IsForeignAdmin(id, listed);
  if (rc == kOk && listed) {
    const std::string shown(id);
    LogFormat("\n\nForeign ID <%s> is another system's administrator: its key is not replaced.", shown.c_str());
    rc = kInvalidUpdateRequest;
  }
  return rc;
}

int ConvUrecToStr(const UREC& user, MutableBytes out, size_t& length) {
  if (TextLength(user.user_id) == sizeof user.user_id || user.publ_klen < 0 ||
      static_cast<size_t>(user.publ_klen) > sizeof user.publ_key) {
    return kInvalidUserInfoBuffer;
  }
  uint8_t create[4], expire[4], modulus[2];
  StoreBe32(create, static_cast<uint32_t>(user.createDate));
  StoreBe32(expire, static_cast<uint32_t>(user.expireDate));
  StoreBe16(modulus, static_cast<uint16_t>(user.rsaModulusSize));
  // The items every string carries after its header, in this order.
  const std::array<std::pair<uint8_t, Bytes>, 6> exportItems{{
      {kItemUserID, UserIDValue(user)},
      {kItemPublicKey, Bytes(user.publ_key, static_cast<size_t>(user.publ_klen))},
      {kItemCharSet, Bytes(&user.chrSetID, 1)},
      {kItemCreateDate, create},
      {kItemExpireDate, expire},
      {kItemModulusSize, modulus},
  }};

  size_t total = kItemHeaderSize;
  for (const auto& [tag, value] : exportItems) total += kItemHeaderSize + value.size();
  if (out.size() < total) return kOutputTooShort;

  ByteWriter w(out.first(total));
  bool ok = w.WriteU8(kItemHeader) && w.WriteU16(static_cast<uint16_t>(total));
  for (const auto& [tag, value] : exportItems) ok = ok && MakeItem(w, tag, value);
  if (!ok) return kOutputTooShort;
  length = total;
  return kOk;
}

int ConvStrToUrec(UREC& user, Bytes in, size_t& length) {
  Clear(user);
  ByteReader header(in);
  uint8_t tag = 0;
  uint16_t total = 0;
  if (!header.ReadU8(tag) || tag != kItemHeader || !header.ReadU16(total) || total < kItemHeaderSize ||
      total > in.size()) {
    return kInvalidUserInfoBuffer;
  }
  int rc = ParseItems(ByteReader(in.subspan(kItemHeaderSize, total - kItemHeaderSize)), user);
  if (rc == kOk) {
    if (user.rsaModulusSize == 0) user.rsaModulusSize = kDefaultExportModulusSize;
    rc = ToLocalCharSet(user);
  }
  if (rc != kOk) {
    Clear(user);
    return rc;
  }
  length = total;
  return kOk;
}

int SealUserRecord(const UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_REC& rec) {
  Wiped<uint8_t[kUserRecordSize]> plain;
  ByteWriter w(*plain, kUserRecordSize);
  if (!WriteUser(w, user)) return kInvalidRecordSize;
  long length = sizeof rec.recBuf;
  int rc = Encrypt(*plain, static_cast<long>(kUserRecordSize), databaseKey, rec.recBuf, &length, kRecordKeyBits);
  if (rc == kOk) rec.recLen = static_cast<int16_t>(length);
  return rc;
}

int OpenUserRecord(const CLN_REC& rec, const uint8_t databaseKey[kDatabaseKeySize], UREC& user) {
  Clear(user);
  if (!IsValidStoredRecord(rec)) return kInvalidRecordSize;
  Wiped<uint8_t[kPlainCapacity]> plain;
  long length = static_cast<long>(kPlainCapacity);
  int rc = Decrypt(rec.recBuf, rec.recLen, databaseKey, *plain, &length, kRecordKeyBits);
  if (rc != kOk) return rc;
  ByteReader r(*plain, static_cast<size_t>(length));
  if (length != static_cast<long>(kUserRecordSize) || !ReadUser(r, user) || !KeyLengthsFit(user)) {
    Clear(user);
    return kInvalidRecordSize;
  }
  return kOk;
}

int UniqueUserID(const KEY& key, UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle) {
  Wiped<CLN_REC> rec;
  int rc = RetrieveRec(*rec, key, handle);
  if (rc == kOk) rc = OpenUserRecord(*rec, databaseKey, user);
  if (rc == kOk && std::memcmp(user.user_id, key.keyBuf, kKeyBufSize) != 0) rc = kUserNotFound;
  if (rc != kOk) Clear(user);
  return rc;
}

int RegisterForeignUser(const UREC& user, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle,
                        std::string_view voucher, bool confirmed) {
  const size_t idLength = TextLength(user.user_id);
  if (idLength == 0) return kUserNotFound;
  if (!KeyLengthsFit(user)) return kInvalidUserInfoBuffer;
  KEY key;
  if (!MakeUserKey(std::string_view(user.user_id, idLength), key)) return kInvalidUserInfoBuffer;

  Wiped<UREC> stored;
  const bool exists = UniqueUserID(key, *stored, databaseKey, handle) == kOk;
  if (exists && stored->uType != kForeignUser) return kInvalidUpdateRequest;
  if (exists) {
    if (int rc = MayChange(*stored, user, voucher, confirmed); rc != kOk) return rc;
  }
  if (!voucher.empty() && (!exists || Vouched(*stored) || confirmed)) RecordVoucher(*stored, voucher);
  if (!exists) {
    if (int rc = CheckNewUserId(std::string_view(user.user_id, idLength), handle); rc != kOk) return rc;
    std::memcpy(stored->user_id, user.user_id, sizeof stored->user_id);
    stored->uType = kForeignUser;
    SetLocalCharSetID(&stored->chrSetID);
    stored->ccsid = static_cast<int32_t>(getLocalCCSID());
  }
  stored->status1 = 0;
  TakePublicPart(*stored, user);

  Wiped<CLN_REC> rec;
  if (int rc = SealUserRecord(*stored, databaseKey, *rec); rc != kOk) return rc;
  if (exists) return UpdateRec(*rec, key, handle);
  const int rc = InsertRec(*rec, key, handle);
  return rc == kDuplicateKey ? SameForeignUser(key, *stored, databaseKey, handle) : rc;
}

int RegisterFromMsg(int32_t appID, const uint8_t* msg, long msgLen, Registration registration) {
  if (msg == nullptr || msgLen <= 0) return kInvalidParameters;
  TRAILER tr;
  if (int rc = GetTrailer(appID, msg, msgLen, &tr); rc != kOk) return rc;
  const bool importing = registration == Registration::kImportAction;
  const bool isSigned = tr.type == kTypeSigned;
  if (!isSigned && !(importing && tr.type == kTypeNoAction)) return kNotSignedByUser;
  // The signer, or the administrator the unsigned key file names.
  char named[kUserIdSize] = {};
  std::memcpy(named, isSigned ? tr.u.sign_tr.user_id : tr.u.void_tr.user_id, kUserIdSize - 1);
  if (isSigned) {
    if (int rc = CheckSigner(named); rc != kOk) return rc;
  }
  // The signer vouches for the users; an administrator key file has none.
  const std::string_view namedId(named, strnlen(named, kUserIdSize));
  const std::string_view signer = isSigned ? namedId : std::string_view();
  std::vector<uint8_t> payload(static_cast<size_t>(msgLen));
  long payloadLen = msgLen;
  long reuse = 0;
  int rc = AnalyzeMsg(appID, nullptr, nullptr, msg, msgLen, payload.data(), &payloadLen, nullptr, &reuse, nullptr, 0,
                      nullptr, nullptr);
  // Asked only of a message whose signature holds.
  if (rc == kOk && isSigned && importing) {
    LogFormat("\nAbout to import users from Administrator <%s>.", named);
    rc = Confirmed();
  }
  CLN_HND handle = 0;
  if (rc == kOk) rc = OpenPLRSDB(handle);
  if (rc == kOk) {
    const Bytes users = Bytes(payload).first(static_cast<size_t>(payloadLen));
    rc = isSigned ? RegisterUsers(users, signer, importing, handle) : RegisterAdministrator(users, namedId, handle);
    ClosePLRSDB(handle);
  }
  guard::SecureWipe(payload.data(), payload.size());
  return rc;
}

}  // namespace guard
