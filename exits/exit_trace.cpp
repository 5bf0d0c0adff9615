/*
 * Writes the exits' diagnostic lines to the channel log. ShowInput puts several together: time
 * stamp, parameter block, channel name and a version line, built in one buffer to which each
 * version function adds its part behind the text already there. The other functions each write
 * their own lines and share no state.
 */
#include "exits/exit_trace.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "exits/exit_fields.h"

namespace guard::exits {
namespace {

constexpr int kVersionLineSize = 80;
// Room each part of the version line may take, with its terminator.
constexpr int kVersionPartSize = 21;
constexpr long kDumpRow = 16;

void AppendVersionPart(char* buffer, int length, const char* name) {
  const int used = static_cast<int>(strnlen(buffer, static_cast<size_t>(length)));
  // A part goes in whole or not at all. With an 80-byte buffer, 58 used bytes leave 80 - 21 - 58 =
  // 1 and the part is added; with 59 it is dropped. A buffer without a terminator counts as full.
  if (length - kVersionPartSize - used <= 0) return;
  char part[kVersionPartSize];
  // A long build id is cut here, so that the part never exceeds 20 characters and its terminator.
  std::snprintf(part, sizeof part, " %s: %s ", name, GUARD_BUILD_ID);
  std::memcpy(buffer + used, part, std::strlen(part) + 1);
}

}  // namespace

void SecExitVersion(char* buffer, int length) { AppendVersionPart(buffer, length, "SecExit"); }

void PlrExitVersion(char* buffer, int length) { AppendVersionPart(buffer, length, "PlrExit"); }

void ShowExitBlock(const MQCXP& cxp) {
  LogFormat("ExitId: %ld\n", static_cast<long>(cxp.ExitId));
  LogFormat("ExitReason: %ld\n", static_cast<long>(cxp.ExitReason));
  LogFormat("MaxSegLen: %ld\n", static_cast<long>(cxp.MaxSegmentLength));
}

void ShowChannelDef(const MQCD& cd) {
  LogFormat("ChannelName: %.*s\n", static_cast<int>(sizeof cd.ChannelName), cd.ChannelName);
}

void ShowInput(const MQCXP& cxp, const MQCD& cd) {
  char stamp[32] = "";
  const time_t now = std::time(nullptr);
  // ctime_r needs room for 26 bytes and ends its text with a newline.
  if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  char first[40];
  std::snprintf(first, sizeof first, "\n%s", stamp);
  CheckAndLog(first);
  ShowExitBlock(cxp);
  ShowChannelDef(cd);
  char version[kVersionLineSize] = "";
  GuardCoreVersion(version, kVersionLineSize);
  SecExitVersion(version, kVersionLineSize);
  PlrExitVersion(version, kVersionLineSize);
  LogFormat("%s\n", version);
}

void ShowPath(const char* label) {
  const char* path = Setting("PATH");
  if (path == nullptr) return;
  LogFormat("%sPATH is\n", label);
  LogFormat("%s\n", path);
}

void ShowIdentities(const PLRDAT& area) {
  LogFormat("UserID's: local = %.*s, remote = %.*s\n", static_cast<int>(sizeof area.localUserID), area.localUserID,
            static_cast<int>(sizeof area.remoteUserID), area.remoteUserID);
}

void hex_print_agent(const void* address, long length, const char* label) {
  LogFormat("ID=%s,AgentBuffer=%8.8lx, AgentLength=%d \n", label, reinterpret_cast<unsigned long>(address),
            static_cast<int>(length));
  const auto* bytes = static_cast<const unsigned char*>(address);
  // A null address or a length of zero or less leaves only the heading line.
  for (long row = 0; bytes != nullptr && row < length; row += kDumpRow) {
    char line[128];
    int used = std::snprintf(line, sizeof line, "(%8.8lx)= ", static_cast<unsigned long>(row));
    for (long i = row; i < length && i < row + kDumpRow; ++i) {
      // A blank follows every fourth byte, counted from the start of the row. Sixteen bytes take
      // 36 characters behind the offset, well within the line buffer.
      used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), (i - row) % 4 == 3 ? "%02x " : "%02x",
                            bytes[i]);
    }
    LogFormat("%s\n", line);
  }
}

}  // namespace guard::exits
