// The database server's socket side: the single-instance lock and the event
// loop that serves many connections at once, one request at a time.
#pragma once

#include <functional>
#include <string>

namespace guard::keyhost {

// Takes the single-server lock beside the socket (ServerLockPath) and writes
// this process's id into it: 0; 1280 + EWOULDBLOCK when another server holds
// it (a client that only looks at the lock is waited for); else why the lock
// file cannot be used, and when the file itself was refused, `refused` says
// which file, whose it is and what to do. The lock lasts until
// ReleaseServerLock or the end of the process.
int LockServerSocket(const std::string& socketPath, std::string& refused);
// Empties the lock file, so that it names no process once this server has
// ended, and gives the lock up.
void ReleaseServerLock();

// Blocks SIGINT and SIGTERM and installs their handlers; the accept loop lets
// them in only while it waits, so a signal ends the loop between requests.
void InstallSignalHandlers();

// Serves connections on the socket until a shutdown request or a signal;
// each connection may carry any number of requests in turn. `listening`
// runs once the socket takes connections.
// Returns 0, or the status of a socket call that ended it.
int PipeManager(const std::string& socketPath, const std::function<void()>& listening = [] {});

}  // namespace guard::keyhost
