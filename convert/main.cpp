// tvdconv: converts the user-key database of the data directory from the
// 2048 format to the current one. It opens the file itself; a database
// server running on the file makes it refuse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/exit_status.h"
#include "admin/login.h"
#include "admin/own_database.h"
#include "admin/prompts.h"
#include "convert/conversion.h"
#include "admin/action_globals.h"
#include "core/banner.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/transport.h"
#include "core/wiped.h"
#include "platform/uncaught.h"

namespace guard::convert {
namespace {

constexpr const char* help[] = {"Usage is: tvdconv [admin_id] [admin_password]"};
constexpr int kUsageExit = 1;

void DisplayHelp() {
  for (const char* line : help) LogFormat("\n%s", line);
  LogMsg("\n");
}

// Options are not IDs: an argument beginning with '-' (-h, say) is refused
// rather than taken for the administrator's ID or password.
bool TakesOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') return true;
  }
  return false;
}

// The record size the file's header gives, or 0 when it cannot be read.
size_t RecordSizeOf(const std::string& path) {
  uint8_t raw[kHeaderSize];
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  const bool read = std::fread(raw, sizeof raw, 1, file) == 1;
  std::fclose(file);
  HEADER header{};
  ByteReader in(raw, sizeof raw);
  return read && ReadHeader(in, header) ? static_cast<size_t>(header.recSize) : 0;
}

// Opens the database file in the old format for this process alone, only
// to read it: the converted records go to a new file.
int OpenOldDatabase() {
  std::string path;
  int rc = DefaultDatabasePath(path);
  if (rc == kOk) rc = dbHnd().OpenDBFile(path, kStoredRecSize2048, FileAccess::kReadOnly);
  if (rc == kInvalidRecordSize && RecordSizeOf(path) == kStoredRecSize) return kAlreadyConverted;
  if (rc == SystemError(EWOULDBLOCK)) LogFormat("\nA database server runs on %s: stop it first.\n", path.c_str());
  return rc;
}

int Convert(admin::CmdArgs& args) {
  SetKeyHostRequestHandler(&admin::OwnDatabaseRequest);
  alt_reclen = static_cast<int>(kStoredRecSize2048);
  Wiped<uint8_t[kDatabaseKeySize]> databaseKey;
  int rc = OpenOldDatabase();
  if (rc == kOk) rc = GetRandomKeyIV(*databaseKey);
  if (rc == kOk) rc = admin::ValidateAdmin(args, *databaseKey);
  if (rc == kOk) rc = ConvertDatabase_2048_V300(*databaseKey);
  dbHnd().CloseDBFile();
  return rc;
}

// The administrator's ID and password from the command line (wiped there
// once copied), the missing ones asked for.
int GetCmdArgs(int argc, char** argv, admin::CmdArgs& args) {
  args.firstArg = admin::kCommandLineFirstArg;
  std::string refusal;
  if (admin::CheckAdminCredentials(argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", refusal) != 0) {
    if (argc > 2) guard::SecureWipe(argv[2], std::strlen(argv[2]));
    LogMsg(refusal.c_str());
    return kInvalidParameters;
  }
  if (argc > 1) {
    args.adminID.Assign(argv[1]);
    guard::SecureWipe(argv[1], std::strlen(argv[1]));
  }
  if (argc > 2) {
    args.adminPassword.Assign(argv[2]);
    guard::SecureWipe(argv[2], std::strlen(argv[2]));
  }
  if (argc < 2) return admin::GetAdminInfo(args.adminID, args.adminPassword);
  if (argc < 3) return admin::GetPasswInfoOnly(args.adminPassword);
  return kOk;
}

}  // namespace
}  // namespace guard::convert

int main(int argc, char** argv) try {
  using namespace guard;
  if (AnsweredHelpOrVersion(argc, argv, convert::help[0])) return 0;
  if (convert::TakesOptions(argc, argv)) {
    convert::DisplayHelp();
    return convert::kUsageExit;
  }
  print_copyright();
  if (argc > 3) {
    convert::DisplayHelp();
    return convert::kUsageExit;
  }
  int rc;
  {
    admin::CmdArgs args;
    rc = convert::GetCmdArgs(argc, argv, args);
    if (rc == kOk) rc = convert::Convert(args);
  }
  if (rc == kOk) {
    LogMsg("\nDatabase successfully converted.\n");
  } else {
    LogFormat("\nUnable to convert database: %s. rc=%d\n", ErrorMsg(rc), rc);
  }
  std::fflush(stdout);
  std::exit(admin::ExitStatusFor(rc));
} catch (...) {
  return guard::ReportUncaught("tvdconv", guard::admin::ExitStatusFor(guard::kNoMemory));
}
