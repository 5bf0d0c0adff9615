#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/area_lookup.h"
#include "core/safe_open.h"
#include "core/settings.h"
#include "core/status.h"

namespace guard {
namespace {

constexpr mode_t kLogMode = 0660;

// Exit mode is the thread's: an exit call's lines go to its channel's log
// while the program around it keeps its own.
thread_local bool t_exitMode = false;

// The program log. Threads of one program share it, so it is guarded; the
// lock is recursive because rotation reopens and writes while holding it.
struct ProgramLog {
  std::recursive_mutex mutex;
  FILE* file = nullptr;
  char path[kLogNameSize] = {};
  char name[kLogNameSize] = {};
};

ProgramLog& Program() {
  // Never destroyed: other threads may still log while the process exits.
  static auto* log = new ProgramLog;
  return *log;
}

// printf into a stack buffer, or onto the heap when the text is longer.
class Formatted {
 public:
  Formatted(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small_, sizeof small_, format, args);
    if (needed < 0) {
      small_[0] = '\0';
    } else if (static_cast<size_t>(needed) >= sizeof small_) {
      heap_ = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
      if (heap_ != nullptr) std::vsnprintf(heap_, static_cast<size_t>(needed) + 1, format, again);
    }
    va_end(again);
  }
  ~Formatted() { std::free(heap_); }
  Formatted(const Formatted&) = delete;
  Formatted& operator=(const Formatted&) = delete;

  const char* text() const { return heap_ != nullptr ? heap_ : small_; }

 private:
  char small_[512];
  char* heap_ = nullptr;
};

LogSlot ProgramSlot() {
  ProgramLog& log = Program();
  return {&log.file, log.path, log.name};
}

// The current log: the program's, or in exit mode the calling channel's
// (allocateFlag as for SetStaticArea). A missing area is reported to the
// fallback file behind `caller`, when one is given.
int CurrentSlot(int allocateFlag, const char* caller, LogSlot& slot) {
  if (!InExitMode()) {
    slot = ProgramSlot();
    return 0;
  }
  std::optional<LogSlot> channel;
  if (int rc = AreaLookup<LogSlot>::Find(allocateFlag, channel); rc != 0) {
    if (caller != nullptr) ErrorFileFormat(" %s: SetStaticArea failed with rc=%d\n", caller, rc);
    return rc;
  }
  slot = *channel;
  return 0;
}

// Holds the program log's lock while the thread is in program mode.
std::unique_lock<std::recursive_mutex> LockProgramLog() {
  if (InExitMode()) return {};
  return std::unique_lock(Program().mutex);
}

void TimeStamp(char (&out)[32]) {
  time_t now = std::time(nullptr);
  if (ctime_r(&now, out) == nullptr) {
    out[0] = '\0';
    return;
  }
  out[std::strcspn(out, "\n")] = '\0';
}

bool WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the last text the program log wrote to standard output left its
// line open (guarded by the program log's lock).
bool g_lineOpenOnStandardOutput = false;

void WriteAndFlush(FILE* file, const char* text) {
  std::fputs(text, file);
  std::fflush(file);
}

bool MissingPermission(int err) { return err == EPERM || err == EACCES; }

const char* ErrorFilePath() {
  const char* path = Setting(kErrorFileSetting);
  return path != nullptr && *path != '\0' ? path : kDefaultErrorFile;
}

// Builds "<dir>/<name>"; the caller checked that it fits.
void FullName(const char* dir, const char* name, char (&out)[kLogNameSize + 1]) {
  const size_t dirLength = strnlen(dir, kLogNameSize);
  const size_t nameLength = strnlen(name, kLogNameSize - dirLength - 1);
  std::memcpy(out, dir, dirLength);
  out[dirLength] = '/';
  std::memcpy(out + dirLength + 1, name, nameLength);
  out[dirLength + 1 + nameLength] = '\0';
}

void BackupName(const char* fullName, char (&out)[kLogNameSize + 1]) {
  size_t length = std::strlen(fullName);
  if (length >= kLogNameSize) {
    std::memcpy(out, fullName, kLogNameSize);
    out[kLogNameSize - 1] = '1';
    out[kLogNameSize] = '\0';
  } else {
    std::snprintf(out, sizeof out, "%s1", fullName);
  }
}

void Rotate(LogSlot slot, const char* fullName) {
  char backup[kLogNameSize + 1];
  BackupName(fullName, backup);
  char name[kLogNameSize];
  std::memcpy(name, slot.name, sizeof name);
  std::fclose(*slot.file);
  *slot.file = nullptr;
  const int renamed = std::rename(fullName, backup);
  const int err = errno;
  if (OpenLog(name) != 0) return;
  if (renamed == 0) {
    LogFormat("File %s exceeds the size limit. It is renamed to %s.\n", fullName, backup);
  } else {
    char text[128];
    LogFormat("\nFile %s exceeds the size limit. Renaming to %s failed with error code %d.(%s)\n", fullName,
              backup, err, SystemText(err, text, sizeof text));
  }
}

}  // namespace

