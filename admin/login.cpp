/*
 * Proves the administrator against the stored record, builds a new database when none holds
 * records, and stores the directory login. ValidateAdmin chooses between CheckAdminInfo and
 * CreateDatabase by the record count. CreateDatabase settles the questions first and then lets
 * BuildAndInstall fill a separate file through FillNewDatabase and rename it into place. While
 * that file is filled, a process-wide request handler directs database requests to this process's
 * own engine. The master record has to be written first, since SetLDAPInfo reads the database key
 * back for itself.
 */
#include "admin/login.h"

#include <cstring>

#include "admin/database_file.h"
#include "admin/database_key.h"
#include "admin/directory.h"
#include "admin/own_database.h"
#include "admin/pkcs12_import.h"
#include "admin/prompts.h"
#include "admin/record_io.h"
#include "admin/users.h"
#include "admin/action_globals.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/foreign_admins.h"
#include "keystore/key_lookup.h"
#include "keystore/transport.h"

namespace guard::admin {
namespace {

constexpr const char* kWarningBox[] = {
    "\n\n*************************  Warning  *****************************",
    "\n*                                                               *",
    "\n*  No user database previously existed or an existing database  *",
    "\n*  was deleted.                                                 *",
    "\n*                                                               *",
    "\n*  When you correctly verify the administrator password a new   *",
    "\n*  user database will be created. It will contain a single      *",
    "\n*  administrator record. If you have entered a command to       *",
    "\n*  export or import user keys, the command will fail because:   *",
    "\n*                                                               *",
    "\n*  (1) There are no user records in the database to export.     *",
    "\n*  (2) The public key of the administrator of the system that   *",
    "\n*      sent the user key records to be imported has not been    *",
    "\n*      imported yet.                                            *",
    "\n*                                                               *",
    "\n*  If a user database should have existed, recreate it from     *",
    "\n*  your most recent backup copy and retry the operation.        *",
    "\n*                                                               *",
    "\n*****************************************************************\n",
};

void ShowWarningBox() {
  for (const char* line : kWarningBox) LogMsg(line);
}

}  // namespace

int StoreDirectoryLogin(CmdArgs& args) {
  int rc = kOk;
  // In command-line mode the values are already in args, and nothing is asked. SetLDAPInfo empties
  // them, so a second call in the same run would have no login to store.
  if (!IsCommandLineMode(args.firstArg)) rc = GetLDAPInfo(args.ldapUpdateID, args.ldapUpdatePassword);
  if (rc == kOk) rc = SetLDAPInfo(args.ldapUpdateID, args.ldapUpdatePassword);
  // kUpdatedNotCached counts as success, as it does for the administrator record in
  // FillNewDatabase.
  if (rc == kUpdatedNotCached) rc = kOk;
  if (rc == kOk) {
    LogMsg("\nLDAP update ID and password set successfully.");
  } else {
    LogFormat("\nSet LDAP update ID and password failed with (%d)", rc);
  }
  return rc;
}

namespace {

// Asks for the administrator password again before a database is created.
int VerifyAdminPassword(const CmdArgs& args) {
  Wiped<char[kPasswordSize]> verify;
  int rc = EnterPassword("Verify Password: ", *verify, kPasswordSize);
  // A failed entry gives the same status as a wrong one, so the caller cannot tell a cancelled
  // prompt from a mismatch.
  if (rc != kOk || args.adminPassword.view() != std::string_view(*verify)) return kPasswordsDontMatch;
  return kOk;
}

// Master record, administrator record, and the directory login when the
// directory is in use; from a PKCS #12 file, the directory login comes
// before the file's contents.
int FillNewDatabase(CmdArgs& args, bool directoryInUse, uint8_t databaseKey[kDatabaseKeySize]) {
  // Comes before everything else because the records that follow are sealed with this key.
  int rc = CreateEncryptKey(databaseKey, nullptr);
  if (rc != kOk) return rc;
  ExitHereInTests("master");
  if (args.action == kActSetUpFromPkcs12) {
    if (directoryInUse) rc = StoreDirectoryLogin(args);
    // The file's contents are read only after the directory login, if one is needed, has been
    // stored.
    return rc == kOk ? AdministratorFromPkcs12(args) : rc;
  }
  rc = RegisterUser(args.adminID.view(), args.adminPassword.view(), databaseKey, kAdministrator, args.modulusSize,
                    args.cmdFlag, args.firstArg);
  if (rc == kUpdatedNotCached) rc = kOk;
  if (rc != kOk) {
    LogFormat("\nSet Admin ID and password failed with (%s)", ErrorMsg(rc));
    return rc;
  }
  LogMsg("\nAdmin ID and password registered successfully.");
  ExitHereInTests("admin");
  if (directoryInUse) rc = StoreDirectoryLogin(args);
  // Marks the requested work as done. Perform has no case for the new action and returns kOk,
  // whereas the old one would store the login a second time, after SetLDAPInfo had emptied the
  // values.
  if (rc == kOk && args.action == kActDirectoryLogin) args.action = kActDirectoryLoginStored;
  ExitHereInTests("directory");
  return rc;
}

// The new database is built in a file of its own beside the live one,
// served in this process, and renamed over the live one once complete: a
// set-up that fails or is killed part-way leaves the database as it was.
int BuildAndInstall(CmdArgs& args, bool directoryInUse, uint8_t databaseKey[kDatabaseKeySize]) {
  std::string path;
  if (int rc = DefaultDatabasePath(path); rc != kOk) return rc;
  const std::string newPath = SiblingPath(path, kSetUpFile);
  StorageEngine& own = dbHnd();
  int rc = CreateFreshDatabaseFile(own, newPath);
  if (rc == kOk) {
    // Set only once the new file is open in the engine, because requests are answered from that
    // engine from here on.
    SetKeyHostRequestHandler(&OwnDatabaseRequest);
    rc = FillNewDatabase(args, directoryInUse, databaseKey);
    // Runs whether or not the filling worked, so that later requests in this process do not keep
    // going to the engine used for the set-up.
    SetKeyHostRequestHandler(nullptr);
  }
  if (rc == kOk) rc = InstallDatabaseFile(newPath, path);
  // The engine keeps the new file open across the rename and is closed on success and failure
  // alike, before a failed file is discarded.
  own.CloseDBFile();
  if (rc != kOk) {
    DiscardDatabaseFile(newPath);
    return rc;
  }
  ExitHereInTests("installed");
  // The other systems' administrators were known to the database replaced.
  rc = ClearForeignAdmins();
  if (rc != kOk) LogFormat("\nThe list of other systems' administrators was not cleared: %s", ErrorMsg(rc));
  return rc;
}

}  // namespace

int CreateDatabase(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize], bool replacing) {
  if (alt_reclen != 0) {
    RemoveDatabaseFile();
    return kDatabaseEmpty;
  }
  const bool commandLine = IsCommandLineMode(args.firstArg);
  // For any other action the operator did not ask for a new database. A command-line run is
  // refused, while an interactive one is warned and may go on.
  if (args.action != kActSetUp && args.action != kActSetUpFromPkcs12) {
    if (commandLine) {
      LogMsg("\nUse plr_adm -s to create a database first.");
      return kDatabaseEmpty;
    }
    ShowWarningBox();
  }
  // Any status other than kLdapNotConfigured counts as in use, including a failure to read the
  // settings.
  const bool directoryInUse = args.action == kActDirectoryLogin || DirectorySettings() != kLdapNotConfigured;
  int rc = kOk;
  if (commandLine) {
    // Checked before any file is built, because StoreDirectoryLogin does not prompt in
    // command-line mode and would store empty values.
    if (directoryInUse && (args.ldapUpdateID.empty() || args.ldapUpdatePassword.empty())) {
      LogMsg("\nLDAP update ID and password are required on the command line.");
      return kInvalidParameters;
    }
  } else if (args.action != kActSetUpFromPkcs12) {
    rc = VerifyAdminPassword(args);
  }
  if (rc == kOk) rc = BuildAndInstall(args, directoryInUse, databaseKey);
  // An empty database file goes; one with records stays as it was.
  if (rc != kOk && !replacing) RemoveDatabaseFile();
  return rc;
}

