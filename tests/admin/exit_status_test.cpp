#include "admin/exit_status.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace guard::admin {
namespace {

TEST(ExitStatus, MapsEveryStatusClass) {
  const std::vector<std::pair<int, int>> cases{
      {0, 0},    {1543, 0}, {1545, 0}, {1028, 2}, {1029, 2}, {1040, 2}, {1041, 2}, {1042, 2}, {1082, 2},
      {1537, 2}, {1044, 4}, {1027, 3}, {1039, 3}, {1043, 3}, {1548, 3}, {-1, 3},   {2033, 3}, {1281, 3},
  };
  for (const auto& [status, exit] : cases) EXPECT_EQ(ExitStatusFor(status), exit) << status;
}

}  // namespace
}  // namespace guard::admin
