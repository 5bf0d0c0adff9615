#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "plr_api.h"
#include "putget/fields.h"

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

// A wrapper's copy of `field`, made in storage the test keeps: after the
// copy is released, nothing of `field`'s text is left there.
template <size_t N>
void ExpectCopyWipedWhenReleased(const char (&field)[N]) {
  using Copy = decltype(guard::putget::FieldText(field));
  alignas(Copy) unsigned char storage[sizeof(Copy)];
  auto* copy = new (storage) Copy(guard::putget::FieldText(field));
  const std::string text(field, strnlen(field, N));
  EXPECT_EQ(copy->c_str(), text);
  copy->~Copy();
  const std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(left.find(text), std::string_view::npos) << text;
}

// The wrappers copy the request's text fields, the password among them.
TEST(PutGetRecords, FieldCopiesAreWipedWhenReleased) {
  PLRS_ARGS args{};
  std::strcpy(args.passw, "pw-Q7x");
  std::strcpy(args.leftDelim, "<<");
  std::memset(args.user_id, 'U', sizeof args.user_id);  // up to its last byte
  ExpectCopyWipedWhenReleased(args.passw);
  ExpectCopyWipedWhenReleased(args.leftDelim);
  ExpectCopyWipedWhenReleased(args.user_id);
}

}  // namespace
