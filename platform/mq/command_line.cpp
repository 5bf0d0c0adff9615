#include "platform/mq/command_line.h"

#include <algorithm>
#include <charconv>

namespace guard::mq {

CommandLine::CommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      arg.remove_prefix(2);
      size_t eq = arg.find('=');
      if (eq == std::string_view::npos) {
        options_[std::string(arg)] = std::nullopt;
      } else {
        options_[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
      }
    } else {
      words_.emplace_back(arg);
    }
  }
}

std::optional<std::string> CommandLine::Value(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::nullopt : it->second;
}

std::string CommandLine::Value(const std::string& name, const std::string& fallback) const {
  return Value(name).value_or(fallback);
}

bool CommandLine::Flag(const std::string& name) const { return options_.count(name) != 0; }

bool CommandLine::Number(const std::string& name, MQLONG& out) const {
  auto value = Value(name);
  if (!value) return !Flag(name);
  MQLONG n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return false;
  out = n;
  return true;
}

std::vector<std::string> CommandLine::Unknown(const std::vector<std::string_view>& known) const {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : options_) {
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  }
  return unknown;
}

}  // namespace guard::mq
