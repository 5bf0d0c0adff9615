#include "platform/mq/settings.h"

#include <cstdlib>

#include "core/env/environment.h"

namespace guard::mq {

std::string RootDirectory() {
  const char* root = env::Get("PELORINE_MQ_ROOT");
  return (root != nullptr && *root != '\0') ? root : "/var/pelorine/mq";
}

std::string QueueManagerDirectory(std::string_view qmgr) {
  std::string folder(qmgr);
  for (char& c : folder) {
    if (c == '/') c = '&';
  }
  return RootDirectory() + "/" + folder;
}

std::string QueueManagerDatabase(std::string_view qmgr) { return QueueManagerDirectory(qmgr) + "/qmgr.db"; }

std::string DefaultQueueManagerFile() { return RootDirectory() + "/default.qmgr"; }

std::optional<size_t> TestFlipOffset() {
  const char* text = env::Get("PELORINE_MQ_TEST_FLIP");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long offset = std::strtoull(text, &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<size_t>(offset);
}

std::vector<std::string> ExitSearchPath() {
  std::vector<std::string> dirs;
  if (const char* path = env::Get("PELORINE_MQ_EXIT_PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // A relative folder ("." or "exits") would be found from whatever
      // directory the agent runs in: only absolute ones count.
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.push_back(RootDirectory() + "/exits");
  return dirs;
}

}  // namespace guard::mq
