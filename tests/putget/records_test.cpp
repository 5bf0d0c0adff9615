#include <gtest/gtest.h>

#include "plr_api.h"

namespace {

// Applications fill the request record from the sample command lines and
// their own code: its ids and text fields must keep their values and sizes.
TEST(PutGetRecords, RequestIdsAndFieldSizes) {
  const MQLONG ids[] = {PLRS_SIGN,
                        PLRS_ENCRYPT,
                        PLRS_ENCRYPT_RANGES,
                        PLRS_ENCRYPT_THEN_SIGN,
                        PLRS_SIGN_THEN_ENCRYPT,
                        PLRS_ENCRYPT_RANGES_THEN_SIGN,
                        PLRS_SIGN_THEN_ENCRYPT_RANGES,
                        PLRS_ENCRYPT_AT_OFFSETS,
                        PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN,
                        PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ids[i], 256 + i);

  PLRS_ARGS args{};
  EXPECT_EQ(sizeof args.request_id, 4u);
  EXPECT_EQ(sizeof args.user_id, 48u);
  EXPECT_EQ(sizeof args.passw, 48u);
  EXPECT_EQ(sizeof args.dest_id, 48u);
  EXPECT_EQ(sizeof args.leftDelim, 10u);
  EXPECT_EQ(sizeof args.rightDelim, 10u);
  EXPECT_EQ(sizeof args.numTrailers, 4u);
  EXPECT_EQ(sizeof args.numRanges, 2u);
  EXPECT_STREQ(PLRS_PROBLEM_QUEUE, "SYSTEM.PELORINE.PROBLEMS");
}

}  // namespace