bool InExitMode() { return t_exitMode; }

ExitModeScope::ExitModeScope() : entered_(t_exitMode) {}

ExitModeScope::~ExitModeScope() { t_exitMode = entered_; }

const char* SystemText(int err, char* buffer, size_t size) { return strerror_r(err, buffer, size); }

void LogFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Formatted text(format, args);
  va_end(args);
  LogMsg(text.text());
}

void ErrorFileFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Formatted body(format, args);
  va_end(args);
  char stamp[32];
  TimeStamp(stamp);
  const size_t stampLength = std::strlen(stamp);
  const size_t bodyLength = std::strlen(body.text());
  char* line = static_cast<char*>(std::malloc(stampLength + bodyLength + 1));
  if (line == nullptr) return;
  std::memcpy(line, stamp, stampLength);
  std::memcpy(line + stampLength, body.text(), bodyLength + 1);
  ErrOpenFile(line);
  std::free(line);
}

void ChannelLogName(const char* channelName, char* out, size_t size) {
  size_t length = 0;
  if (channelName != nullptr) {
    while (length < kChannelNameSize && channelName[length] != ' ' && channelName[length] != '\0') ++length;
  }
  if (length == 0) {
    std::snprintf(out, size, "plr_exit.log");
    return;
  }
  char name[kChannelNameSize + 1];
  for (size_t i = 0; i < length; ++i) name[i] = channelName[i] == '/' ? '&' : channelName[i];
  name[length] = '\0';
  std::snprintf(out, size, "plr_exit.%s.log", name);
}

}  // namespace guard

using namespace guard;

extern "C" void LogMsg(const char* text) {
  if (text == nullptr) text = "(null)";
  if (InExitMode()) {
    std::optional<LogSlot> channel;
    if (AreaLookup<LogSlot>::Find(1, channel) == 0 && *channel->file != nullptr) WriteAndFlush(*channel->file, text);
    return;
  }
  auto lock = LockProgramLog();
  FILE* file = Program().file;
  WriteAndFlush(file != nullptr ? file : stdout, text);
  if (file == nullptr && *text != '\0') g_lineOpenOnStandardOutput = text[std::strlen(text) - 1] != '\n';
}

namespace guard {

void EndOpenLine() {
  auto lock = LockProgramLog();
  if (!g_lineOpenOnStandardOutput) return;
  WriteAndFlush(stdout, "\n");
  g_lineOpenOnStandardOutput = false;
}

}  // namespace guard

