// What the kernel says about a process: its state and when it started, which
// tells a process apart from a later one that reuses its number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace guard {

struct ProcessStat {
  char state = 0;
  uint64_t started = 0;  // clock ticks after boot
};

// The state and start time of a process, from /proc/<pid>/stat; nothing when
// the process is gone or hidden from this one.
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// The calling process's id, asked of the kernel once per process rather than
// at every call (the C library asks every time): a child made by fork()
// asks again. Per-thread state that must not outlive a fork checks it on
// every request.
pid_t CurrentProcessId();

}  // namespace guard
