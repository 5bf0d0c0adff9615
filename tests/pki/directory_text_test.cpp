// Hexadecimal values and the escaping of names and filter values.
#include <gtest/gtest.h>

#include <string>

#include "core/status.h"
#include "pki/directory_text.h"

namespace guard::directory {
namespace {

TEST(DirectoryHex, ConvertsBothWaysAndRefusesWhatTheWriterNeverWrites) {
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  // Six digits fill the array with no room for a terminator, so the check below builds its string
  // from an explicit length.
  char hex[6] = {};
  int hexLength = 0;
  ASSERT_EQ(ConvertBinaryToHexString(bytes, 3, hex, &hexLength), kOk);
  EXPECT_EQ(std::string(hex, 6), "00abff");
  EXPECT_EQ(hexLength, 6);
  unsigned char back[3] = {};
  int backLength = sizeof back;
  ASSERT_EQ(ConvertHexStringToBinary(hex, 6, back, &backLength), kOk);
  EXPECT_EQ(backLength, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), std::string(reinterpret_cast<const char*>(bytes), 3));

  // An odd digit count, a character outside 0-9 and a-f, capitals and a sign are all refused. The
  // last text is well formed, but its eight digits need four bytes and the buffer has three.
  const struct {
    std::string text;
    int status;
  } refused[] = {{"abc", kLdapEntryUnauthenticated}, {"0g", kLdapEntryUnauthenticated},
                 {"AB", kLdapEntryUnauthenticated},  {"-1", kLdapEntryUnauthenticated},
                 {"00112233", kOutputTooShort}};
  for (const auto& c : refused) {
    unsigned char out[3] = {0x5a, 0x5a, 0x5a};
    int length = sizeof out;
    EXPECT_EQ(ConvertHexStringToBinary(c.text.data(), static_cast<int>(c.text.size()), out, &length), c.status)
        << c.text;
    // A short buffer is reported together with the size needed: 8 digits / 2 = 4.
    if (c.status == kOutputTooShort) {
      EXPECT_EQ(length, 4);
    }
  }
}

TEST(DirectoryNames, EscapeEntryNameValuesByRfc4514) {
  const struct {
    std::string id, escaped;
  } cases[] = {
      {"alice", "alice"},
      {"O'Neil.x_1", "O'Neil.x_1"},
      {"a,b+c=d\\e*f(g", "a\\,b\\+c\\=d\\\\e*f(g"},
      {"<x>;\"y\"", "\\<x\\>\\;\\\"y\\\""},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {"#x#", "\\#x#"},
      {std::string("a\0b", 3), "a\\00b"},
      {"\xc3\xa9", "\\c3\\a9"},
  };
  // Position matters: "#x#" has only its first # escaped, and a space is escaped at either end. An
  // asterisk or opening parenthesis stays as it is here, unlike in a filter.
  for (const auto& c : cases) EXPECT_EQ(EscapeNameValue(c.id), c.escaped) << c.id;
}

TEST(DirectoryNames, EscapeFilterValuesByRfc4515) {
  const struct {
    std::string value, escaped;
  } cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"alice)(cn=*", "alice\\29\\28cn=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("a\0", 2), "a\\00"},
  };
  // Filter values use a backslash and two hex digits, so the parentheses and asterisk in
  // "alice)(cn=*" cannot end the filter term or act as a wildcard.
  for (const auto& c : cases) EXPECT_EQ(EscapeFilterValue(c.value), c.escaped) << c.value;
}

}  // namespace
}  // namespace guard::directory
