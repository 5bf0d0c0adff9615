#include "platform/mq/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace guard::mq {
namespace {

struct ProcessStat {
  char state = '?';
  int64_t started = 0;
};

// The state and start time from /proc/<pid>/stat; false when there is no
// such process. The command name in parentheses may hold blanks and
// parentheses of its own, so the fields are counted from the last ')'.
bool ReadStat(int64_t pid, ProcessStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 1));
  // Field 3 is the state, field 22 the start time: 18 fields between them.
  constexpr int kFieldsBetween = 18;
  std::string skipped;
  if (!(fields >> out.state)) return false;
  for (int i = 0; i < kFieldsBetween; ++i) {
    if (!(fields >> skipped)) return false;
  }
  return static_cast<bool>(fields >> out.started);
}

}  // namespace

ProcessIdentity ThisProcess() {
  ProcessIdentity self;
  self.pid = ::getpid();
  ProcessStat stat;
  if (ReadStat(self.pid, stat)) self.started = stat.started;
  return self;
}

bool IsRunning(const ProcessIdentity& process) {
  if (process.pid <= 0 || process.pid > std::numeric_limits<pid_t>::max()) return false;
  ProcessStat stat;
  if (ReadStat(process.pid, stat)) {
    bool ended = stat.state == 'Z' || stat.state == 'X';
    return !ended && (process.started == 0 || stat.started == process.started);
  }
  // Without /proc only the pid can be asked about.
  return process.started == 0 && (::kill(static_cast<pid_t>(process.pid), 0) == 0 || errno == EPERM);
}

}  // namespace guard::mq
