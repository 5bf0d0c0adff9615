// keyhost: the database server. It owns the user-key database file and
// serves the database protocol on the socket "plr.keyhost" in the data
// directory, to many connections at once and one request at a time, until a
// shutdown request or SIGINT or SIGTERM. Arguments, in any order: DEBUG (or debug) for debug lines, and
// FILE=<path> (or file=) to serve another database file; any other argument
// is refused before anything is started or created. It ends with 0 after
// serving, and with 1 when it could not serve.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

constexpr int kExitNotServed = 1;
constexpr int kExitUsage = 2;

bool IsDebugArgument(const char* arg) { return std::strcmp(arg, "DEBUG") == 0 || std::strcmp(arg, "debug") == 0; }
bool IsFileArgument(const char* arg) {
  return std::strncmp(arg, "FILE=", 5) == 0 || std::strncmp(arg, "file=", 5) == 0;
}

// The first argument that is neither DEBUG nor FILE=, or NULL.
const char* UnknownArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!IsDebugArgument(argv[i]) && !IsFileArgument(argv[i])) return argv[i];
  }
  return nullptr;
}

struct Arguments {
  std::string alternateDBFName;  // FILE=, empty when not given
  bool tooLong = false;
};

Arguments GetDBArgs(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (IsDebugArgument(arg)) {
      LogMsg("Log Mode Set to On\n");
      SetDebugLogging(true);
    } else if (IsFileArgument(arg)) {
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
    return kExitNotServed;
  }
  std::string refused;
  if (const int why = LockServerSocket(socketPath, refused); why != kOk) {
    if (why == SystemError(EWOULDBLOCK)) {
      LogFormat("Another keyhost serves <%s>: this one ends\n", socketPath.c_str());
    } else {
      LogFormat("Cannot use the data directory of <%s>: %s\n", socketPath.c_str(), ErrorMsg(why));
    }
    SendStartReport(report, why, log, refused);
    return kExitNotServed;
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
  return status == kOk ? 0 : kExitNotServed;
}

}  // namespace
}  // namespace guard::keyhost

int main(int argc, char** argv) try {
  using namespace guard::keyhost;
  if (guard::AnsweredHelpOrVersion(argc, argv, kUsage)) return 0;
  if (const char* unknown = UnknownArgument(argc, argv)) {
    std::fprintf(stderr, "keyhost: unknown argument %s\n%s", unknown, kUsage);
    return kExitUsage;
  }
  return Run(argc, argv);
} catch (...) {
  return guard::ReportUncaught("keyhost", 1);
}
