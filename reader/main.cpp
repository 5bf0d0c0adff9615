// plr_read: started by the trigger monitor when export messages arrive on
// the command queue (or by hand with a queue manager name), it registers the
// users they carry and ends when the queue is empty or a message fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "area/data_area.h"
#include "core/banner.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/status.h"
#include "platform/uncaught.h"
#include "plr_api.h"
#include "reader/command_queue.h"

namespace guard::reader {
namespace {

constexpr int kVersionTextSize = 80;

}  // namespace

constexpr const char* kUsage =
    "Usage is: plr_read [qmgr | trigger-message]\n"
    "Registers the users of the export messages on the command queue of the queue manager (the\n"
    "default one, or the one the trigger message names) and ends when the queue is empty.\n";

namespace {

constexpr int kExitUsage = 2;

// A queue manager name or a trigger message (which the trigger monitor may
// follow with its environment data), never an option: "-x" is no queue
// manager. NULL when the arguments are right, else what is wrong with them.
const char* WrongArguments(int argc, char** argv) {
  if (argc < 2) return nullptr;
  if (argv[1][0] == '-') return "an option is not a queue manager name";
  if (argc > 2 && std::strncmp(argv[1], "TMC ", 4) != 0) return "one queue manager name at most";
  return nullptr;
}

int Run(int argc, char** argv) {
  OpenLog("plr_read.log");
  print_copyright();
  char version[kVersionTextSize] = {};
  S_MQVersion(version, sizeof version);
  LogFormat("\n%s PLR_READ %s (%s%s)\n", version, "Version 300", GUARD_BUILD_ID, "d");

  PPLRDAT area = nullptr;
  if (int rc = SetStaticArea(&area, 0); rc != kOk) {
    LogFormat("PLR_READ: rc=%d from SetStaticArea (%s): program aborting.\n", rc, ErrorMsg(rc));
    return rc;
  }
  int status = CheckCommandQueue(QueueManagerOf(argc > 1 ? argv[1] : nullptr));
  DeleteThreadStorage();
  CloseLog();
  return status;
}

}  // namespace
}  // namespace guard::reader

// The run's status is in the log; the exit code says only whether the queue
// was emptied (0) or not (1), since statuses do not fit an exit code. Wrong
// arguments end it with 2 before anything is opened or written.
int main(int argc, char** argv) try {
  using namespace guard::reader;
  if (guard::AnsweredHelpOrVersion(argc, argv, kUsage)) return 0;
  if (const char* wrong = WrongArguments(argc, argv)) {
    std::fprintf(stderr, "plr_read: %s\n%s", wrong, kUsage);
    return kExitUsage;
  }
  return Run(argc, argv) == guard::kOk ? 0 : 1;
} catch (...) {
  return guard::ReportUncaught("plr_read", 1);
}
