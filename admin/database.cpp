#include "admin/database.h"

#include <cstring>
#include <string>
#include <vector>

#include "admin/database_file.h"
#include "admin/database_key.h"
#include "admin/directory.h"
#include "admin/login.h"
#include "admin/prompts.h"
#include "admin/record_io.h"
#include "admin/action_globals.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "pki/directory.h"

namespace guard::admin {
namespace {

bool IsMasterKey(const KEY& key) {
  const KEY master = MasterKey();
  return key.keyLen == master.keyLen && std::memcmp(key.keyBuf, master.keyBuf, kKeyBufSize) == 0;
}

int ConfirmReset(const CmdArgs& args) {
  if (!IsCommandLineMode(args.firstArg)) return Confirm("Proceed resetting the DB ? (y/n): ");
  if ((args.cmdFlag & kModBatch) != 0) return kOk;
  LogMsg("\nDelete the existing DB first, then create a new DB.");
  LogMsg("\nTo replace it and everything in it, give -b as well.");
  return kCancelledByUser;
}

// With the directory switched off published users stay there, which the
// operator must accept.
int ConfirmWithoutDirectory(const CmdArgs& args) {
  LogMsg("\nLocal users will not be deleted from LDAP repository if\n");
  LogMsg("they were previously exported there. In this case the\n");
  LogMsg("entries must be deleted using standard LDAP utilities\n");
  LogMsg("e.g. ldapdelete.\n");
  if (!IsCommandLineMode(args.firstArg)) return Confirm("Do you still wish to reset the database ? (y/n): ");
  return (args.cmdFlag & kModBatch) != 0 ? kOk : kCancelledByUser;
}

// Walks the records by key (the master record recognised by its key) and
// withdraws the published users from the directory before their records
// go. 0 when the database may be reset.
int ScanBeforeReset(const CmdArgs& args, const uint8_t databaseKey[kDatabaseKeySize]) {
  DbHandle scan;
  DbHandle read;
  int rc = scan.Open();
  if (rc == kOk) rc = read.Open();
  if (rc != kOk) return rc;
  KEY key{};
  Wiped<CLN_REC> rec;
  RecordArea area;
  Wiped<UREC> user;
  for (rc = GetFirstKey(key, scan.get()); rc == kOk; rc = GetNextKey(key, scan.get())) {
    if (IsMasterKey(key)) continue;
    size_t length = 0;
    rc = RetrieveRec(*rec, key, read.get());
    if (rc == kOk) rc = OpenStoredRecord(*rec, databaseKey, area, length);
    if (rc != kOk) {
      LogFormat("ResetDB(): Could not decrypt use record. Return Code=%ld", static_cast<long>(rc));
      return rc;
    }
    if ((*area)[0] == 0) continue;
    ByteReader in(*area, length);
    if (length != kUserRecordSize || !ReadUser(in, *user)) return kInvalidRecordSize;
    if (user->uType == kAdministrator || user->status1 != 2) continue;
    rc = DeletePublicKeyFromLDAP(UserIdOf(*user));
    if (rc == kOk || rc == kLdapNoSuchObject) continue;
    if (rc == kLdapNotConfigured) return ConfirmWithoutDirectory(args);
    LogFormat("User <%s> could not be deleted from LDAP repository. Return Code = %ld", user->user_id,
              static_cast<long>(rc));
    return rc;
  }
  return rc == kEndOfFile ? kOk : rc;
}

struct Slot {
  KEY key;
  CLN_REC rec;
};

// A re-encrypted record keeps its place; its key is rebuilt from what it
// holds: user records from the user ID, the others keep the whole key.
int ReEncryptRecord(Slot& slot, const uint8_t oldKey[kDatabaseKeySize], const uint8_t newKey[kDatabaseKeySize]) {
  RecordArea area;
  size_t length = 0;
  int rc = OpenStoredRecord(slot.rec, oldKey, area, length);
  const uint8_t* idArea = rc == kOk ? *area : slot.key.keyBuf;
  const bool special = idArea[0] == 0;
  char id[kUserIdSize] = {};
  std::memcpy(id, idArea, kUserIdSize - 1);
  if (rc == kOk && !special && !MakeUserKey(id, slot.key)) rc = kInvalidKeySize;
  if (rc == kOk) rc = SealStoredRecord(area, length, newKey, slot.rec);
  if (special) {
    rc == kOk ? LogMsg("\nRe-Encrypt control record completed")
              : LogFormat("\nRe-Encrypt control record failed, rc=%d", rc);
  } else {
    rc == kOk ? LogFormat("\nRe-Encrypt user %s completed", id) : LogFormat("\nRe-Encrypt user %s failed, rc=%d", id, rc);
  }
  return rc;
}

// Reads every live slot in file order, re-encrypting all but the master
// record, which the new one replaces in its place.
int ReadReEncrypted(StorageEngine& engine, const uint8_t oldKey[kDatabaseKeySize],
                    const uint8_t newKey[kDatabaseKeySize], const CLN_REC& newMaster, std::vector<Slot>& slots) {
  CLN_HND handle = 0;
  int rc = engine.NewClient(handle);
  if (rc != kOk) return rc;
  bool masterPlaced = false;
  Slot slot{};
  for (rc = engine.DBGetFirst(&slot.rec, &slot.key, handle, StorageEngine::kRecordAndKey); rc == kOk;
       rc = engine.DBGetNext(&slot.rec, &slot.key, handle, StorageEngine::kRecordAndKey)) {
    if (IsMasterKey(slot.key)) {
      slot.rec = newMaster;
      masterPlaced = true;
    } else if (int failed = ReEncryptRecord(slot, oldKey, newKey); failed != kOk) {
      rc = failed;
      break;
    }
    slots.push_back(slot);
  }
  std::memset(&slot, 0, sizeof slot);
  engine.RemoveClient(handle);
  if (rc != kEndOfFile) return rc;
  if (!masterPlaced) slots.push_back(Slot{MasterKey(), newMaster});
  return kOk;
}

// `engine` keeps the new file (and its lock) until it is renamed in, so that
// no other run takes it for the leftover of an interrupted one.
int WriteDatabase(StorageEngine& engine, const std::string& path, const std::vector<Slot>& slots) {
  CLN_HND handle = 0;
  int rc = CreateFreshDatabaseFile(engine, path);
  if (rc == kOk) rc = engine.NewClient(handle);
  for (size_t i = 0; rc == kOk && i < slots.size(); ++i) {
    rc = engine.DBInsertRec(slots[i].rec, slots[i].key, handle);
    if (IsMasterKey(slots[i].key)) {
      rc == kOk ? LogMsg("\nRe-Generate master record completed")
                : LogFormat("\nRe-Generate master record failed, rc=%d", rc);
    }
  }
  return rc;
}

int ReEncryptFile(const std::string& path, const uint8_t databaseKey[kDatabaseKeySize]) {
  Wiped<uint8_t[kDatabaseKeySize]> newKey;
  Wiped<CLN_REC> newMaster;
  int rc = CreateEncryptKey(*newKey, newMaster.get());
  if (rc != kOk) return rc;

  StorageEngine live;
  if (rc = TakeOverDatabaseFile(live, path); rc != kOk) return rc;
  std::vector<Slot> slots;
  rc = ReadReEncrypted(live, databaseKey, *newKey, *newMaster, slots);
  const std::string newPath = SiblingPath(path, kReEncryptFile);
  StorageEngine fresh;
  if (rc == kOk) rc = WriteDatabase(fresh, newPath, slots);
  if (rc == kOk) ExitHereInTests("rekey-written");
  if (rc == kOk) rc = ReplaceDatabaseFile(newPath, path, {});
  if (rc != kOk) DiscardDatabaseFile(newPath);
  for (Slot& slot : slots) guard::SecureWipe(&slot, sizeof slot);
  return rc;
}

}  // namespace

int InitDB(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize]) {
  int count = 0;
  int rc = GetPLRSDBRecCount(count);
  if (rc != kOk) return rc;
  if (count == 0) return CreateDatabase(args, databaseKey, false);
  rc = CheckAdminInfo(args.adminID.view(), args.adminPassword.view(), databaseKey);
  // Without its administrator the database is a set-up that never
  // completed: there is nobody to ask and nothing to keep.
  if (rc == kOk) rc = ConfirmReset(args);
  if (rc == kOk || rc == kUserNotFound) rc = ScanBeforeReset(args, databaseKey);
  if (rc != kOk) return rc;
  // The new database replaces the old one in one step once it is complete.
  rc = CreateDatabase(args, databaseKey, true);
  rc == kOk ? LogMsg("\nDatabase successfully reset.") : LogFormat("\nDatabase reset failed with (%d).", rc);
  return rc;
}

int ReEncryptDatabase(const uint8_t databaseKey[kDatabaseKeySize]) {
  std::string path;
  int rc = DefaultDatabasePath(path);
  if (rc == kOk) rc = ReEncryptFile(path, databaseKey);
  if (rc == kOk) {
    LogMsg("\n\nRe-Encrypt Database successfully completed\n");
  } else {
    LogFormat("\n\nDatabase re-Encryption failed %d", rc);
  }
  return rc;
}

}  // namespace guard::admin
