// Which process holds something in a store shared by several processes, told
// apart from a later process that is given the same pid: the pid and the
// time the process started, as the kernel counts it.
#pragma once

#include <cstdint>

namespace guard::mq {

struct ProcessIdentity {
  int64_t pid = 0;
  int64_t started = 0;  // 0 when the kernel did not say
};

ProcessIdentity ThisProcess();

// False once the process has ended (a zombie has ended) or its pid belongs
// to another process now.
bool IsRunning(const ProcessIdentity& process);

}  // namespace guard::mq
