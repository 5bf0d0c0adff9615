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

// The server's failures keep their status (exit 3); every other failed login
// reads as a wrong password (exit 2).
TEST(LoginFailureStatus, KeepsTheFailuresOfTheServer) {
  const std::vector<std::pair<int, int>> cases{
      {1281, 1281}, {1280 + 104, 1280 + 104}, {1535, 1535}, {1544, 1544}, {1046, 1046}, {1047, 1047},
      {1028, 1029}, {1029, 1029}, {1537, 1029}, {1548, 1029}, {1042, 1029}, {1082, 1029}, {1280, 1029},
  };
  for (const auto& [status, login] : cases) {
    EXPECT_EQ(LoginFailureStatus(status), login) << status;
    EXPECT_EQ(ExitStatusFor(LoginFailureStatus(status)), login == 1029 ? 2 : 3) << status;
  }
}

}  // namespace
}  // namespace guard::admin
