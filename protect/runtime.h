// Settings and log lines for the units of this folder.
#pragma once

namespace guard::protect {

// The value of a setting, or NULL when it is not set.
const char* ReadSetting(const char* name);

// Formats one log line (printf rules) and writes it to the current log.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace guard::protect
