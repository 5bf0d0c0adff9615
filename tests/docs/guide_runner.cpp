// guide_runner: runs the commands of the guide as a reader runs them and
// compares what each printed with the output the pages show; checks that
// every program a page shows is the file it names.
//
//   guide_runner page PAGE README SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS
//   guide_runner in-order README SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS
//
// `page` runs one page's console blocks (when it has any) as one shell
// session, after the console blocks marked "env" of the README (the
// environment the whole guide assumes). `in-order` runs the README's console
// blocks and then those of every page its table of the guide lists, in that
// order, in ONE shell session: what a page leaves (servers, files, variables, the working
// directory) is there for the next, as it is for a reader who follows the
// guide from the start, and fails when a page of docs/ is missing from the
// table. Either fails when a page leaves the shell outside the home
// directory, and when anything the session started still runs once its last
// command is done (a page stops the servers it started when it is done with
// them); what still runs is then stopped.
//
// Each session runs in a new temporary directory, which is its home and
// working directory, as an ordinary account (root's test runs become
// "nobody"), with a Debian user's default PATH and plain bash (no
// pipefail). The build is installed under the temporary directory as
// `cmake --install` with DESTDIR installs it, and every "/opt/pelorine" the
// commands name means that tree. `cc` and `c++` are the build's compilers
// with its options (so that a sanitizer build links its programs), and the
// programs under docs/examples are in the home directory. Every command
// must succeed: the first that fails ends the session. Exits 0 when
// everything matched, else 1 after saying, page, line and command, what
// differed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/docs/guide_pages.h"
#include "tests/docs/guide_session.h"

namespace guard::guide {
namespace {

namespace fs = std::filesystem;

constexpr int kPageSeconds = 300;
constexpr int kGuideSeconds = 1200;

// Commands the guide shows that this runner cannot run inside the test suite,
// each run elsewhere: the demo by the demo test, the install by the
// installed-tree test (and by this runner under its own root), the whole
// suite and the benchmarks by their own make targets.
const std::set<std::string> kShownNotRun = {
    "make demo", "make test", "make bench", "cmake --install build --prefix /opt/pelorine",
};

struct Failures {
  std::vector<std::string> messages;
  void Add(const fs::path& page, int line, const std::string& what) {
    messages.push_back(page.string() + ":" + std::to_string(line) + ": " + what);
  }
};

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ';');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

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
  bool lastOfPage = false;  // the shell's working directory is checked after it
};

std::vector<Step> ConsoleSteps(const fs::path& page, bool envOnly) {
  std::vector<Step> steps;
  for (const Block& block : ReadBlocks(ReadFile(page))) {
    if (Language(block) != "console" || (envOnly && !HasWord(block, "env"))) continue;
    for (Command& command : ReadCommands(block)) steps.push_back(Step{page, std::move(command)});
  }
  if (!steps.empty()) steps.back().lastOfPage = true;
  return steps;
}

std::string StepFile(const Session& session, size_t i, std::string_view suffix = {}) {
  return (session.out() / (std::to_string(i) + std::string(suffix))).string();
}

// One shell script: each command's output and status go to files named by
// its number, and after a page's last command the working directory; the
// first command that fails ends the script.
std::string Script(const std::vector<Step>& steps, const Session& session) {
  std::string script = "cd \"$HOME\" || exit 1\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string out = ShellQuoted(StepFile(session, i));
    script += "{\n" + Replace(steps[i].command.text, kPrefix, session.installed()) + "\n} >" + out +
              " 2>&1 </dev/null\n";
    script += "echo $? >" + ShellQuoted(StepFile(session, i, ".rc")) + "\n";
    if (steps[i].lastOfPage) script += "pwd >" + ShellQuoted(StepFile(session, i, ".pwd")) + "\n";
    script += "[ \"$(cat " + ShellQuoted(StepFile(session, i, ".rc")) + ")\" = 0 ] || exit 0\n";
  }
  return script;
}

