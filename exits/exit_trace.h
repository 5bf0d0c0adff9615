// What the exits write into the channel log about the call they are in: the
// input trace, the version line, the search path and identities, and hex
// dumps. Dumps are only ever made of protected bytes.
#pragma once

#include "area/data_area.h"
#include "platform/mq/mqi.h"

namespace guard::exits {

// The input trace: a time stamp, the exit parameter block's and the channel
// definition's lines, and the version line.
void ShowInput(const MQCXP& cxp, const MQCD& cd);
// The exit's id, reason and segment length.
void ShowExitBlock(const MQCXP& cxp);
// The channel name.
void ShowChannelDef(const MQCD& cd);
// "<label>PATH is" and the value of PATH, when it is set.
void ShowPath(const char* label);
// "UserID's: local = ..., remote = ...".
void ShowIdentities(const PLRDAT& area);
// `length` bytes at `address` as rows of 16, under a line naming `label`.
void hex_print_agent(const void* address, long length, const char* label);

// Append " SecExit: <build> " and " PlrExit: <build> " to a version line of
// `length` bytes.
void SecExitVersion(char* buffer, int length);
void PlrExitVersion(char* buffer, int length);

}  // namespace guard::exits
