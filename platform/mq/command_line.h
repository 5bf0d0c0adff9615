// Arguments of the queue manager's programs: positional words, then
// options written as --name=value or --flag.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

class PLR_MQ_API CommandLine {
 public:
  CommandLine(int argc, char** argv);

  const std::vector<std::string>& words() const { return words_; }
  std::optional<std::string> Value(const std::string& name) const;
  std::string Value(const std::string& name, const std::string& fallback) const;
  bool Flag(const std::string& name) const;
  // A number option; false when it is given but is not a number.
  bool Number(const std::string& name, MQLONG& out) const;
  // Options given that are not in `known`, for a clear refusal.
  std::vector<std::string> Unknown(const std::vector<std::string_view>& known) const;

 private:
  std::vector<std::string> words_;
  std::map<std::string, std::optional<std::string>> options_;
};

}  // namespace guard::mq
