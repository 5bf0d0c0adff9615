// Runs code or a program in a child process, for behaviour that is cached or
// kept once per process (settings read on first use, the environment).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace guard::testing {

struct ChildResult {
  int exit_code = -1;   // exit status, or -1 when the child died by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string output;   // everything the child wrote to stdout and stderr
};

// Forks; the child runs `body` with stdout/stderr captured and exits with its
// return value.
ChildResult RunInChild(const std::function<int()>& body);

// Runs a program with arguments, optional standard input and extra
// environment entries (NAME=value), capturing its output. `prepare`, when
// given, runs in the child before the program; a result other than 0 ends
// the child with that code instead.
ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                       const std::vector<std::string>& env = {}, const std::function<int()>& prepare = {});

}  // namespace guard::testing