void Compare(const std::vector<Step>& steps, const Session& session, Failures& failures) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string first = step.command.text.substr(0, step.command.text.find('\n'));
    if (!fs::exists(StepFile(session, i, ".rc"))) {
      failures.Add(step.page, step.command.line,
                   "`" + first + "` did not run, nor did the " + std::to_string(steps.size() - i - 1) +
                       " commands after it");
      break;
    }
    const std::string output = Replace(ReadFile(StepFile(session, i)), session.installed(), kPrefix);
    const std::string status = ReadFile(StepFile(session, i, ".rc"));
    const std::vector<std::string> actual = ComparedLines(output);
    if (status != "0\n") {
      failures.Add(step.page, step.command.line,
                   "`" + first + "` failed with status " + status + "  its output:\n" + Indented(actual));
    } else if (!Matches(step.command.expected, actual)) {
      failures.Add(step.page, step.command.line,
                   "`" + first + "` printed other output.\n  shown:\n" +
                       Indented(ComparedLines(Text(step.command.expected))) + "  printed:\n" + Indented(actual));
    }
    const std::string pwd = ReadFile(StepFile(session, i, ".pwd"));
    if (step.lastOfPage && !pwd.empty() && pwd != session.home().string() + "\n") {
      failures.Add(step.page, step.command.line,
                   "the page leaves the shell in " + Replace(pwd, session.home().string(), "$HOME") +
                       "  not in the home directory where the next page begins");
    }
  }
}

int Report(const std::string& what, size_t commands, const Failures& failures) {
  for (const std::string& message : failures.messages) std::cout << message << "\n";
  std::cout << what << ": " << commands << " commands, " << failures.messages.size() << " failures\n";
  return failures.messages.empty() ? 0 : 1;
}

// Runs the steps in one session; whatever still runs afterwards is a
// failure of `page`, which should have stopped it when it was done with it.
void RunSteps(const Setup& setup, const std::vector<Step>& steps, int seconds, const fs::path& page,
              Failures& failures) {
  Session session;
  if (!session.Prepare(setup)) {
    failures.Add(page, 1, "the session could not be prepared");
    return;
  }
  const fs::path script = session.out() / "session.sh";
  { std::ofstream(script) << Script(steps, session); }
  if (!session.Run(script, seconds)) {
    failures.Add(page, 1, "the session took longer than " + std::to_string(seconds) + " s");
  }
  for (const Leftover& process : session.Leftovers()) {
    failures.Add(page, 1,
                 "left " + process.name + " (pid " + std::to_string(process.pid) + ", PLRSDIR " +
                     Replace(process.dataDir, session.home().string(), "$HOME") + ") running");
  }
  session.StopAll();
  Compare(steps, session, failures);
}

int RunPage(const Setup& setup, const fs::path& page, const fs::path& readme) {
  Failures failures;
  CheckOtherBlocks(page, ReadBlocks(ReadFile(page)), failures);
  std::vector<Step> steps = ConsoleSteps(page, false);
  if (!steps.empty()) {
    if (!fs::equivalent(page, readme)) {
      std::vector<Step> prelude = ConsoleSteps(readme, true);
      prelude.back().lastOfPage = false;
      steps.insert(steps.begin(), prelude.begin(), prelude.end());
    }
    RunSteps(setup, steps, kPageSeconds, page, failures);
  }
  return Report(page.string(), steps.size(), failures);
}

int RunInOrder(const Setup& setup, const fs::path& readme) {
  Failures failures;
  std::vector<Step> steps = ConsoleSteps(readme, false);
  std::set<fs::path> listed;
  for (const std::string& link : GuideTable(ReadFile(readme))) {
    const fs::path page = fs::weakly_canonical(readme.parent_path() / link);
    listed.insert(page);
    std::vector<Step> pageSteps = ConsoleSteps(page, false);
    steps.insert(steps.end(), pageSteps.begin(), pageSteps.end());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(setup.source / "docs")) {
    if (entry.path().extension() == ".md" && listed.count(fs::weakly_canonical(entry.path())) == 0) {
      failures.Add(readme, 1, entry.path().string() + " is not in the table of the guide, so never run in order");
    }
  }
  RunSteps(setup, steps, kGuideSeconds, readme, failures);
  return Report("the guide in order", steps.size(), failures);
}

int Usage() {
  std::cerr << "usage: guide_runner page PAGE README SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS\n"
               "       guide_runner in-order README SOURCE-DIR BUILD-DIR CMAKE CC CXX OPTIONS\n";
  return 2;
}

}  // namespace
}  // namespace guard::guide

int main(int argc, char** argv) {
  using namespace guard::guide;
  const std::string mode = argc > 1 ? argv[1] : "";
  const int first = mode == "page" ? 4 : 3;  // where SOURCE-DIR is
  if (!((mode == "page" && argc == 10) || (mode == "in-order" && argc == 9))) return Usage();
  const Setup setup{argv[first], argv[first + 1], argv[first + 2], argv[first + 3], argv[first + 4],
                    SplitList(argv[first + 5])};
  if (mode == "page") return RunPage(setup, argv[2], argv[3]);
  return RunInOrder(setup, argv[2]);
}
