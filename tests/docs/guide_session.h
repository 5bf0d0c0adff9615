// The shell session in which the guide's commands run, as a reader of the
// guide runs them: an ordinary account (not root), a home of its own in a
// new temporary directory, a Debian user's default PATH, plain bash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace guard::guide {

// The prefix the guide installs under, and that every command means.
constexpr std::string_view kPrefix = "/opt/pelorine";

struct Setup {
  std::filesystem::path source;
  std::filesystem::path build;
  std::string cmake;
  std::string cc;
  std::string cxx;
  std::vector<std::string> options;
};

// A process the session left running.
struct Leftover {
  pid_t pid = 0;
  std::string name;     // its command name
  std::string dataDir;  // its PLRSDIR, or empty
};

class Session {
 public:
  // Makes the temporary directory with the build installed under it,
  // cc and c++ wrappers of the build's compilers and options, and the
  // programs of docs/examples in the home directory. False (after saying
  // why on standard error) when that fails.
  bool Prepare(const Setup& setup);
  ~Session();

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path out() const { return root_ / "out"; }
  std::string installed() const { return (root_ / "root" / kPrefix.substr(1)).string(); }

  // Runs the script with bash as the reader; false when it took longer than
  // `seconds` (it is then ended).
  bool Run(const std::filesystem::path& script, int seconds);

  // The processes the session started that still run, once those that are
  // ending have had a few seconds to end.
  std::vector<Leftover> Leftovers() const;
  // Ends every process the session started that still runs: SIGTERM, then
  // SIGKILL for any that does not end.
  void StopAll() const;

 private:
  std::filesystem::path root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
};

std::string ReadFile(const std::filesystem::path& path);
std::string ShellQuoted(const std::string& word);
std::string Replace(std::string text, std::string_view from, std::string_view to);

}  // namespace guard::guide
