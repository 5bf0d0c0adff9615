// The database server's socket side: the single-instance lock, the accept
// loop and the handling of one connection.
#pragma once

#include <string>

namespace guard::keyhost {

// Send and receive time-out of a client connection, in seconds: a client
// that stalls holds the server no longer than this.
inline constexpr int kConnectionTimeout = 5;

// Takes the single-server lock beside the socket (ServerLockPath) and writes
// this process's id into it; false when another server holds it (a client
// that only looks at the lock is waited for). The lock lasts until the
// process ends.
bool LockServerSocket(const std::string& socketPath);

// Blocks SIGINT and SIGTERM and installs their handlers; the accept loop lets
// them in only while it waits, so a signal ends the loop between requests.
void InstallSignalHandlers();

// Serves connections on the socket until a shutdown request or a signal.
// Returns 0, or the status of a socket call that ended it.
int PipeManager(const std::string& socketPath);

}  // namespace guard::keyhost
