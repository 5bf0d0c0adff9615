// plr_read: started by the trigger monitor when export messages arrive on
// the command queue (or by hand with a queue manager name), it registers the
// users they carry and ends when the queue is empty or a message fails.
#include <cstdio>
#include <cstdlib>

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
// was emptied (0) or not (1), since statuses do not fit an exit code.
int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, guard::reader::kUsage)) return 0;
  return guard::reader::Run(argc, argv) == guard::kOk ? 0 : 1;
} catch (...) {
  return guard::ReportUncaught("plr_read", 1);
}
