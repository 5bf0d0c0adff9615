// The log of the running program.
//
// Program mode: one process-wide log file in the data directory, or standard
// output while none is open. Exit mode (switched on for the calling thread
// by OpenExitLog, to the end of the exit call that opened it): one log per
// channel instance, kept in the channel's data area; a line written where no
// channel log is open is dropped. Problems with a log itself go, behind a
// time stamp, to the fallback error file.
#pragma once

#include <cstddef>
#include <cstdio>

extern "C" {

// Writes the text unchanged (no time stamp, no line end added) and flushes.
void LogMsg(const char* text);
// Opens the named log in the data directory; 0, 1110 or 1280 + errno.
int OpenLog(const char* fileName);
// Switches the calling thread to exit mode and opens the channel's log. The
// channel name is read up to its first blank within 20 characters; NULL
// allowed.
int OpenExitLog(const char* channelName);
// Closes the program's log, or in exit mode the calling channel's.
void CloseLog(void);
// Rotates the current log once it is over 262144 bytes, then writes the text.
void CheckAndLog(const char* text);
// Appends the text to the fallback error file.
void ErrOpenFile(const char* text);

}  // extern "C"

namespace guard {

// Setting that names the fallback error file, and its default.
inline constexpr const char* kErrorFileSetting = "PELORINE_ERROR_FILE";
inline constexpr const char* kDefaultErrorFile = "/tmp/pelorine_error";
inline constexpr long kLogSizeLimit = 262144;
inline constexpr size_t kLogNameSize = 255;
// Characters of an MQ channel name.
inline constexpr size_t kChannelNameSize = 20;

// The fields of one log: its open file, its folder and its name (each
// kLogNameSize bytes). The program keeps one; in exit mode each channel's
// data area keeps one, which the log reaches through AreaLookup<LogSlot>
// (core/area_lookup.h).
struct LogSlot {
  FILE** file = nullptr;
  char* path = nullptr;
  char* name = nullptr;
};

// Formats like printf and hands the text to LogMsg.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats like printf and appends the text, right behind the current time
// stamp, to the fallback error file.
void ErrorFileFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the line the program log left open on standard output, if any: a
// program's last message ends with a line end however it was written.
void EndOpenLine();

// True while the calling thread is in exit mode.
bool InExitMode();

// The calling thread's logging mode for the length of a scope: the thread
// leaves an exit call in the mode it entered it, so that a program whose
// thread ran the call (a client application running its channel's exits)
// writes its own lines where it did before.
class ExitModeScope {
 public:
  ExitModeScope();
  ~ExitModeScope();
  ExitModeScope(const ExitModeScope&) = delete;
  ExitModeScope& operator=(const ExitModeScope&) = delete;

 private:
  bool entered_;
};

// File name of a channel's log: "plr_exit.<name>.log", or "plr_exit.log"
// without a name. Writes at most `size` bytes including the terminator.
void ChannelLogName(const char* channelName, char* out, size_t size);
// System text of an errno value (thread-safe).
const char* SystemText(int err, char* buffer, size_t size);

}  // namespace guard
