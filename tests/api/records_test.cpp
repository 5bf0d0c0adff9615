#include <gtest/gtest.h>

#include <cstddef>

#include "guard_api.h"

extern "C" size_t CRecordOffset(int field);

namespace {

// The records cross into applications written in C: a C compiler must place
// every field where C++ does, at the offsets the records have always had.
TEST(ApiRecords, FieldsLieAtTheirOffsetsInCAndCxx) {
  struct Case {
    size_t cxx;
    size_t expected;
  };
  const Case cases[] = {
      {offsetof(PLR_APICONTEXT, HMACKeyGenerationInterval), 20},
      {offsetof(PLRAPPFIELDS, securityTrailerClusterSectionSize), 20},
      {offsetof(TRAILER_INFO, user_id), 4},
      {offsetof(TRAILER_INFO, mdFormat), 52},
      {offsetof(RANGE, length), 4},
      {offsetof(PLRS_MESSAGE_COMPONENTS, lMessageLen), 13 * sizeof(void*)},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].cxx, cases[i].expected);
    EXPECT_EQ(CRecordOffset(i), cases[i].expected);
  }
}

}  // namespace