// The ID is compared first, so when both values are wrong the result is kInvalidAdminId. The
// stored copies are held in Wiped buffers that cover each return.
int CheckAdminInfo(std::string_view adminID, std::string_view adminPassword,
                   const uint8_t databaseKey[kDatabaseKeySize]) {
  Wiped<char[kUserIdSize]> storedID;
  Wiped<char[kPasswordSize]> storedPassword;
  int rc = GetAdminID(*storedID, *storedPassword, databaseKey, nullptr);
  if (rc != kOk) return rc;
  if (adminID != std::string_view(*storedID)) return kInvalidAdminId;
  if (adminPassword != std::string_view(*storedPassword)) return kInvalidPassword;
  return kOk;
}

// With records present, databaseKey is an input and must already hold the key, which Run loads
// beforehand. With a count of 0 it is an output, filled by CreateDatabase.
int ValidateAdmin(CmdArgs& args, uint8_t databaseKey[kDatabaseKeySize]) {
  int count = 0;
  int rc = GetPLRSDBRecCount(count);
  if (rc != kOk) return rc;
  return count != 0 ? CheckAdminInfo(args.adminID.view(), args.adminPassword.view(), databaseKey)
                    : CreateDatabase(args, databaseKey, false);
}

int SetLDAPInfo(FixedText<47>& ldapID, FixedText<19>& ldapPassword) {
  DbHandle handle;
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  int rc = handle.Open();
  if (rc == kOk) rc = GetRandomKeyIV(*databaseKey);
  if (rc != kOk) return rc;

  const KEY controlKey = ControlRecordKey();
  Wiped<CLN_REC> rec;
  RecordArea area;
  // The length for a new record. An existing one gets its own length from OpenStoredRecord, and
  // that length is used again when it is sealed.
  size_t length = kUserRecordSize;
  bool exists = false;
  rc = RetrieveRec(*rec, controlKey, handle.get());
  if (rc == kOk) {
    exists = true;
    rc = OpenStoredRecord(*rec, *databaseKey, area, length);
    // A shorter record would make ReadControlRecord take bytes that the stored record never held.
    if (rc == kOk && length < kControlRecordSize) rc = kInvalidRecordSize;
  } else if (rc == kUserNotFound) {
    // No control record exists yet, so one is started with its key at the front and inserted at
    // the end.
    std::memcpy(*area, controlKey.keyBuf, kKeyBufSize);
    rc = kOk;
  }
  if (rc != kOk) return rc;

  Wiped<CREC> control;
  ByteReader in(*area, kControlRecordSize);
  // The whole record is read and written back so that its fields other than the login keep their
  // values.
  ReadControlRecord(in, *control);
  // view().copy adds no terminator, and a shorter value would leave the tail of the old one: "bob"
  // over "administrator" needs the rest zeroed. Copying at most size - 1 bytes keeps a final zero
  // and cuts longer input.
  std::memset(control->ldap_user_id, 0, sizeof control->ldap_user_id);
  std::memset(control->ldap_password, 0, sizeof control->ldap_password);
  ldapID.view().copy(control->ldap_user_id, sizeof control->ldap_user_id - 1);
  ldapPassword.view().copy(control->ldap_password, sizeof control->ldap_password - 1);
  // The caller's copies go before the record is sealed and written, so after a failed write the
  // login must be entered again.
  ldapID.Clear();
  ldapPassword.Clear();
  ByteWriter out(*area, kControlRecordSize);
  WriteControlRecord(out, *control);

  rc = SealStoredRecord(area, length, *databaseKey, *rec);
  // The area holds the login in the clear and is no longer needed once the sealed form is in rec.
  area.Wipe();
  if (rc != kOk) return rc;
  return exists ? UpdateRec(*rec, controlKey, handle.get()) : InsertRec(*rec, controlKey, handle.get());
}

}  // namespace guard::admin
