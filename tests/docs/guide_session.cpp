#include "tests/docs/guide_session.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace guard::guide {

namespace fs = std::filesystem;

namespace {

// What a Debian account that is not root has on its path (/etc/profile):
// no /usr/sbin, no /sbin.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
// The account a root test run becomes for the session.
constexpr const char* kReaderAccount = "nobody";
constexpr int kEndingSeconds = 5;

constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms = kPrivateFile) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

void WriteCompiler(const fs::path& tools, const std::string& name, const std::string& compiler,
                   const std::vector<std::string>& options) {
  std::string script = "#!/bin/sh\nexec " + ShellQuoted(compiler);
  for (const std::string& option : options) script += " " + ShellQuoted(option);
  script += " \"$@\"\n";
  WriteFile(tools / name, script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
}

// The session starts with none of the system's settings: the pages set what
// they use.
void ClearSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (name == "PLRSDIR" || name == "MQSERVER" || name.rfind("PELORINE_", 0) == 0) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// Gives the tree of `path` to the account.
void GiveTo(const fs::path& path, uid_t uid, gid_t gid) {
  if (lchown(path.c_str(), uid, gid) != 0) std::perror(path.c_str());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    if (lchown(entry.path().c_str(), uid, gid) != 0) std::perror(entry.path().c_str());
  }
}

// The entries of a process's environment, or none when it cannot be read.
std::vector<std::string> Environment(const fs::path& process) {
  std::vector<std::string> entries;
  std::istringstream in(ReadFile(process / "environ"));
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

bool IsZombie(const fs::path& process) {
  const std::string stat = ReadFile(process / "stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

// The processes whose environment has this session's home: everything the
// session started, whether or not it left the session's process group.
std::vector<Leftover> Running(const fs::path& home) {
  const std::string marker = "HOME=" + home.string();
  std::vector<Leftover> running;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == getpid()) continue;
    Leftover found{pid, {}, {}};
    bool ours = false;
    for (const std::string& variable : Environment(entry.path())) {
      ours = ours || variable == marker;
      if (variable.rfind("PLRSDIR=", 0) == 0) found.dataDir = variable.substr(8);
    }
    if (!ours || IsZombie(entry.path())) continue;
    found.name = ReadFile(entry.path() / "comm");
    while (!found.name.empty() && found.name.back() == '\n') found.name.pop_back();
    running.push_back(found);
  }
  return running;
}

}  // namespace

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ShellQuoted(const std::string& word) { return "'" + Replace(word, "'", "'\\''") + "'"; }

bool Session::Prepare(const Setup& setup) {
  char pattern[] = "/tmp/pelorine-guide.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  root_ = pattern;
  const fs::path tree = root_ / "root", tools = root_ / "tools";
  for (const fs::path& dir : {home(), tree, tools, out()}) fs::create_directories(dir);
  const std::string log = (root_ / "install.log").string();
  const std::string install = "DESTDIR=" + ShellQuoted(tree.string()) + " " + ShellQuoted(setup.cmake) +
                              " --install " + ShellQuoted(setup.build.string()) + " --prefix " +
                              std::string(kPrefix) + " >" + ShellQuoted(log) + " 2>&1";
  if (std::system(install.c_str()) != 0) {
    std::cerr << "the build does not install: " << ReadFile(log);
    return false;
  }
  WriteCompiler(tools, "cc", setup.cc, setup.options);
  WriteCompiler(tools, "c++", setup.cxx, setup.options);
  for (const fs::directory_entry& entry : fs::directory_iterator(setup.source / "docs" / "examples")) {
    fs::copy_file(entry.path(), home() / entry.path().filename());
  }
  // A test run as root reads the guide as an ordinary account; one run by
  // an ordinary account already does.
  if (geteuid() == 0) {
    const passwd* account = getpwnam(kReaderAccount);
    if (account == nullptr) {
      std::cerr << "there is no account " << kReaderAccount << " to run the guide as\n";
      return false;
    }
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    switchUser_ = true;
    // The installed tree is the reader's too: installed under a prefix of
    // one's own, as the README's install without root does, and so also
    // removed by its owner.
    GiveTo(root_, uid_, gid_);
  }
  return true;
}

Session::~Session() {
  if (!root_.empty()) fs::remove_all(root_);
}

bool Session::Run(const fs::path& script, int seconds) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    umask(022);
    setenv("HOME", home().c_str(), 1);
    setenv("PATH", ((root_ / "tools").string() + ":" + kUserPath).c_str(), 1);
    ClearSettings();
    // An install as root puts the code-page tables at the data path, where
    // the programs read them; this session's install put them in its tree.
    const fs::path tables = root_ / "root" / fs::path(GUARD_DATA_DIR).relative_path() / "conv";
    setenv("PELORINE_CONV_DIR", tables.c_str(), 1);
    if (switchUser_ && (setgroups(1, &gid_) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
      std::perror("becoming the reader");
      _exit(127);
    }
    if (chdir(home().c_str()) != 0) _exit(127);
    execl("/bin/bash", "bash", "--noprofile", "--norc", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool finished = false;
  for (int tenth = 0; tenth < seconds * 10 && !finished; ++tenth) {
    finished = waitpid(child, &status, WNOHANG) == child;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-child, SIGTERM);
  if (!finished) waitpid(child, &status, 0);
  return finished;
}

std::vector<Leftover> Session::Leftovers() const {
  std::vector<Leftover> running = Running(home());
  for (int tenth = 0; tenth < kEndingSeconds * 10 && !running.empty(); ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = Running(home());
  }
  return running;
}

void Session::StopAll() const {
  for (const Leftover& process : Running(home())) kill(process.pid, SIGTERM);
  for (int tenth = 0; tenth < kEndingSeconds * 10 && !Running(home()).empty(); ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const Leftover& process : Running(home())) kill(process.pid, SIGKILL);
}

}  // namespace guard::guide
