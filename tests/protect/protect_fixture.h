// A test with a data area on its thread, an in-memory key source and the
// key-reuse records' buffers released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/keyreuse_ops.h"
#include "protect/trailer.h"
#include "tests/protect/memory_keys.h"

namespace guard::testing {

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetStaticArea(&area_, 0), kOk);
    SetKeySource(&keys_);
  }
  void TearDown() override {
    for (KEYREUSE* r : {&area_->KeyReuseData, &area_->HMACKeyReuseData}) {
      FreeSenderKeyReuseAreas(r);
      FreeReceiverKeyReuseAreas(r);
    }
    SetKeySource(nullptr);
    DeleteThreadStorage();
  }

  // The trailer of a protected message, read as an application would.
  static TRAILER TrailerOf(const std::vector<uint8_t>& msg, int32_t appID = kAnchorAppl);

  PPLRDAT area_ = nullptr;
  MemoryKeys keys_;
};

inline TRAILER ProtectTest::TrailerOf(const std::vector<uint8_t>& msg, int32_t appID) {
  TRAILER tr;
  EXPECT_EQ(GetTrailer(appID, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
  return tr;
}

inline std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace guard::testing
