// Exit statuses of the sample programs: 0 only when everything asked for was
// done. A failed run ends with the status of its first failure. A process
// status keeps only its low 8 bits, so an MQ reason such as 2058 would read
// as a small unrelated number: statuses outside 0..255 are printed in full
// and end the process with kStatusOutOfRange instead.
#pragma once

namespace guard::samples {

inline constexpr int kStatusOutOfRange = 255;

// The process exit code for `status`, after printing a status it cannot carry.
int ExitCode(int status);

// The first failure of a run: the first status other than 0 noted.
class FirstFailure {
 public:
  void Note(int status) {
    if (status_ == 0) status_ = status;
  }
  int status() const { return status_; }

 private:
  int status_ = 0;
};

}  // namespace guard::samples
