// The log lines of the calls that take ranges at given offsets.
#pragma once

#include "plr_range.h"

namespace guard::putget {

// "<call> error (<text>)." or "<call> successful." and one line per range
// (input range, output range).
void LogRanges(const char* call, int status, const RANGE* in, const RANGE* out, short count);

}  // namespace guard::putget
