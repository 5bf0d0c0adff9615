#include "admin/users.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "admin/command_line.h"
#include "admin/directory.h"
#include "admin/prompts.h"
#include "admin/record_io.h"
#include "admin/user_list.h"
#include "admin/action_globals.h"
#include "core/codepage.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/foreign_admins.h"
#include "keystore/user_id.h"
#include "protect/rsa.h"

namespace guard::admin {
namespace {

constexpr uint8_t kRegisteredLocally = 1;
constexpr uint8_t kPublished = 2;
constexpr uint8_t kFromCertificate = 1;

bool HasKeys(const UREC& user) { return user.publ_klen != 0 || user.priv_klen != 0; }

void CopyText(std::string_view text, char* field, size_t size) {
  std::memset(field, 0, size);
  text.substr(0, size - 1).copy(field, size - 1);
}

// A user that still has keys is replaced only when the operator confirms:
// at the prompt, or with -b on the command line.
int ConfirmReplacement(uint8_t cmdFlag, int16_t firstArg) {
  if (!IsCommandLineMode(firstArg)) return Confirm("Duplicate ID, generate a new key pair ? (y/n): ");
  if ((cmdFlag & kModBatch) != 0) return kOk;
  LogMsg("\nDuplicate ID, revoke it first, then generate new keys.");
  return kCancelledByUser;
}

int NewKeyPair(UREC& user, int16_t modulusSize) {
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memset(user.priv_key, 0, sizeof user.priv_key);
  int publicLength = 0;
  int privateLength = 0;
  auto size = static_cast<unsigned short>(modulusSize);
  int rc = MakeKeys(user.user_id, user.publ_key, &publicLength, user.priv_key, &privateLength, &size);
  if (rc != kOk) return rc;
  user.publ_klen = static_cast<int16_t>(publicLength);
  user.priv_klen = static_cast<int16_t>(privateLength);
  user.rsaModulusSize = static_cast<int16_t>(size);
  return kOk;
}

// A key bag's keys in place of a new pair: a certificate user.
void KeysFromBag(UREC& user, const PKCS12_INFO& keyBag, int16_t modulusSize) {
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memset(user.priv_key, 0, sizeof user.priv_key);
  std::copy(keyBag.publicKey.begin(), keyBag.publicKey.end(), user.publ_key);
  std::copy(keyBag.privateKey.begin(), keyBag.privateKey.end(), user.priv_key);
  user.publ_klen = static_cast<int16_t>(keyBag.publicKey.size());
  user.priv_klen = static_cast<int16_t>(keyBag.privateKey.size());
  user.rsaModulusSize = modulusSize;
  user.pkiStatus = kFromCertificate;
  user.userNameAVA = keyBag.userNameAVA;
  std::memcpy(user.userIDHash, keyBag.userIDHash, sizeof user.userIDHash);
  std::memcpy(user.distinguishedNameHash, keyBag.distinguishedNameHash, sizeof user.distinguishedNameHash);
}

int Store(const UREC& user, const KEY& key, bool exists, const uint8_t databaseKey[kDatabaseKeySize],
          CLN_HND handle) {
  Wiped<CLN_REC> rec;
  int rc = SealUserRecord(user, databaseKey, *rec);
  if (rc != kOk) return rc;
  return exists ? UpdateRec(*rec, key, handle) : InsertRec(*rec, key, handle);
}

int FindUser(std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle, KEY& key,
             UREC& user) {
  if (!MakeUserKey(userID, key)) return kUserNotFound;
  return UniqueUserID(key, user, databaseKey, handle);
}

void Wipe(UREC& user) { guard::SecureWipe(&user, sizeof user); }

// Revocation keeps the record and its state but no key and no password.
int Revoke(UREC& user, const KEY& key, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle) {
  if (user.status1 != kPublished && !HasKeys(user)) return kUserRevoked;
  if (user.publ_klen == 0) return kOk;
  user.publ_klen = 0;
  user.priv_klen = 0;
  std::memset(user.publ_key, 0, sizeof user.publ_key);
  std::memset(user.priv_key, 0, sizeof user.priv_key);
  std::memset(user.password, 0, sizeof user.password);
  Wiped<CLN_REC> rec;
  int rc = SealUserRecord(user, databaseKey, *rec);
  if (rc != kOk) {
    LogFormat("\nDeleteUser:Encrypt failed with (%d).", rc);
    return rc;
  }
  rc = UpdateRec(*rec, key, handle);
  if (rc != kOk) LogFormat("\nDeleteUser:UpdateRec failed with (%d).", rc);
  return rc;
}

// Revocation or deletion of one user named on the command line or at the
// prompt, with its success message. The administrator is never removed.
int RemoveOneUser(std::string_view adminID, std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize],
                  uint8_t cmdFlag) {
  std::string id(userID);
  if (userID == adminID) {
    LogFormat("\nCannot delete Admin(%s)", id.c_str());
    return kInvalidUpdateRequest;
  }
  int rc = DeleteUser(userID, databaseKey, cmdFlag);
  if (rc != kOk) return rc;
  if ((cmdFlag & kModT) != 0) {
    LogFormat("User ID <%s> successfully deleted from the user key database.\n", id.c_str());
  } else {
    LogFormat("User ID <%s> successfully revoked from the user key database.\n", id.c_str());
  }
  return rc;
}

int AddOneUser(std::string_view userID, std::string_view password, const uint8_t databaseKey[kDatabaseKeySize],
               int16_t modulusSize, uint8_t cmdFlag, int16_t firstArg) {
  int rc = RegisterUser(userID, password, databaseKey, kLocalUser, modulusSize, cmdFlag, firstArg);
  if (rc == kOk || rc == kUpdatedNotCached) {
    LogFormat("\nUser id <%s> added successfully.\n", std::string(userID).c_str());
  }
  return rc;
}

}  // namespace

