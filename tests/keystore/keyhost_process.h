// The real database server, run by a test in the test's own data directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "keystore/protocol.h"
#include "keystore/records.h"

namespace guard::testing {

// Path of the server program of this build.
std::string KeyhostProgram();

// Makes this process adopt orphaned descendants, so that a server started
// through the client (detached by a double fork) can be reaped by the test.
void AdoptOrphans();

class KeyhostProcess {
 public:
  KeyhostProcess() = default;
  ~KeyhostProcess();  // stops the server if it still runs
  KeyhostProcess(const KeyhostProcess&) = delete;
  KeyhostProcess& operator=(const KeyhostProcess&) = delete;

  // Starts the server with PLRSDIR=`dataDir` and the given arguments and
  // waits until it accepts connections. False when it did not come up.
  bool Start(const std::string& dataDir, const std::vector<std::string>& args = {});
  // Takes over a server that something else started in `dataDir`: waits for
  // it and learns its process id from its lock file.
  bool Adopt(const std::string& dataDir);
  // SIGTERM (or another signal) and wait; returns the wait status.
  int Stop(int signo = 15);
  // Waits for a server that stops by itself (a shutdown request).
  int Wait();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  bool WaitUntilServing(const std::string& dataDir);
  pid_t pid_ = -1;
};

// A stored record whose bytes spell `text`, for telling records apart.
CLN_REC RecordOf(const std::string& text);
std::string TextOf(const CLN_REC& rec);
KEY KeyOf(const std::string& userId);

// The database file as the engine wrote it.
struct FileImage {
  HEADER header{};
  std::vector<SRV_REC> slots;
  size_t size = 0;
};
bool ReadDatabaseFile(const std::string& path, FileImage& image);

}  // namespace guard::testing
