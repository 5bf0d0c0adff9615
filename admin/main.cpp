// plr_adm and plr_admc: the administration program. One run performs one
// action, chosen by the command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/cert_import.h"
#include "admin/command_line.h"
#include "admin/database.h"
#include "admin/database_file.h"
#include "admin/directory.h"
#include "admin/exit_status.h"
#include "admin/exports.h"
#include "admin/login.h"
#include "admin/own_database.h"
#include "admin/pkcs12_export.h"
#include "admin/pkcs12_import.h"
#include "admin/pkcs7_export.h"
#include "admin/prompts.h"
#include "admin/action_globals.h"
#ifndef GUARD_MQ_CLIENT
#include "admin/queue_export.h"
#endif
#include "admin/record_io.h"
#include "admin/user_list.h"
#include "admin/users.h"
#include "area/data_area.h"
#include "core/banner.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/settings.h"
#include "core/status.h"
#include "guard_api.h"
#include "keystore/engine.h"
#include "core/wiped.h"
#include "pki/cert_context.h"
#include "pki/listing.h"
#include "platform/uncaught.h"

namespace guard::admin {
namespace {

#ifdef GUARD_MQ_CLIENT
// Handed to DisplayHelp and ParseCommandLine, so the build decides which program's command line is
// described and accepted.
constexpr Binding kBinding = Binding::kClient;
#else
constexpr Binding kBinding = Binding::kServer;
#endif

constexpr int kVersionTextSize = 80;

void ShowBanner() {
  print_copyright();
  char version[kVersionTextSize] = {};
  PLR_Version(version, sizeof version);
  LogFormat("%s PLR_ADM %s (%s%s)\n", version, "Version 300", GUARD_BUILD_ID, "d");
}

// Set-up from a PKCS #12 file never resets a database that holds records.
int SetUpFromPkcs12(CmdArgs& args, uint8_t* databaseKey) {
  int count = 0;
  int rc = GetPLRSDBRecCount(count);
  if (rc != kOk) return rc;
  // With no records, the key and the first records are created here, since this action skips
  // ValidateAdmin.
  if (count == 0) return CreateDatabase(args, databaseKey, false);
  LogMsg("\nCannot reset existing database using imported PKCS#12 file");
  LogFormat("\nErase existing user key database %s/%s", DataDirectory(), "PLRS.USR");
  LogMsg("\nThen re-issue this command");
  // The refusal ends as kOk, so Run prints no error text after these instructions.
  return kOk;
}

int AddUsers(CmdArgs& args, const uint8_t* databaseKey) {
  if (IsCommandLineMode(args.firstArg) && (args.promptUserID.empty() || args.userPassword.empty())) {
    LogMsg("\nEnter -g user ID -p password on the command line.");
    return kInvalidParameters;
  }
  int rc = AddUsersToDB(databaseKey, args.promptUserID.view(), args.userPassword.view(), args.modulusSize,
                        args.cmdFlag, args.firstArg);
  // kEndOfFile is an ordinary end of the work here, as it is for deletion in Perform.
  return rc == kEndOfFile ? kOk : rc;
}

int ChangeOwnPassword(CmdArgs& args, const uint8_t* databaseKey) {
  if (IsCommandLineMode(args.firstArg) && args.userPassword.empty()) {
    LogMsg("\nPassword is required.");
    return kInvalidParameters;
  }
  // ValidateAdmin is skipped for this action, so the ID and current password are passed on just as
  // they were entered.
  return ChangePassword(args.adminID.view(), args.adminPassword.view(), args.userPassword.view(), databaseKey);
}

int SetDirectoryLogin(CmdArgs& args) {
  // Has to come before StoreDirectoryLogin, which takes command-line values as they are, even when
  // empty.
  if (IsCommandLineMode(args.firstArg) && (args.ldapUpdateID.empty() || args.ldapUpdatePassword.empty())) {
    LogMsg("\nLDAP update ID and password are required.");
    return kInvalidParameters;
  }
  return StoreDirectoryLogin(args);
}

// Action 5 with -c: certificates and CRLs.
int ImportCertificateFile(const CmdArgs& args, CERTC_CTX ctx) {
  int rc = ImportCertsFromFile(ctx, args.fileName.c_str(), (args.cmdFlag & kModTrusted) != 0);
  if (rc == kOk)
    LogFormat("\n\nCertificate(s) and/or CRL(s) imported successfully from file (%s).\n", args.fileName.c_str());
  return rc;
}

// Action 5 without -c: the users of an export file. An unknown signer means
// that the sending system's administrator key was not imported first.
int Import(const CmdArgs& args, CERTC_CTX ctx) {
  if ((args.cmdFlag & kModCertificates) != 0) return ImportCertificateFile(args, ctx);
  int rc = ImportFromFile(args.fileName.c_str());
  if (rc == kOk) LogFormat("\n\nUser/Admin id(s) imported successfully from file (%s).\n", args.fileName.c_str());
  // Only the status is translated, so Run shows the advice about the administrator key instead of
  // a plain "not found" result.
  return rc == kUserNotFound ? kImportAdminKeyFirst : rc;
}

// Runs once the login, where one is needed, has succeeded and the certificate context exists. The
// result becomes the status of the run, so cases with a harmless non-zero ending turn it into kOk
// themselves.
int Perform(CmdArgs& args, uint8_t* databaseKey, CERTC_CTX ctx) {
  switch (args.action) {
    case kActSetUp: return InitDB(args, databaseKey);
    case kActRevokeOrDelete: {
      int rc = DeleteUsersFromDB(args.adminID.view(), args.promptUserID.view(), databaseKey, args.cmdFlag);
      return rc == kEndOfFile ? kOk : rc;
    }
    case kActListUsers: return ShowUsers(kSelectListAction, "", databaseKey);
    case kActAddUsers: return AddUsers(args, databaseKey);
    case kActChangePassword: return ChangeOwnPassword(args, databaseKey);
    case kActReEncrypt: return ReEncryptDatabase(databaseKey);
    case kActImport: return Import(args, ctx);
    case kActExportAdminToFile: return AdminToFile(args.adminID.view(), args.fileName.c_str(), databaseKey);
    case kActExportUsersToFile: return UsersToFile(args.promptUserID.view(), args.fileName.c_str(), databaseKey);
#ifndef GUARD_MQ_CLIENT
    case kActExportToCommandQueue:
    case kActExportToQueue:
      return UsersToMQ(args.action, args.promptUserID.view(), args.queueName.view(), args.localQmgr.view(),
                       args.qmgrName.view(), databaseKey);
#endif
    case kActPublish: {
      // Run lets kLdapNotConfigured pass because most actions do not need a directory. Publishing
      // does, so here that status is returned as the failure.
      const int rc = DirectorySettings();
      return rc == kOk ? UsersToLDAP(args.promptUserID.view(), databaseKey) : rc;
    }
    case kActImportFromDirectory: return ImportFromDirectory();
    case kActDirectoryLogin: return SetDirectoryLogin(args);
    case kActAddFromPkcs12: return AddUsersFromPkcs12(ctx, args);
    case kActSetUpFromPkcs12: return SetUpFromPkcs12(args, databaseKey);
    case kActExportToPkcs12: return ExportToPkcs12(ctx, args);
    case kActListCertificates: return ShowCerts(&ctx, (args.cmdFlag & kModTrusted) != 0);
    case kActExportCertificates:
      return UserCertificatesToFile(ctx, args.promptUserID.view(), args.fileName.c_str(), databaseKey);
    default: return kOk;  // 25, the directory login stored at creation
  }
}

// The administrator's credentials, asked for in interactive mode: any local
// user's for a password change, none for a set-up from a PKCS #12 file.
int AskCredentials(CmdArgs& args) {
  // In command-line mode the credentials come from the arguments, and ValidateAdmin judges them
  // later.
  if (IsCommandLineMode(args.firstArg) || args.action == kActSetUpFromPkcs12) return kOk;
  if (args.action == kActChangePassword) return GetPasswInfo(args.adminID, args.adminPassword);
  return GetAdminInfo(args.adminID, args.adminPassword);
}

// An action missing from this list of exceptions must pass ValidateAdmin, which creates a database
// if there are no records. SetUpFromPkcs12 makes its own record count check instead.
bool NeedsLogin(int action) {
  return action != kActSetUp && action != kActChangePassword && action != kActSetUpFromPkcs12;
}

// Actions that only read the user-key database (and write only files named
// on the command line).
bool OnlyReads(int action) {
  return action == kActListUsers || action == kActExportAdminToFile || action == kActExportUsersToFile ||
         action == kActListCertificates || action == kActExportCertificates;
}

// The three left out can store the directory login themselves, two of them while creating a
// database, so they must be able to run before a usable one exists.
bool ChecksDirectory(int action) {
  return action != kActSetUp && action != kActDirectoryLogin && action != kActSetUpFromPkcs12;
}

int Run(CmdArgs& args, uint8_t* databaseKey) {
  // Set before anything else because code further down, such as ConfirmImportRequest, reads the
  // mode from these globals and not from args.
  cmdFlagGlobal = args.cmdFlag;
  firstArgGlobal = args.firstArg;
  ShowBanner();

  int rc = ChecksDirectory(args.action) ? CheckDirectoryConnection() : kOk;
  if (!IsCommandLineMode(args.firstArg)) rc = AskCredentials(args);
  // A system without a directory is a normal case, so kLdapNotConfigured does not end the run.
  if (rc != kOk && rc != kLdapNotConfigured) {
    LogFormat("\n%s\n", ErrorMsg(rc));
    return rc;
  }
  if (OnlyReads(args.action) && DataDirectoryOnlyReadable()) {
    LogFormat("\nThe data directory %s cannot be written: the user-key database is read from its file.\n",
              DataDirectory());
    if (rc = ReadDatabaseFileAlone(); rc != kOk) {
      LogFormat("\n%s\n", ErrorMsg(rc));
      return rc;
    }
  } else if (std::string path; DefaultDatabasePath(path) == kOk) {
    RemoveInterruptedWork(path);
  }
  rc = GetRandomKeyIV(databaseKey);
  // kUserNotFound means that no key is stored yet, as on a new system. The run goes on so that
  // ValidateAdmin or a set-up action can create one.
  if (rc != kOk && rc != kUserNotFound) {
    LogFormat("\n%s\n", ErrorMsg(rc));
    return rc;
  }
  if (NeedsLogin(args.action)) {
    rc = ValidateAdmin(args, databaseKey);
    if (rc != kOk) {
      LogFormat("\n%s\n", ErrorMsg(rc));
      // The message shows the original status, while the value returned is the one
      // LoginFailureStatus assigns to it.
      return LoginFailureStatus(rc);
    }
  }
  // Created after the login, so a refused operator does not get as far as a certificate context.
  // ReleaseThreadArea frees it at the end of the run.
  CERTC_CTX context = nullptr;
  if (SetDefaultContext(&context) != kOk) return kInvalidCertContext;
  rc = Perform(args, databaseKey, context);
  if (rc != kOk) LogFormat("\n%s", ErrorMsg(rc));
  LogMsg("\n");
  std::fflush(stdout);
  return rc;
}

// The thread's data area holds the certificate context and the record
// cache; it goes with everything else at the end of the run.
void ReleaseThreadArea() {
  PPLRDAT area = nullptr;
  // If no area can be obtained there is nothing to delete, and the exit status is not affected.
  if (SetStaticArea(&area, 1) == kOk) DeleteThreadStorage();
}

}  // namespace
}  // namespace guard::admin