int RegisterUser(std::string_view userID, std::string_view password, const uint8_t databaseKey[kDatabaseKeySize],
                 uint8_t userType, int16_t modulusSize, uint8_t cmdFlag, int16_t firstArg, const PKCS12_INFO* keyBag) {
  if (userID.empty()) return kUserNotFound;
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  KEY key;
  Wiped<UREC> user;
  const bool exists = FindUser(userID, databaseKey, handle.get(), key, *user) == kOk;
  // New keys of a user published before replace its entry.
  const bool withdrawFirst = exists && HasKeys(*user) && user->status1 != kStatusWithdrawn;
  std::string id(userID);
  if (exists) {
    if (user->uType == kForeignUser) {
      LogFormat("\nDuplicate foreign ID for %s", id.c_str());
      return kInvalidUpdateRequest;
    }
    if (user->uType == kAdministrator) {
      LogFormat("\nDuplicate administrator ID for %s", id.c_str());
      return kAdminAlreadyDefined;
    }
    if (HasKeys(*user)) {
      if (int rc = ConfirmReplacement(cmdFlag, firstArg); rc != kOk) return rc;
    }
  } else if (int rc = CheckNewUserId(userID, handle.get()); rc != kOk) {
    return rc;
  } else {
    Wipe(*user);
  }

  user->createDate = static_cast<int32_t>(std::time(nullptr));
  CopyText(userID, user->user_id, sizeof user->user_id);
  if (keyBag != nullptr) {
    KeysFromBag(*user, *keyBag, modulusSize);
  } else if (int rc = NewKeyPair(*user, modulusSize); rc != kOk) {
    return rc;
  }
  SetLocalCharSetID(&user->chrSetID);
  user->ccsid = static_cast<int32_t>(getLocalCCSID());
  user->status1 = kRegisteredLocally;
  CopyText(password, user->password, sizeof user->password);
  user->uType = userType;

  // An administrator from a key bag is stored before it is published: its
  // record signs its own directory entry.
  bool stored = exists;
  if (keyBag != nullptr && userType == kAdministrator) {
    if (int rc = Store(*user, key, stored, databaseKey, handle.get()); rc != kOk && rc != kUpdatedNotCached) return rc;
    stored = true;
  }
  // Every user but an administrator made at database creation without a
  // key bag is published; with the directory switched off it is stored all the same.
  if (userType != kAdministrator || keyBag != nullptr) {
    const Bytes certificate = keyBag != nullptr ? keyBag->certificate : Bytes{};
    const uint32_t trustFlag = keyBag != nullptr ? static_cast<uint32_t>(keyBag->trustFlag) : 0;
    if (int rc = PublishRegisteredUser(*user, withdrawFirst, certificate, trustFlag); rc != kOk) return rc;
  }
  return Store(*user, key, stored, databaseKey, handle.get());
}

