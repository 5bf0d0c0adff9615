#include "tests/admin/admin_system.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace guard::testing {
namespace {

std::string SearchPath() {
  const char* inherited = getenv("PATH");
  return BuildProgram("keyhost", "") + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

}  // namespace

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

EntryIdentity EntryAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode};
}

std::string BuildProgram(const std::string& folder, const std::string& name) {
  return std::string(GUARD_BINARY_DIR) + "/" + folder + (name.empty() ? "" : "/" + name);
}

AdminSystem::AdminSystem() {
  // Servers started on demand are detached; they become our children, so
  // that they can be stopped and reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  setenv("PLRSDIR", dir_.path().c_str(), 1);
  setenv("PATH", SearchPath().c_str(), 1);
}

AdminSystem::~AdminSystem() { StopServer(); }

std::vector<std::string> AdminSystem::Environment() const {
  return {"PLRSDIR=" + dir_.path(), "PATH=" + std::string(getenv("PATH"))};
}

ChildResult AdminSystem::Run(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input, const std::vector<std::string>& extraEnvironment) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = Environment();
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  return RunProgram(argv, input, environment);
}

ChildResult AdminSystem::Adm(const std::vector<std::string>& args, const std::string& input) const {
  return Run(BuildProgram("admin", "plr_adm"), args, input);
}

void AdminSystem::StopServer() const {
  std::ifstream lock(dir_.File("plr.keyhost.lock"));
  long pid = 0;
  if (!(lock >> pid) || pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, 0) == pid) return;
  // Not ours to reap: wait until it is gone.
  for (int i = 0; i < 3000 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace guard::testing
