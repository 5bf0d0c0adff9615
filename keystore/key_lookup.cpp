#include "keystore/key_lookup.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/opened_keys.h"
#include "keystore/record_cache.h"
#include "core/wiped.h"
#include "protect/recordcipher.h"

thread_local int isExit = 0;

namespace guard {
namespace {

// Room for any stored record and the cipher's padding.
constexpr size_t kPlainCapacity = kStoredRecSize + 16;
constexpr long kPrefixBlockStart = 25;
constexpr long kPrefixBlockGrowth = 10;

DirectoryImport g_directoryImport = nullptr;

size_t BlockSize(long entries) {
  return offsetof(PUBLICKEYS, keys) + static_cast<size_t>(entries) * sizeof(PUBLICKEY);
}

// A block for `entries` keys, zeroed, with none used.
PPUBLICKEYS NewBlock(long entries) {
  auto* block = static_cast<PPUBLICKEYS>(std::calloc(1, BlockSize(entries)));
  return block;
}

// The key's bytes, the rest of the entry's zeroed field left as it is: a
// cached lookup decrypts no more of the record's field.
void FillEntry(PUBLICKEY& entry, const UREC& user) {
  entry.publ_klen = user.publ_klen;
  std::memcpy(entry.user_id, user.user_id, sizeof entry.user_id);
  const auto length = std::clamp<int32_t>(user.publ_klen, 0, static_cast<int32_t>(sizeof entry.publ_k));
  std::memcpy(entry.publ_k, user.publ_key, static_cast<size_t>(length));
  entry.modulusSize = user.rsaModulusSize;
}

// An id whose first '*' is its last character asks for every user whose id
// begins with what precedes it.
bool IsPrefixForm(std::string_view userId) {
  size_t star = userId.find('*');
  return star != std::string_view::npos && star + 1 == userId.size();
}

bool PrefixKey(std::string_view userId, KEY& key) {
  std::string_view prefix = userId.substr(0, userId.size() - 1);
  return !prefix.empty() && MakeUserKey(prefix, key);
}

// Adds a user imported from the directory to the cache, sealed under the
// database key; a thread without data area simply works without one.
int Remember(std::string_view userId, const UREC& user) {
  int status = SetUserEncryptedInCache(userId, user);
  return status == kNoThreadStorage ? kOk : status;
}

// Adds a record fetched for a lookup to the cache as the server sent it: it
// is not sealed again. A thread without data area works without a cache.
int Keep(std::string_view userId, const CLN_REC& rec) {
  const int status = SetUserInCache(userId, rec);
  return status == kNoThreadStorage ? kOk : status;
}

// Looks up and decrypts: 1049 for a cached revoked user, the cipher's status
// for a record that no longer decrypts.
int GetUserDecryptedFromCache(std::string_view userId, UREC& user) {
  // A copy: obtaining the database key may add to the cache and move it.
  Wiped<CLN_REC> rec;
  if (int status = GetUserFromCache(userId, *rec); status != kOk) return status;
  return DecryptRecord(userId, user, *rec);
}

// The key lengths of a record that decrypted must fit their fields.
bool KeyLengthsFit(const UREC& user) {
  return user.publ_klen >= 0 && static_cast<size_t>(user.publ_klen) <= kPublicKeySize && user.priv_klen >= 0 &&
         static_cast<size_t>(user.priv_klen) <= kPrivateKeySize;
}

// Decrypts a stored record into `plain`; 0 and the plaintext length.
int DecryptStored(const CLN_REC& rec, const uint8_t* key, uint8_t* plain, long& length) {
  if (!IsValidStoredRecord(rec)) return kInvalidRecordSize;
  length = static_cast<long>(kPlainCapacity);
  return Decrypt(rec.recBuf, rec.recLen, key, plain, &length, 128);
}

// What a lookup takes from a record: what a public-key lookup returns, or
// what a private-key lookup needs.
enum class Fields { kPublic, kPrivate };

// Where the fields lie in a user record's plaintext: id, password and key
// lengths; the public key, then the private key; the modulus size. The
// record cipher pads the 2708 bytes to whole 8-byte blocks.
constexpr size_t kLengthsAt = kUserIdSize + kPasswordSize;
constexpr size_t kHeadEnd = kLengthsAt + 2 * sizeof(int16_t);
constexpr size_t kPrivateKeyAt = kHeadEnd + kPublicKeySize;
constexpr size_t kModulusSizeAt = kPrivateKeyAt + kPrivateKeySize + 2 * sizeof(int32_t) + 4 + sizeof(int32_t);
constexpr size_t kModulusSizeLength = sizeof(int16_t);
constexpr size_t kRecordBlock = 8;
constexpr size_t kSealedUserSize = (kUserRecordSize / kRecordBlock + 1) * kRecordBlock;
constexpr uint8_t kSealedUserPadding = kSealedUserSize - kUserRecordSize;

// Where a key of a user record lies in its plaintext, and its length as the
// head of that plaintext gives it (0 when it does not fit its field).
crypto::ByteRange KeyPartOf(Fields fields, std::span<const uint8_t> plain) {
  const bool wantsPublic = fields == Fields::kPublic;
  const auto length = static_cast<int16_t>(LoadBe16(plain.data() + kLengthsAt + (wantsPublic ? 0 : sizeof(int16_t))));
  const size_t field = wantsPublic ? kPublicKeySize : kPrivateKeySize;
  const bool fits = length >= 0 && static_cast<size_t>(length) <= field;
  return {wantsPublic ? kHeadEnd : kPrivateKeyAt, fits ? static_cast<size_t>(length) : 0};
}

// A user's fields of a public- or private-key lookup from the sealed record
// as the server holds it, decrypted alone with the last block, whose padding
// shows that the record is a whole user record sealed by the record cipher:
// the head, the modulus size, that block, then the blocks of the key the
// lookup returns, found from its length in the head. `opened` is false for
// any other record, which the caller decrypts whole for its exact status.
int OpenFields(std::string_view userId, Fields fields, const CLN_REC& sealedRecord, const uint8_t* key, UREC& user,
               bool& opened) {
  // Among many users the record is rarely in the processor's cache: its far
  // parts are fetched while the head is decrypted.
  for (size_t at : {kHeadEnd + 64, kHeadEnd + 128, kHeadEnd + 192, kPrivateKeyAt, kModulusSizeAt, kUserRecordSize})
    __builtin_prefetch(sealedRecord.recBuf + at);
  Wiped<uint8_t[kSealedUserSize]> plain;
  // A public-key lookup needs neither the password nor the id, which is the
  // key the record was asked for by: of the head only the key lengths.
  const bool wantsPublic = fields == Fields::kPublic;
  const crypto::ByteRange head = wantsPublic ? crypto::ByteRange{kLengthsAt, kHeadEnd - kLengthsAt}
                                             : crypto::ByteRange{0, kHeadEnd};
  const crypto::ByteRange parts[] = {head, {kModulusSizeAt, kModulusSizeLength}, {kUserRecordSize, kSealedUserPadding}};
  crypto::ByteRange keyPart;
  opened = static_cast<size_t>(sealedRecord.recLen) == kSealedUserSize &&
           DecryptRecordParts(Bytes(sealedRecord.recBuf, kSealedUserSize), key, parts, *plain,
                              [&](std::span<const uint8_t> part) { return keyPart = KeyPartOf(fields, part); }) ==
               kOk &&
           std::all_of(*plain + kUserRecordSize, *plain + kSealedUserSize,
                       [](uint8_t b) { return b == kSealedUserPadding; });
  if (!opened) return kInvalidRecordSize;
  std::memset(&user, 0, sizeof user);
  ByteReader r(*plain, kUserRecordSize);
  if (!ReadUser(r, user) || !KeyLengthsFit(user)) {
    std::memset(&user, 0, sizeof user);
    return kInvalidRecordSize;
  }
  if (wantsPublic) std::memcpy(user.user_id, userId.data(), std::min(userId.size(), sizeof user.user_id - 1));
  // The key's last block brought the bytes after it in the field: only the
  // key is kept.
  const std::span<uint8_t> keyField = fields == Fields::kPublic ? std::span<uint8_t>(user.publ_key)
                                                                 : std::span<uint8_t>(user.priv_key);
  std::fill(keyField.begin(), keyField.end(), 0);
  std::copy_n(*plain + keyPart.offset, keyPart.length, keyField.begin());
  return IsRevoked(user) ? kUserRevoked : kOk;
}

// A cached user's fields of a lookup (OpenFields); a record that is not a
// whole sealed user record is decrypted whole.
int CachedFields(std::string_view userId, Fields fields, UREC& user) {
  const CLN_REC* cached = nullptr;
  if (int status = FindCachedUser(userId, cached); status != kOk) return status;
  Wiped<uint8_t[kDatabaseKeySize]> key;
  if (int status = GetRandomKeyIV(*key); status != kOk) return status;
  // Obtaining the key may have added to the cache and moved it.
  if (int status = FindCachedUser(userId, cached); status != kOk) return status;
  bool opened = false;
  const int status = OpenFields(userId, fields, *cached, *key, user, opened);
  return opened ? status : GetUserDecryptedFromCache(userId, user);
}

// A cache lookup. A cached record that no longer decrypts (the database key
// has changed since it was cached) empties the cache; the lookup then counts
// as a miss, so that the record is fetched again, once.
int CachedUser(std::string_view userId, UREC& user, Fields fields) {
  int status = CachedFields(userId, fields, user);
  if (status == kOk || status == kUserNotFound || status == kNoThreadStorage || status == kUserRevoked) return status;
  DropRecordCache();
  return kUserNotFound;
}

int PrefixLookup(std::string_view userId, PPUBLICKEYS* keys) {
  if (userId.size() == 1) return kUserNotFound;
  DatabaseHandle handle;
  if (int status = handle.Open(); status != kOk) return status;
  long capacity = kPrefixBlockStart;
  *keys = NewBlock(capacity);
  if (*keys == nullptr) return kNoMemory;
  Wiped<UREC> user;
  int status = RetrieveFirstUserID(userId, *user, handle.get());
  while (status == kOk) {
    if (user->publ_klen > 0) {
      if ((*keys)->numkeys == capacity) {
        PPUBLICKEYS larger = NewBlock(capacity + kPrefixBlockGrowth);
        if (larger == nullptr) return kNoMemory;
        std::memcpy(larger, *keys, BlockSize(capacity));
        std::free(*keys);
        *keys = larger;
        capacity += kPrefixBlockGrowth;
      }
      FillEntry((*keys)->keys[(*keys)->numkeys++], *user);
    }
    status = RetrieveNextUserID(userId, *user, handle.get());
  }
  if (status == kEndOfFile) return (*keys)->numkeys > 0 ? kOk : kUserNotFound;
  return status;
}

// A failure of the database server itself (it ended under the request, was
// restarted, does not answer or cannot be reached), not an answer about the
// user: it is reported as it is, never as a user not found.
bool ServerFailure(int status) {
  return status == kServerNotStarted || status == kUnknownClient || IsSystemError(status);
}

// A user's first lookup on this thread: the sealed record read on the
// thread's kept handle into `rec` and opened for what the lookup needs, as a
// cached one is (a record that is not a whole sealed user record is
// decrypted whole).
int FetchedFields(std::string_view userId, Fields fields, UREC& user, CLN_REC& rec, bool& openFailed) {
  openFailed = false;
  KEY key;
  int status = MakeUserKey(userId, key) ? RetrieveRecOnThreadHandle(rec, key, openFailed) : kUserNotFound;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  if (status == kOk) status = GetRandomKeyIV(*databaseKey);
  if (status != kOk) {
    std::memset(&user, 0, sizeof user);
    return status;
  }
  bool opened = false;
  status = OpenFields(userId, fields, rec, *databaseKey, user, opened);
  // Decrypting whole also reads a kept database key again when the record
  // does not open under it.
  return opened ? status : DecryptRecord(userId, user, rec);
}

int SingleLookup(std::string_view userId, PPUBLICKEYS* keys) {
  Wiped<UREC> user;
  int status = CachedUser(userId, *user, Fields::kPublic);
  if (status == kOk) {
    *keys = NewBlock(1);
    if (*keys == nullptr) return kNoMemory;
    FillEntry((*keys)->keys[0], *user);
    (*keys)->numkeys = 1;
    return kOk;
  }
  if (status != kUserNotFound && status != kNoThreadStorage) return status;
  bool openFailed = false;
  Wiped<CLN_REC> fetched;
  status = FetchedFields(userId, Fields::kPublic, *user, *fetched, openFailed);
  if (openFailed || ServerFailure(status)) return status;
  *keys = NewBlock(1);
  if (*keys == nullptr) return kNoMemory;
  // A user missing here is imported from the directory.
  const bool imported = status == kUserNotFound;
  if (imported) {
    DatabaseHandle handle;
    status = handle.Open();
    if (status == kOk) {
      status = g_directoryImport != nullptr ? g_directoryImport(userId, user.get(), handle.get()) : kUserNotFound;
    }
    // Another program imported the user at the same moment: its record is it.
    if (status == kDuplicateKey) status = RetrieveUserID(userId, *user, handle.get());
  }
  if (status == kPublicKeyTooLong || ServerFailure(status)) return status;
  if (status != kOk) return kUserNotFound;
  FillEntry((*keys)->keys[0], *user);
  (*keys)->numkeys = 1;
  return imported ? Remember(userId, *user) : Keep(userId, *fetched);
}

int FirstOrNextUser(bool first, std::string_view userId, UREC& user, CLN_HND handle) {
  KEY prefix;
  Wiped<CLN_REC> rec;
  int status = PrefixKey(userId, prefix) ? kOk : kUserNotFound;
  if (status == kOk) status = first ? GetFirstUser(*rec, handle, prefix) : GetNextUser(*rec, handle, prefix);
  if (status != kOk) {
    std::memset(&user, 0, sizeof user);
    return status;
  }
  return DecryptRecord(userId, user, *rec);
}

// Decrypts under the database key as the thread has it.
int DecryptUnderDatabaseKey(UREC& user, const CLN_REC& rec) {
  std::memset(&user, 0, sizeof user);
  Wiped<uint8_t[kDatabaseKeySize]> key;
  if (int status = GetRandomKeyIV(*key); status != kOk) return status;
  Wiped<uint8_t[kPlainCapacity]> plain;
  long length = 0;
  int status = DecryptStored(rec, *key, *plain, length);
  if (status == kOk && length != static_cast<long>(kUserRecordSize)) status = kInvalidRecordSize;
  if (status == kOk) {
    ByteReader r(*plain, kUserRecordSize);
    ReadUser(r, user);
    if (!KeyLengthsFit(user)) status = kInvalidRecordSize;
  }
  if (status != kOk) {
    std::memset(&user, 0, sizeof user);
    return status;
  }
  return IsRevoked(user) ? kUserRevoked : kOk;
}

// A cached user's sealed record and the database key it opens under, as a
// private-key lookup finds them.
struct SealedUser {
  Bytes record;
  Wiped<uint8_t[kDatabaseKeySize]> key;
};

int FindSealedUser(std::string_view userId, SealedUser& sealed) {
  const CLN_REC* cached = nullptr;
  if (int status = FindCachedUser(userId, cached); status != kOk) return status;
  if (int status = GetRandomKeyIV(*sealed.key); status != kOk) return status;
  // Obtaining the key may have added to the cache and moved it.
  if (int status = FindCachedUser(userId, cached); status != kOk) return status;
  if (!IsValidStoredRecord(*cached)) return kInvalidRecordSize;
  sealed.record = Bytes(cached->recBuf, static_cast<size_t>(cached->recLen));
  return kOk;
}

// The private key this thread opened before from the same cached record;
// 1537 when there is none.
int KeptPrivateKey(std::string_view userId, const char* password, const PrivateKeyOut& out) {
  SealedUser sealed;
  if (FindSealedUser(userId, sealed) != kOk) return kUserNotFound;
  return TakeOpenedKey(userId, sealed.record, *sealed.key, password, !isExit, out);
}

// Keeps the private key just opened from the cached record.
void KeepPrivateKey(std::string_view userId, const UREC& user) {
  SealedUser sealed;
  if (FindSealedUser(userId, sealed) == kOk) KeepOpenedKey(userId, sealed.record, *sealed.key, user);
}

}  // namespace

// A record that does not decrypt under a kept database key may have been
// written under a new one: the key is read again, once.
int DecryptRecord(std::string_view, UREC& user, const CLN_REC& rec) {
  int status = DecryptUnderDatabaseKey(user, rec);
  if (status != kOk && status != kUserRevoked && ForgetKeptDatabaseKey()) status = DecryptUnderDatabaseKey(user, rec);
  return status;
}

// Reads a user's stored record with `read` (the record and the user's key)
// and decrypts it.
template <typename Read>
int ReadAndDecrypt(std::string_view userId, UREC& user, Read read) {
  KEY key;
  Wiped<CLN_REC> rec;
  int status = MakeUserKey(userId, key) ? read(*rec, key) : kUserNotFound;
  if (status != kOk) {
    std::memset(&user, 0, sizeof user);
    return status;
  }
  return DecryptRecord(userId, user, *rec);
}

int RetrieveUserID(std::string_view userId, UREC& user, CLN_HND handle) {
  return ReadAndDecrypt(userId, user, [&](CLN_REC& rec, const KEY& key) { return RetrieveRec(rec, key, handle); });
}

int RetrieveFirstUserID(std::string_view userId, UREC& user, CLN_HND handle) {
  return FirstOrNextUser(true, userId, user, handle);
}

int RetrieveNextUserID(std::string_view userId, UREC& user, CLN_HND handle) {
  return FirstOrNextUser(false, userId, user, handle);
}

int GetPrivateKey(const char* userId, const char* password, unsigned char* keyBuf, int* keyLen,
                  int16_t* modulusSize) {
  if (userId == nullptr || keyBuf == nullptr || keyLen == nullptr) return kInvalidParameters;
  const PrivateKeyOut out{keyBuf, keyLen, modulusSize};
  if (int status = KeptPrivateKey(userId, password, out); status != kUserNotFound) return status;
  Wiped<UREC> user;
  int status = CachedUser(userId, *user, Fields::kPrivate);
  const bool hit = status == kOk;
  Wiped<CLN_REC> fetched;
  if (status == kUserNotFound || status == kNoThreadStorage) {
    bool openFailed = false;
    status = FetchedFields(userId, Fields::kPrivate, *user, *fetched, openFailed);
  }
  if (status != kOk) return status;
  if (!isExit) {
    std::string_view stored(user->password, strnlen(user->password, sizeof user->password));
    if (password == nullptr || stored != password) return kInvalidPassword;
  }
  *keyLen = user->priv_klen;
  std::memcpy(keyBuf, user->priv_key, static_cast<size_t>(user->priv_klen));
  if (modulusSize != nullptr) *modulusSize = user->rsaModulusSize;
  if (!hit) return Keep(userId, *fetched);
  KeepPrivateKey(userId, *user);
  return kOk;
}

int GetAdminID(char* userId, char* password, const unsigned char* databaseKey, int* certFlag) {
  if (userId == nullptr) return kUserNotFound;
  userId[0] = '\0';
  if (password != nullptr) password[0] = '\0';
  if (certFlag != nullptr) *certFlag = 0;
  DatabaseHandle handle;
  if (int status = handle.Open(); status != kOk) return status;
  Wiped<uint8_t[kDatabaseKeySize]> key;
  if (databaseKey != nullptr) {
    std::memcpy(*key, databaseKey, kDatabaseKeySize);
  } else if (int status = GetRandomKeyIV(*key); status != kOk) {
    return status;
  }
  const bool oldFormat = alt_reclen == static_cast<int>(kStoredRecSize2048);
  Wiped<CLN_REC> rec;
  Wiped<uint8_t[kPlainCapacity]> plain;
  Wiped<UREC> user;
  int status;
  for (status = GetFirst(*rec, handle.get()); status == kOk; status = GetNext(*rec, handle.get())) {
    plain.Wipe();
    long length = 0;
    if (DecryptStored(*rec, *key, *plain, length) != kOk) continue;
    ByteReader r(*plain, static_cast<size_t>(length));
    bool parsed;
    if (oldFormat) {
      Wiped<UREC_2048> old;
      parsed = length == static_cast<long>(kUserRecordSize2048) && ReadUser2048(r, *old);
      std::memcpy(user->user_id, old->user_id, sizeof old->user_id);
      std::memcpy(user->password, old->password, sizeof old->password);
      user->uType = old->uType;
      user->pkiStatus = 0;
    } else {
      parsed = length == static_cast<long>(kUserRecordSize) && ReadUser(r, *user);
    }
    // A certificate mapping record (its key copy begins with zero bytes) may
    // hold any byte where a user record keeps its type.
    if (!parsed || user->uType != kAdministrator || user->user_id[0] == '\0') continue;
    std::memcpy(userId, user->user_id, kUserIdSize - 1);
    userId[kUserIdSize - 1] = '\0';
    if (password != nullptr) {
      std::memcpy(password, user->password, kPasswordSize - 1);
      password[kPasswordSize - 1] = '\0';
    }
    if (certFlag != nullptr) *certFlag = user->pkiStatus == 1 ? 1 : 0;
    return kOk;
  }
  // Only a scan that reached the end proves there is no administrator; a
  // server that failed or was restarted under the scan is its own answer.
  return status == kEndOfFile ? kUserNotFound : status;
}

void SetDirectoryImport(DirectoryImport import) { g_directoryImport = import; }

}  // namespace guard

extern "C" int GetPublicKey(const char* userId, PPUBLICKEYS* keys) {
  if (keys == nullptr) return guard::kInvalidParameters;
  *keys = nullptr;
  if (userId == nullptr) return guard::kUserNotFound;
  std::string_view id(userId);
  return guard::IsPrefixForm(id) ? guard::PrefixLookup(id, keys) : guard::SingleLookup(id, keys);
}
