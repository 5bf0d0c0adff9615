// guide_runner: runs every command of one page of the guide and compares
// what each printed with the output the page shows; checks that every
// program the page shows is the file it names.
//
//   guide_runner PAGE PRELUDE-PAGE SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS
//
// The page's console blocks (when it has any) run as one shell session in a
// new temporary directory, which is the session's home and working directory, after the
// console blocks marked "env" of the prelude page (the environment the whole
// guide assumes). The build is installed under the temporary directory as
// `cmake --install` with DESTDIR installs it, and every "/opt/pelorine" the
// commands name means that tree. `cc` and `c++` are the build's compilers
// with its options (so that a sanitizer build links its programs), and the
// programs under docs/examples are in the working directory. Every command
// must succeed. The database servers the session started are stopped at the
// end. Exits 0 when everything matched, else 1 after saying what differed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/docs/guide_pages.h"

namespace guard::guide {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "/opt/pelorine";
constexpr int kSessionSeconds = 300;

// Commands the guide shows that this runner cannot run inside the test suite,
// each run elsewhere: the demo by the demo test, the install by the
// installed-tree test (and by this runner under its own root), the whole
// suite and the benchmarks by their own make targets.
const std::set<std::string> kShownNotRun = {
    "make demo", "make test", "make bench", "cmake --install build --prefix /opt/pelorine",
};

struct Setup {
  fs::path page;
  fs::path prelude;
  fs::path source;
  fs::path build;
  std::string cmake;
  std::string cc;
  std::string cxx;
  std::vector<std::string> options;
};

struct Failures {
  std::vector<std::string> messages;
  void Add(const fs::path& page, int line, const std::string& what) {
    messages.push_back(page.string() + ":" + std::to_string(line) + ": " + what);
  }
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms = kPrivateFile) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ';');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ShellQuoted(const std::string& word) { return "'" + Replace(word, "'", "'\\''") + "'"; }

// The lines, each behind `indent` and with its line end.
std::string Text(const std::vector<std::string>& lines, std::string_view indent = {}) {
  std::string text;
  for (const std::string& line : lines) text += std::string(indent) + line + "\n";
  return text;
}

// Lines indented for a report.
std::string Indented(const std::vector<std::string>& lines) { return Text(lines, "    "); }

// The blocks that are not run: shown programs must equal their files, and
// shell blocks may only hold the commands that run elsewhere.
void CheckOtherBlocks(const fs::path& page, const std::vector<Block>& blocks, Failures& failures) {
  for (const Block& block : blocks) {
    const std::string language = Language(block);
    const std::string file = Attribute(block, "file");
    if (language == "console") continue;
    if (!file.empty()) {
      const std::string shown = Text(block.lines);
      const fs::path path = page.parent_path() / file;
      if (!fs::exists(path)) {
        failures.Add(page, block.line, "the block shows " + file + ", which does not exist");
      } else if (ReadFile(path) != shown) {
        failures.Add(page, block.line, "the block differs from " + path.string());
      }
    } else if (language == "sh") {
      for (const std::string& line : block.lines) {
        const std::vector<std::string> kept = ComparedLines(line.substr(0, line.find("  #")));
        const std::string command = kept.empty() ? std::string() : kept.front();
        if (!command.empty() && kShownNotRun.count(command) == 0) {
          failures.Add(page, block.line, "`" + command + "` is shown but never run: put it in a console block");
        }
      }
    } else {
      failures.Add(page, block.line, "a block that is neither run (console) nor a shown file (file=...)");
    }
  }
}

struct Step {
  fs::path page;
  Command command;
};

std::vector<Step> ConsoleSteps(const fs::path& page, bool envOnly) {
  std::vector<Step> steps;
  for (const Block& block : ReadBlocks(ReadFile(page))) {
    if (Language(block) != "console" || (envOnly && !HasWord(block, "env"))) continue;
    for (Command& command : ReadCommands(block)) steps.push_back(Step{page, std::move(command)});
  }
  return steps;
}

struct Session {
  fs::path root;  // the temporary directory
  fs::path home() const { return root / "home"; }
  fs::path tree() const { return root / "root"; }
  fs::path tools() const { return root / "tools"; }
  fs::path out() const { return root / "out"; }
  std::string installed() const { return (tree() / kPrefix.substr(1)).string(); }
};

int RunShell(const std::string& command) { return std::system(command.c_str()); }

bool Install(const Setup& setup, const Session& session) {
  const std::string command = "DESTDIR=" + ShellQuoted(session.tree().string()) + " " + ShellQuoted(setup.cmake) +
                              " --install " + ShellQuoted(setup.build.string()) + " --prefix " +
                              std::string(kPrefix) + " >" + ShellQuoted((session.root / "install.log").string()) +
                              " 2>&1";
  return RunShell(command) == 0;
}

void WriteCompiler(const Session& session, const std::string& name, const std::string& compiler,
                   const std::vector<std::string>& options) {
  std::string script = "#!/bin/sh\nexec " + ShellQuoted(compiler);
  for (const std::string& option : options) script += " " + ShellQuoted(option);
  script += " \"$@\"\n";
  WriteFile(session.tools() / name, script, fs::perms::owner_all);
}

void CopyExamples(const Setup& setup, const Session& session) {
  const fs::path examples = setup.source / "docs" / "examples";
  for (const fs::directory_entry& entry : fs::directory_iterator(examples)) {
    fs::copy_file(entry.path(), session.home() / entry.path().filename());
  }
}

