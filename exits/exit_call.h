// One call of an exit entry on the thread that made it, which may be a
// client program's own: the channel's log, its data area and the private
// keys taken without a password are the call's alone, and the thread goes
// on as it came.
#pragma once

#include "area/data_area.h"
#include "core/log.h"

namespace guard::exits {

class ExitCall {
 public:
  ExitCall();
  ~ExitCall();
  ExitCall(const ExitCall&) = delete;
  ExitCall& operator=(const ExitCall&) = delete;

 private:
  const ExitModeScope logging_;
  const ChannelBindingScope binding_;
  const int keys_;  // the thread's password check, as it was
};

}  // namespace guard::exits
