#include "keystore/export_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"

namespace guard {
namespace {

using ByteVec = std::vector<uint8_t>;


// A user AB with a 140-byte public key of bytes 0, 1, 2, ...
void FillAB(UREC& user) {
  std::strcpy(user.user_id, "AB");
  user.publ_klen = 140;
  for (int i = 0; i < 140; ++i) user.publ_key[i] = static_cast<uint8_t>(i);
  user.chrSetID = 4;
  user.createDate = 0x5F5E1000;
  user.expireDate = 0x7FFFFFFF;
  user.rsaModulusSize = 1024;
}

// The export string of FillAB, written out byte by byte.
ByteVec GoldenAB() {
  ByteVec bytes{0x10, 0x00, 0xAE,             // header: the whole string is 174 bytes
                0x11, 0x00, 0x02, 'A', 'B',   // user ID
                0x13, 0x00, 0x8C};            // public key, 140 bytes
  for (int i = 0; i < 140; ++i) bytes.push_back(static_cast<uint8_t>(i));
  const ByteVec tail{0x15, 0x00, 0x01, 0x04,                     // character set: ASCII
                     0x16, 0x00, 0x04, 0x5F, 0x5E, 0x10, 0x00,   // creation date
                     0x17, 0x00, 0x04, 0x7F, 0xFF, 0xFF, 0xFF,   // expiry date
                     0x19, 0x00, 0x02, 0x04, 0x00};              // modulus size 1024
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Sized once and filled in place: growing a three-byte vector by the value
// makes GCC 12's optimiser warn of a copy out of bounds that never happens.
ByteVec Item(uint8_t tag, const ByteVec& value) {
  ByteVec item(3 + value.size());
  item[0] = tag;
  item[1] = static_cast<uint8_t>(value.size() >> 8);
  item[2] = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), item.begin() + 3);
  return item;
}

ByteVec Text(const std::string& text) { return ByteVec(text.begin(), text.end()); }

// A string of the given items behind a header that gives its true length.
ByteVec StringOf(const std::vector<ByteVec>& items) {
  ByteVec body;
  for (const auto& item : items) body.insert(body.end(), item.begin(), item.end());
  size_t total = body.size() + 3;
  ByteVec out{0x10, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ExportString, WritesTheItemLayoutByteForByte) {
  UREC user{};
  FillAB(user);
  ByteVec out(600, 0xEE);
  size_t length = 0;
  ASSERT_EQ(ConvUrecToStr(user, out, length), kOk);
  ASSERT_EQ(length, 174u);
  out.resize(length);
  EXPECT_EQ(out, GoldenAB());
}

TEST(ExportString, EmptyUserIdIsWrittenAsTheWholeField) {
  UREC user{};
  user.chrSetID = 4;
  ByteVec out(600);
  size_t length = 0;
  ASSERT_EQ(ConvUrecToStr(user, out, length), kOk);
  EXPECT_EQ(length, 3u + 51 + 3 + 4 + 7 + 7 + 5);
  EXPECT_EQ(ByteVec(out.begin() + 3, out.begin() + 6), (ByteVec{0x11, 0x00, 0x30}));
  EXPECT_EQ(ByteVec(out.begin() + 6, out.begin() + 54), ByteVec(48, 0));
}

TEST(ExportString, CapacityOneByteShortWritesNothing) {
  UREC user{};
  FillAB(user);
  ByteVec out(173, 0xEE);
  size_t length = 7;
  EXPECT_EQ(ConvUrecToStr(user, out, length), kOutputTooShort);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(out, ByteVec(173, 0xEE));
}

TEST(ExportString, WriterRefusesFieldsOutOfRange) {
  UREC tooLongKey{};
  FillAB(tooLongKey);
  tooLongKey.publ_klen = 513;
  UREC negativeKey{};
  FillAB(negativeKey);
  negativeKey.publ_klen = -1;
  UREC unterminatedId{};
  FillAB(unterminatedId);
  std::memset(unterminatedId.user_id, 'x', sizeof unterminatedId.user_id);
  ByteVec out(4000);
  size_t length = 0;
  for (const UREC* user : {&tooLongKey, &negativeKey, &unterminatedId}) {
    EXPECT_EQ(ConvUrecToStr(*user, out, length), kInvalidUserInfoBuffer);
  }
}

TEST(ExportString, ReadsTheGoldenStringBack) {
  UREC user{};
  size_t length = 0;
  ByteVec golden = GoldenAB();
  ASSERT_EQ(ConvStrToUrec(user, golden, length), kOk);
  EXPECT_EQ(length, 174u);
  EXPECT_STREQ(user.user_id, "AB");
  EXPECT_EQ(user.publ_klen, 140);
  EXPECT_EQ(user.publ_key[139], 139);
  EXPECT_EQ(user.publ_key[140], 0);
  EXPECT_EQ(user.priv_klen, 0);
  EXPECT_EQ(user.chrSetID, 4);
  EXPECT_EQ(user.createDate, 0x5F5E1000);
  EXPECT_EQ(user.expireDate, 0x7FFFFFFF);
  EXPECT_EQ(user.rsaModulusSize, 1024);
}

TEST(ExportString, StringsFollowOneAnotherDirectly) {
  ByteVec payload = GoldenAB();
  ByteVec second = StringOf({Item(17, Text("CD")), Item(21, {4})});
  payload.insert(payload.end(), second.begin(), second.end());
  UREC user{};
  size_t length = 0;
  ASSERT_EQ(ConvStrToUrec(user, payload, length), kOk);
  ASSERT_EQ(length, 174u);
  ASSERT_EQ(ConvStrToUrec(user, Bytes(payload).subspan(length), length), kOk);
  EXPECT_EQ(length, second.size());
  EXPECT_STREQ(user.user_id, "CD");
  EXPECT_EQ(user.publ_klen, 0);
}

TEST(ExportString, MissingModulusSizeReadsAs800AndUnknownTagsAreSkipped) {
  ByteVec s = StringOf({Item(17, Text("AB")), Item(99, Text("ignored")), Item(24, Text("admin")), Item(21, {4})});
  UREC user{};
  size_t length = 0;
  ASSERT_EQ(ConvStrToUrec(user, s, length), kOk);
  EXPECT_EQ(user.rsaModulusSize, 800);
  EXPECT_STREQ(user.user_id, "AB");
}

TEST(ExportString, ReadsPasswordAndPrivateKeyItems) {
  ByteVec key(2048, 0x5A);
  ByteVec s = StringOf({Item(17, Text("AB")), Item(18, Text("secret")), Item(20, key), Item(21, {4})});
  UREC user{};
  size_t length = 0;
  ASSERT_EQ(ConvStrToUrec(user, s, length), kOk);
  EXPECT_STREQ(user.password, "secret");
  EXPECT_EQ(user.priv_klen, 2048);
  EXPECT_EQ(user.priv_key[2047], 0x5A);
}

TEST(ExportString, TextFromAnEbcdicSystemArrivesInTheLocalCharacterSet) {
  // "AB" and "pw" in EBCDIC.
  ByteVec s = StringOf({Item(17, {0xC1, 0xC2}), Item(18, {0x97, 0xA6}), Item(21, {8})});
  UREC user{};
  size_t length = 0;
  ASSERT_EQ(ConvStrToUrec(user, s, length), kOk);
  EXPECT_STREQ(user.user_id, "AB");
  EXPECT_STREQ(user.password, "pw");
  EXPECT_EQ(user.chrSetID, 4);
}

TEST(ExportString, HostileStringsGetClearStatuses) {
  const ByteVec id = Item(17, Text("AB"));
  const ByteVec ascii = Item(21, {4});
  struct Case {
    const char* what;
    ByteVec bytes;
    int status;
  };
  const std::vector<Case> cases{
      {"empty input", {}, kInvalidUserInfoBuffer},
      {"tag only", {0x10}, kInvalidUserInfoBuffer},
      {"header cut short", {0x10, 0x00}, kInvalidUserInfoBuffer},
      {"first item not a header", {0x11, 0x00, 0x03}, kInvalidUserInfoBuffer},
      {"header length below its own size", {0x10, 0x00, 0x02}, kInvalidUserInfoBuffer},
      {"header length past the input", {0x10, 0x00, 0x10, 0x11, 0x00, 0x01, 'A'}, kInvalidUserInfoBuffer},
      {"item header cut by the string end", {0x10, 0x00, 0x05, 0x11, 0x00, 0x00}, kInvalidUserInfoBuffer},
      {"value past the input", {0x10, 0x00, 0x07, 0x11, 0x00, 0x05, 'A'}, kInvalidUserInfoBuffer},
      {"value past the string, within the input", {0x10, 0x00, 0x07, 0x11, 0x00, 0x03, 'A', 'B', 'C'},
       kInvalidUserInfoBuffer},
      {"value length 0xFFFF", {0x10, 0x00, 0x06, 0x13, 0xFF, 0xFF}, kInvalidUserInfoBuffer},
      {"user ID of 49 bytes", StringOf({Item(17, ByteVec(49, 'u')), ascii}), kInvalidUserInfoBuffer},
      {"user ID of 48 characters", StringOf({Item(17, ByteVec(48, 'u')), ascii}), kInvalidUserInfoBuffer},
      {"password of 20 characters", StringOf({id, Item(18, ByteVec(20, 'p')), ascii}), kInvalidUserInfoBuffer},
      {"public key of 513 bytes", StringOf({id, Item(19, ByteVec(513, 1)), ascii}), kInvalidUserInfoBuffer},
      {"private key of 2049 bytes", StringOf({id, Item(20, ByteVec(2049, 1)), ascii}), kInvalidUserInfoBuffer},
      {"character set without value", StringOf({id, Item(21, {})}), kInvalidUserInfoBuffer},
      {"character set of two bytes", StringOf({id, Item(21, {4, 4})}), kInvalidUserInfoBuffer},
      {"date of three bytes", StringOf({id, ascii, Item(22, {1, 2, 3})}), kInvalidUserInfoBuffer},
      {"modulus size of one byte", StringOf({id, ascii, Item(25, {4})}), kInvalidUserInfoBuffer},
      {"unknown tag running past the string", {0x10, 0x00, 0x06, 0x63, 0x00, 0x09}, kInvalidUserInfoBuffer},
      {"unknown character set", StringOf({id, Item(21, {9})}), kInvalidCharacterSet},
      {"no character set", StringOf({id}), kInvalidCharacterSet},
  };
  for (const Case& c : cases) {
    UREC user{};
    size_t length = 12345;
    EXPECT_EQ(ConvStrToUrec(user, c.bytes, length), c.status) << c.what;
    EXPECT_EQ(length, 12345u) << c.what;
    EXPECT_EQ(user.user_id[0], 0) << c.what;
    EXPECT_EQ(user.publ_klen, 0) << c.what;
  }
}

}  // namespace
}  // namespace guard