int DeleteUser(std::string_view userID, const uint8_t databaseKey[kDatabaseKeySize], uint8_t cmdFlag) {
  if (userID.empty()) return kUserNotFound;
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  KEY key;
  Wiped<UREC> user;
  if (int rc = FindUser(userID, databaseKey, handle.get(), key, *user); rc != kOk) return rc;
  // The directory entry goes first, so that a published key never
  // outlives its record; with the directory switched off it stays.
  if (user->status1 == kPublished) {
    if (int rc = WithdrawUser(*user); rc != kOk) return rc;
  }
  if ((cmdFlag & kModT) == 0) return Revoke(*user, key, databaseKey, handle.get());
  if (int rc = DeleteRec(key, handle.get()); rc != kOk) {
    LogFormat("DeleteRec(%s) returned %d\n", std::string(userID).c_str(), rc);
    return kDeleteFailed;
  }
  // A deleted administrator of another system signs nothing here any more,
  // and whoever gets the ID next is not one.
  return user->uType == kForeignUser ? RemoveForeignAdmin(userID) : kOk;
}

int ChangePassword(std::string_view userID, std::string_view password, std::string_view newPassword,
                   const uint8_t databaseKey[kDatabaseKeySize]) {
  if (userID.empty()) return kUserNotFound;
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  if (EmptyPLRSDB(handle.get()) == 0) {
    LogMsg("\nNo user key database exists - invalid operation");
    handle.Close();
    RemoveDatabaseFile();
    return kUserNotFound;
  }
  KEY key;
  Wiped<UREC> user;
  if (int rc = FindUser(userID, databaseKey, handle.get(), key, *user); rc != kOk) return rc;
  if (user->priv_klen == 0) {
    LogMsg("\nForeign/revoked users' passwords cannot be updated");
    return kOk;
  }
  if (password != std::string_view(user->password, strnlen(user->password, sizeof user->password))) {
    return kInvalidPassword;
  }
  Wiped<char[kPasswordSize]> entered;
  if (newPassword.empty()) {
    if (int rc = GetPassword("New password: ", *entered, kPasswordSize); rc != kOk) return rc;
    newPassword = *entered;
  }
  CopyText(newPassword, user->password, sizeof user->password);
  int rc = Store(*user, key, true, databaseKey, handle.get());
  if (rc == kOk || rc == kUpdatedNotCached) {
    LogMsg("\nPassword changed successfully.");
  } else {
    LogFormat("\nChange password failed with (%d).", rc);
  }
  return rc;
}

int AddUsersToDB(const uint8_t databaseKey[kDatabaseKeySize], std::string_view userID, std::string_view password,
                 int16_t modulusSize, uint8_t cmdFlag, int16_t firstArg) {
  if (!userID.empty()) {
    if (password.empty()) {
      LogMsg("\nPassword is required.");
      return kInvalidParameters;
    }
    return AddOneUser(userID, password, databaseKey, modulusSize, cmdFlag, firstArg);
  }
  for (;;) {
    IDText id;
    PasswordText entered;
    if (int rc = GetUserInfo(id, entered, kActAddUsers); rc != kOk) return rc;
    int rc = AddOneUser(id.view(), entered.view(), databaseKey, modulusSize, cmdFlag, firstArg);
    if (rc != kOk && rc != kUpdatedNotCached) LogFormat("\n%s", ErrorMsg(rc));
  }
}

int DeleteUsersFromDB(std::string_view adminID, std::string_view userID,
                      const uint8_t databaseKey[kDatabaseKeySize], uint8_t cmdFlag) {
  if (!userID.empty()) return RemoveOneUser(adminID, userID, databaseKey, cmdFlag);
  const bool deleting = (cmdFlag & kModT) != 0;
  int rc = deleting ? ShowUsers(kSelectDelete, "\nDelete from the following list: (/x to end list)", databaseKey)
                    : ShowUsers(kSelectRevoke, "\nRevoke from the following list: (/x to end list)", databaseKey);
  if (rc != kOk && rc != kEndOfFile) return rc;
  int firstFailure = kOk;
  for (;;) {
    IDText id;
    PasswordText unused;
    if (GetUserInfo(id, unused, kActRevokeOrDelete) != kOk) return firstFailure;
    rc = RemoveOneUser(adminID, id.view(), databaseKey, cmdFlag);
    if (rc == kOk) continue;
    LogFormat("\n%s", ErrorMsg(rc));
    if (firstFailure == kOk) firstFailure = rc;
  }
}

}  // namespace guard::admin
