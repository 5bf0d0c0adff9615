// The log the test exit library writes (test_exit.cpp): one call a line,
// as NAME=value words.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace guard::mq::testing {

using Call = std::map<std::string, std::string>;

std::vector<Call> ReadCalls(const std::string& path);

}  // namespace guard::mq::testing