// One shell script: each command's output and status go to files named by
// its number; the first command that fails ends the script.
std::string Script(const std::vector<Step>& steps, const Session& session) {
  std::string script = "set -o pipefail\ncd \"$HOME\" || exit 1\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string out = ShellQuoted((session.out() / std::to_string(i)).string());
    script += "{\n" + Replace(steps[i].command.text, kPrefix, session.installed()) + "\n} >" + out +
              " 2>&1 </dev/null\n";
    script += "echo $? >" + out + ".rc\n";
    script += "[ \"$(cat " + out + ".rc)\" = 0 ] || exit 0\n";
  }
  return script;
}

// Stops every database server the session started: each one's lock file in
// its data directory holds its process id.
void StopServers(const Session& session) {
  std::vector<pid_t> servers;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(
           session.root, fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename() != "plr.keyhost.lock") continue;
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(entry.path()).c_str()));
    if (pid > 0 && kill(pid, SIGTERM) == 0) servers.push_back(pid);
  }
  for (pid_t pid : servers) {
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The session starts with none of the system's settings: the pages set what
// they use.
void ClearSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (name == "PLRSDIR" || name.rfind("PELORINE_", 0) == 0) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// Runs the script in its own process group, ended when it takes too long or
// when it leaves jobs behind.
bool RunSession(const Session& session, const fs::path& script, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    setenv("HOME", session.home().c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    ClearSettings();
    // An install as root puts the code-page tables at the data path, where
    // the programs read them; this session's install put them in its tree.
    const fs::path tables = session.tree() / fs::path(GUARD_DATA_DIR).relative_path() / "conv";
    setenv("PELORINE_CONV_DIR", tables.c_str(), 1);
    execl("/bin/bash", "bash", "--noprofile", "--norc", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool finished = false;
  for (int tenth = 0; tenth < kSessionSeconds * 10 && !finished; ++tenth) {
    finished = waitpid(child, &status, WNOHANG) == child;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-child, SIGTERM);
  if (!finished) waitpid(child, &status, 0);
  return finished;
}

void Compare(const std::vector<Step>& steps, const Session& session, Failures& failures) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const fs::path out = session.out() / std::to_string(i);
    const std::string first = step.command.text.substr(0, step.command.text.find('\n'));
    if (!fs::exists(out.string() + ".rc")) {
      failures.Add(step.page, step.command.line, "`" + first + "` did not run");
      break;
    }
    const std::string output = Replace(ReadFile(out), session.installed(), kPrefix);
    const std::string status = ReadFile(out.string() + ".rc");
    const std::vector<std::string> actual = ComparedLines(output);
    if (status != "0\n") {
      failures.Add(step.page, step.command.line,
                   "`" + first + "` failed with status " + status + "  its output:\n" + Indented(actual));
    } else if (!Matches(step.command.expected, actual)) {
      failures.Add(step.page, step.command.line,
                   "`" + first + "` printed other output.\n  shown:\n" +
                       Indented(ComparedLines(Text(step.command.expected))) + "  printed:\n" + Indented(actual));
    }
  }
}

int Report(const Setup& setup, const std::vector<Step>& steps, const Failures& failures) {
  for (const std::string& message : failures.messages) std::cout << message << "\n";
  std::cout << setup.page.string() << ": " << steps.size() << " commands, " << failures.messages.size()
            << " failures\n";
  return failures.messages.empty() ? 0 : 1;
}

int Run(const Setup& setup) {
  Failures failures;
  CheckOtherBlocks(setup.page, ReadBlocks(ReadFile(setup.page)), failures);
  std::vector<Step> steps = ConsoleSteps(setup.page, false);
  if (steps.empty()) return Report(setup, steps, failures);
  if (!fs::equivalent(setup.page, setup.prelude)) {
    std::vector<Step> prelude = ConsoleSteps(setup.prelude, true);
    steps.insert(steps.begin(), prelude.begin(), prelude.end());
  }

  char pattern[] = "/tmp/pelorine-guide.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const Session session{pattern};
  for (const fs::path& dir : {session.home(), session.tree(), session.tools(), session.out()}) {
    fs::create_directories(dir);
  }
  if (!Install(setup, session)) {
    std::cerr << "the build does not install: " << ReadFile(session.root / "install.log");
    fs::remove_all(session.root);
    return 1;
  }
  WriteCompiler(session, "cc", setup.cc, setup.options);
  WriteCompiler(session, "c++", setup.cxx, setup.options);
  CopyExamples(setup, session);
  const fs::path script = session.root / "session.sh";
  WriteFile(script, Script(steps, session));
  const char* path = std::getenv("PATH");
  const bool finished = RunSession(session, script, session.tools().string() + ":" + (path ? path : "/usr/bin:/bin"));
  StopServers(session);
  if (!finished) failures.Add(setup.page, 1, "the session took longer than " + std::to_string(kSessionSeconds) + " s");
  Compare(steps, session, failures);
  fs::remove_all(session.root);

  return Report(setup, steps, failures);
}

}  // namespace
}  // namespace guard::guide

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: guide_runner PAGE PRELUDE-PAGE SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS\n";
    return 2;
  }
  const guard::guide::Setup setup{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[7],
                                  guard::guide::SplitList(argv[8])};
  return guard::guide::Run(setup);
}
