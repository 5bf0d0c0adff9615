// Exit statuses of the sample programs. A process status keeps only its low
// 8 bits, so an MQ reason such as 2058 would read as a small unrelated number:
// statuses outside 0..255 are printed in full and end the process with
// kStatusOutOfRange instead.
#pragma once

namespace guard::samples {

inline constexpr int kStatusOutOfRange = 255;

// The process exit code for `status`, after printing a status it cannot carry.
int ExitCode(int status);

}  // namespace guard::samples
