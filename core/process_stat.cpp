#include "core/process_stat.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace guard {
namespace {

// 0 until asked, and again in a new child.
std::atomic<pid_t> g_processId{0};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t CurrentProcessId() {
  pid_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // Registered before the id is kept, so that no fork can come between.
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetProcessId); });
  pid = getpid();
  g_processId.store(pid, std::memory_order_relaxed);
  return pid;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> text;  // the fields wanted come well before its end
  ssize_t n;
  while ((n = read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(text.data(), static_cast<size_t>(n));
  // The command name, in parentheses, may hold blanks and parentheses of its
  // own: the fields go on after the last ')'.
  size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  line.remove_prefix(nameEnd + 1);
  constexpr int kStateField = 3;
  constexpr int kStartField = 22;
  ProcessStat stat;
  for (int field = kStateField; field <= kStartField; ++field) {
    size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    line.remove_prefix(begin);
    std::string_view token = line.substr(0, line.find(' '));
    line.remove_prefix(token.size());
    if (field == kStateField) stat.state = token.front();
    if (field == kStartField &&
        std::from_chars(token.data(), token.data() + token.size(), stat.started).ec != std::errc{}) {
      return std::nullopt;
    }
  }
  return stat;
}

}  // namespace guard