// The try block covers the whole body, so an exception from any action ends in the handler below
// and not in std::terminate.
int main(int argc, char** argv) try {
  using namespace guard::admin;
  std::string usage;
  DisplayHelp(kBinding, usage);
  // Help and version requests are answered before parsing. substr(1) drops the first character of
  // the usage text and would throw on an empty one.
  if (guard::AnsweredHelpOrVersion(argc, argv, std::string_view(usage).substr(1))) {
    return 0;
  }
  int status;
  {
    // The inner block matters: std::exit does not destroy the locals of main, so the database key
    // and the credentials in args must go out of scope before it is called.
    CmdArgs args;
    guard::Wiped<uint8_t[guard::kDatabaseKeySize]> databaseKey;
    std::string messages;
    status = ParseCommandLine(argc, argv, kBinding, args, messages);
    // Logged whether or not parsing succeeded.
    LogMsg(messages.c_str());
    if (status == guard::kOk) status = Run(args, *databaseKey);
  }
  ReleaseThreadArea();
  guard::EndOpenLine();
  std::fflush(stdout);
  std::exit(ExitStatusFor(status));
} catch (...) {
  // Whatever the exception was, the process ends with the exit status that belongs to kNoMemory.
  return guard::ReportUncaught("plr_adm", guard::admin::ExitStatusFor(guard::kNoMemory));
}
