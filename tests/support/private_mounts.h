// Tests that need the file system to look otherwise for one process (a full
// disk, a read-only data directory, a /var of their own) change it in a
// private mount namespace, so that nothing of the machine's is touched.
#pragma once

#include <string>

namespace guard::testing {

// The exit code a child gives when this machine allows it no private mount
// namespace, so that the test can tell that from a failure.
constexpr int kNoPrivateMounts = 77;

// Moves the calling process (and its children from now on) into a mount
// namespace of its own whose mounts nobody else sees; false where the
// machine allows none. Without the right to make one, the process takes a
// user namespace of its own in which it stays the user it was. Call while
// the process has one thread.
bool PrivateMountNamespace();

// In a private mount namespace: a memory file system of `size` (tmpfs's
// "size=" form) with `mode` over `dir`, which fills up at that size.
bool MountSmallDisk(const std::string& dir, const std::string& size, const std::string& mode);

// In a private mount namespace: `dir` can be read but not written.
bool MakeReadOnly(const std::string& dir);

// In a private mount namespace: `source` shows at `target`.
bool BindOver(const std::string& source, const std::string& target);

}  // namespace guard::testing
