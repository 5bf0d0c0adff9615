// The exits read fixed paths under /var ("/var/pelorine/pelorine.conf").
// A test gives a process a /var of its own: a directory of the test bound
// over /var in a private mount namespace, so that nothing of the machine's
// is read or written.
#pragma once

#include <string>

namespace guard::testing {

// Binds `dir` over /var for the calling process and its children from now
// on; false where this machine allows no private mount namespace (see
// PrivateMountNamespace). Call while the process has one thread.
bool UsePrivateVar(const std::string& dir);

// After UsePrivateVar: `path` shows as the empty directory `empty` to the
// calling process and its children, whatever it holds for everyone else.
bool HideDirectory(const std::string& path, const std::string& empty);

// The configuration file as the exits find it under the directory that
// stands for /var, written as an administrator would (mode 0644).
void WriteConfiguration(const std::string& varDir, const std::string& text);

}  // namespace guard::testing