extern "C" int OpenLog(const char* fileName) {
  if (fileName == nullptr) return kInvalidParameters;
  auto lock = LockProgramLog();
  LogSlot slot;
  if (int rc = CurrentSlot(0, "OpenLog", slot); rc != 0) return rc;
  const char* dir = DataDirectory();
  const size_t dirLength = std::strlen(dir);
  if (dirLength >= kLogNameSize) {
    ErrorFileFormat(" Unable to open Pelorine Log - log's pathname (%s) >= %d characters\n", dir,
                    static_cast<int>(kLogNameSize));
    return kFilenameTooLong;
  }
  if (dirLength + 1 + std::strlen(fileName) > kLogNameSize) {
    ErrorFileFormat(" Unable to open Pelorine Log -  log's full name (%s/%s) >= %d characters\n", dir, fileName,
                    static_cast<int>(kLogNameSize));
    return kFilenameTooLong;
  }
  if (*slot.file != nullptr) return 0;

  char fullName[kLogNameSize + 1];
  FullName(dir, fileName, fullName);
  // The data directory is writable by its group: a log name there must not
  // lead the program to append to, or chmod, a file that is neither its own
  // nor shared through that group.
  const char* refusal = nullptr;
  const int fd = OpenSharedFile(fullName, O_WRONLY | O_APPEND | O_CREAT, kLogMode, refusal);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    char text[128];
    ErrorFileFormat(": Unable to open Pelorine Log - <%s> - (%s)\n", fullName,
                    OpenFailureText(refusal, err, text, sizeof text));
    return SystemError(err);
  }
  *slot.file = file;
  std::snprintf(slot.path, kLogNameSize, "%s", dir);
  std::snprintf(slot.name, kLogNameSize, "%s", fileName);
  // Created 0660 whatever the umask, so that the group can read the log.
  if (fchmod(fd, kLogMode) != 0 && !MissingPermission(errno)) {
    char text[128];
    LogFormat(
        "OpenLog: Warning: Unable to chmod Lumivar Secure Log - <%s> - (%s).  To prevent problems with log "
        "access, you should issue the command \"chmod 660 %s\".\n",
        fullName, SystemText(errno, text, sizeof text), fullName);
  }
  return 0;
}

extern "C" int OpenExitLog(const char* channelName) {
  t_exitMode = true;
  char name[kLogNameSize];
  ChannelLogName(channelName, name, sizeof name);
  return OpenLog(name);
}

extern "C" void CloseLog(void) {
  auto lock = LockProgramLog();
  LogSlot slot;
  if (CurrentSlot(1, nullptr, slot) != 0) return;
  if (*slot.file == nullptr) return;
  std::fclose(*slot.file);
  *slot.file = nullptr;
}

extern "C" void CheckAndLog(const char* text) {
  auto lock = LockProgramLog();
  LogSlot slot;
  if (CurrentSlot(1, "CheckAndLog", slot) != 0) return;
  const size_t dirLength = strnlen(slot.path, kLogNameSize);
  const size_t nameLength = strnlen(slot.name, kLogNameSize);
  if (dirLength >= kLogNameSize) {
    ErrorFileFormat(" CheckAndLog: Pelorine Log's pathname (%.*s) too long (>= %d characters)\n",
                    static_cast<int>(kLogNameSize), slot.path, static_cast<int>(kLogNameSize));
    return;
  }
  if (dirLength + 1 + nameLength > kLogNameSize) {
    ErrorFileFormat(" CheckAndLog: Pelorine Log's full name (%s/%.*s) too long (>= %d characters)\n", slot.path,
                    static_cast<int>(kLogNameSize), slot.name, static_cast<int>(kLogNameSize + 1));
    return;
  }
  if (*slot.file == nullptr) return;

  struct stat status;
  if (fstat(fileno(*slot.file), &status) != 0) {
    WriteAndFlush(*slot.file, text != nullptr ? text : "(null)");
    return;
  }
  if (status.st_size > kLogSizeLimit) {
    char fullName[kLogNameSize + 1];
    FullName(slot.path, slot.name, fullName);
    Rotate(slot, fullName);
  }
  LogMsg(text);
}

extern "C" void ErrOpenFile(const char* text) {
  if (text == nullptr) return;
  const char* path = ErrorFilePath();
  // The file sits in a directory anyone may write to, shared by programs
  // that run as different users: any owner, but never a link or a pipe.
  const char* refusal = nullptr;
  const int fd = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogMode, refusal);
  if (fd < 0) return;
  WriteAll(fd, text);
  if (fchmod(fd, kLogMode) != 0 && !MissingPermission(errno)) {
    char reason[128];
    const char* why = SystemText(errno, reason, sizeof reason);
    char warning[1024];
    std::snprintf(warning, sizeof warning,
                  "ErrOpenFile: Warning: Unable to chmod Lumivar Secure Log - <%s> - (%s).  To prevent problems "
                  "with log access, you should issue the command \"chmod 660 %s\".\n",
                  path, why, path);
    WriteAll(fd, warning);
  }
  close(fd);
}
