// One system for the administration program's tests: a private data
// directory, the database server started on demand in it (found through
// PATH, as in a deployment), and the programs run as a user runs them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace guard::testing {

// Everything a file holds ("" when it cannot be read).
std::string FileContents(const std::string& path);

// The entry at a path as lstat(2) sees it (a symbolic link itself, not what
// it names); zeros when there is none.
struct EntryIdentity {
  ino_t inode = 0;
  mode_t mode = 0;
  bool operator==(const EntryIdentity&) const = default;
};
EntryIdentity EntryAt(const std::string& path);

// Path of a program of this build.
std::string BuildProgram(const std::string& folder, const std::string& name);

class AdminSystem {
 public:
  // Points this process at the data directory too (PLRSDIR, PATH), so that
  // a test can read and write the database through the client API.
  AdminSystem();
  ~AdminSystem();  // stops the database server of the directory
  AdminSystem(const AdminSystem&) = delete;
  AdminSystem& operator=(const AdminSystem&) = delete;

  // Runs plr_adm (or another program of the build) with these arguments and
  // standard input.
  ChildResult Adm(const std::vector<std::string>& args, const std::string& input = {}) const;
  ChildResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
                  const std::vector<std::string>& extraEnvironment = {}) const;
  // Environment entries of the system's programs.
  std::vector<std::string> Environment() const;

  // Stops the database server serving the directory, if one runs.
  void StopServer() const;

  const TempDir& dir() const { return dir_; }
  std::string DatabasePath() const { return dir_.File("PLRS.USR"); }

 private:
  TempDir dir_;
};

}  // namespace guard::testing
