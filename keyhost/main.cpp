// keyhost: the database server. It owns the user-key database file and
// serves the database protocol on the socket "plr.keyhost" in the data
// directory, to many connections at once and one request at a time, until a
// shutdown request or SIGINT or SIGTERM. Arguments, in any order: DEBUG (or debug) for debug lines, and
// FILE=<path> (or file=) to serve another database file.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/banner.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/settings.h"
#include "core/status.h"
#include "keyhost/dispatcher.h"
#include "keyhost/server.h"
#include "keystore/engine.h"
#include "keystore/file_io.h"
#include "keystore/transport.h"
#include "platform/uncaught.h"

namespace guard::keyhost {

constexpr const char* kUsage =
    "Usage is: keyhost [DEBUG] [FILE=database-file]\n"
    "Serves the user-key database of the data directory (PLRSDIR) on its socket plr.keyhost;\n"
    "DEBUG logs each request, FILE= serves another database file.\n";

namespace {

struct Arguments {
  std::string alternateDBFName;  // FILE=, empty when not given
  bool tooLong = false;
};

Arguments GetDBArgs(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "DEBUG") == 0 || std::strcmp(arg, "debug") == 0) {
      LogMsg("Log Mode Set to On\n");
      SetDebugLogging(true);
    } else if (std::strncmp(arg, "FILE=", 5) == 0 || std::strncmp(arg, "file=", 5) == 0) {
      const bool debug = DebugLogging();
      if (debug) LogMsg("Enabling Alternate Database File Name Support\n");
      const char* name = arg + 5;
      if (*name == '\0') {
        if (debug) LogMsg("Database File Name Not Supplied. Using Default\n");
      } else {
        args.alternateDBFName = name;
        args.tooLong = args.alternateDBFName.size() > kMaxDatabasePath;
        if (debug) LogFormat("DB FileName <%s>\n", name);
      }
    }
  }
  return args;
}

// Opens the database file, creating it when it is missing.
int OpenDatabase(StorageEngine& engine, const std::string& path) {
  int status = engine.OpenDBFile(path);
  if (status == SystemError(ENOENT)) {
    status = StorageEngine::CreateDBFile(path);
    if (status == kOk) status = engine.OpenDBFile(path);
  }
  return status;
}

// Where this server's lines go: its log, or the fallback error file when
// the log could not be opened.
std::string LogLocation(int logStatus) {
  if (logStatus == kOk) return std::string(DataDirectory()) + "/keyhost.log";
  const char* file = Setting(kErrorFileSetting);
  return file != nullptr && *file != '\0' ? file : kDefaultErrorFile;
}

int Run(int argc, char** argv) {
  KeyHostFlag = 1;
  SetKeyHostRequestHandler(&DispatchInProcess);
  int report = TakeStartReport();
  const std::string log = LogLocation(OpenLog("keyhost.log"));
  InstallSignalHandlers();
  LogTime();
  Arguments args = GetDBArgs(argc, argv);
  LogMsg(BannerText());

  std::string socketPath;
  if (int status = MakeSocketPath(socketPath); status != kOk) {
    LogFormat("Cannot serve the socket: %s\n", ErrorMsg(status));
    SendStartReport(report, status, log);
    return 0;
  }
  std::string refused;
  if (const int why = LockServerSocket(socketPath, refused); why != kOk) {
    if (why == SystemError(EWOULDBLOCK)) {
      LogFormat("Another keyhost serves <%s>: this one ends\n", socketPath.c_str());
    } else {
      LogFormat("Cannot use the data directory of <%s>: %s\n", socketPath.c_str(), ErrorMsg(why));
    }
    SendStartReport(report, why, log, refused);
    return 0;
  }
  std::string dbPath = args.alternateDBFName;
  int status = args.tooLong ? kFilenameTooLong : kOk;
  if (status == kOk && dbPath.empty()) status = DefaultDatabasePath(dbPath);
  StorageEngine& engine = dbHnd();
  if (status == kOk) status = OpenDatabase(engine, dbPath);
  if (status == SystemError(EWOULDBLOCK)) {
    LogFormat("Another keyhost serves <%s>: this one ends\n", dbPath.c_str());
  } else if (status != kOk) {
    LogFormat("Cannot open or create DB file: %s\n", ErrorMsg(status));
  } else {
    status = PipeManager(socketPath, [&] { SendStartReport(report, kOk, log); });
    FinishRefresh();
  }
  SendStartReport(report, status, log);
  LogMsg("Closing DB file\n");
  engine.CloseDBFile();
  ReleaseServerLock();
  return 0;
}

}  // namespace
}  // namespace guard::keyhost

int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, guard::keyhost::kUsage)) return 0;
  return guard::keyhost::Run(argc, argv);
} catch (...) {
  return guard::ReportUncaught("keyhost", 1);
}
