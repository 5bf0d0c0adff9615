// The log of the running program.
//
// Program mode: one process-wide log file in the data directory, or standard
// output while none is open. Exit mode (switched on for good by the first
// OpenExitLog): one log per channel instance, kept in the channel's data
// area; a line written where no channel log is open is dropped. Problems with
// a log itself go, behind a time stamp, to the fallback error file.
#pragma once

#include <cstddef>

extern "C" {

// Writes the text unchanged (no time stamp, no line end added) and flushes.
void LogMsg(const char* text);
// Opens the named log in the data directory; 0, 1110 or 1280 + errno.
int OpenLog(const char* fileName);
// Switches the process to exit mode and opens the channel's log. The channel
// name is read up to its first blank within 20 characters; NULL allowed.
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

// Formats like printf and hands the text to LogMsg.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats like printf and appends the text, right behind the current time
// stamp, to the fallback error file.
void ErrorFileFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once the process has opened an exit log.
bool InExitMode();
// File name of a channel's log: "plr_exit.<name>.log", or "plr_exit.log"
// without a name. Writes at most `size` bytes including the terminator.
void ChannelLogName(const char* channelName, char* out, size_t size);
// System text of an errno value (thread-safe).
const char* SystemText(int err, char* buffer, size_t size);

}  // namespace guard
