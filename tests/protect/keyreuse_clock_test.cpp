// Key reuse's interval against a wall clock that steps: this program puts a
// wall clock of its own in place of the C library's time(), which the
// library's calls reach too, and steps it back an hour as a clock
// correction (or a person) may; the interval still ends when it is due.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "protect/keyreuse.h"
#include "protect/keyreuse_ops.h"

namespace {

time_t g_wallClockStep = 0;

}  // namespace

// The wall clock of this program: the system's, moved by the step.
extern "C" time_t time(time_t* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t stepped = now.tv_sec + g_wallClockStep;
  if (out != nullptr) *out = stepped;
  return stepped;
}

namespace guard {
namespace {

TEST(KeyReuseClock, AWallClockSteppedBackAnHourStopsNoRenewal) {
  KEYREUSE record;
  std::memset(&record, 0, sizeof record);
  const std::string data = "T2";
  ASSERT_EQ(SetKeyReuse(data.data(), static_cast<long>(data.size()), &record, 'K', 'T'), 0);
  record.EncryptedKeyLengthS = 64;  // a key is cached
  EXPECT_EQ(CheckKeyReuse(&record), 0) << "reused within the interval";
  g_wallClockStep = -3600;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(CheckKeyReuse(&record), 1) << "a new key once the interval has passed";
  g_wallClockStep = 0;
}

}  // namespace
}  // namespace guard
