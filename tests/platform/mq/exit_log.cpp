#include "tests/platform/mq/exit_log.h"

#include <fstream>
#include <sstream>

namespace guard::mq::testing {

std::vector<Call> ReadCalls(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Call call;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) call[word.substr(0, eq)] = word.substr(eq + 1);
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace guard::mq::testing
