#include "core/status.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A code without a text of its own names itself.
std::string Unknown(int code) { return "Unknown error (code: " + std::to_string(code) + ")"; }

struct Case {
  int code;
  std::string text;
};

TEST(ErrorMsg, GivesTheTextOfEveryKindOfCode) {
  const std::vector<Case> cases = {
      // Directory results come from the LDAP client, even 0 and negatives.
      {0, ldap_err2string(0)},
      {32, ldap_err2string(32)},
      {-1, ldap_err2string(-1)},
      {255, ldap_err2string(255)},
      // System errors are 1280 + errno.
      {1281, std::strerror(1)},
      {1282, std::strerror(2)},
      {1280 + EACCES, std::strerror(EACCES)},
      // Our own codes.
      {1025, "No more memory"},
      {1030, "Output buffer too short"},
      {1057, "Open Failed trying to access Code Page Converstion Table"},
      {1167, "Import public key length longer than supported maximum"},
      {1537, "User id not found"},
      {1545,
       "Update in database but not cached.  Recycle the server address space or issue a modify command "
       "to update the cache image."},
      {1548, "Input database is empty"},
      // A handle the server does not know, as after its restart.
      {1047, "Database handle not known to the DB server (it may have been restarted)"},
      // The other platform's components.
      {260, "TVDCCHE: No parameter list supplied"},
      {845, "TVDENVTB: Environment value area addr is NULL"},
      // Toolkit codes.
      {512, "BE_ALGORITHM_ALREADY_SET"},
      {513, "Toolkit error 513"},
      {551, "BE_BAD_SEEDING"},
      {1792, "E_ALLOC"},
      {1835, "E_CERT_REQUEST_FIELDS"},
      {1861, "E_DUPLICATE_SERVICE"},
      {1881, "E_OCSP_NO_RESPONDER_ANSWERED"},
      {1884, "E_OCSP_RESPONSE_STALE"},
      {1885, Unknown(1885)},
      {1993, "E_PKCS11DB_LIBRARY_NOT_FOUND"},
      // MQ reasons.
      {2001, "MQRC_ALIAS_BASE_Q_TYPE_ERROR"},
      {2033, "MQRC_NO_MSG_AVAILABLE"},
      {2120, "MQRC_CONVERTED_MSG_TOO_BIG"},
      {2296, "MQRC_CHANNEL_NOT_ACTIVATED"},
      // Codes without an entry, including the unused ones of our own range.
      {1046, Unknown(1046)},
      {1280, Unknown(1280)},
      {1536, Unknown(1536)},
      {2015, Unknown(2015)},
      {9999, Unknown(9999)},
      {99999, "Unknown error (code: 99999)"},
      {32767, Unknown(32767)},
      {70000, Unknown(70000)},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ErrorMsg(c.code), c.text.c_str()) << "code " << c.code;
  }
}

struct Range {
  int first;
  int last;
  int step = 1;
};

// Every code of the numbered ranges has its own text, and the gaps between
// them have none.
TEST(ErrorMsg, CoversEveryCodeOfItsRanges) {
  const std::vector<Range> ranges = {
      // Our own.
      {1025, 1045}, {1047, 1054}, {1056, 1082}, {1084, 1120}, {1122, 1171}, {1537, 1548},
      // The other platform's components.
      {260, 336, 4}, {772, 772}, {780, 796, 4}, {804, 804}, {809, 845, 4},
      // Toolkits.
      {512, 551}, {1792, 1867}, {1872, 1875}, {1881, 1884}, {1888, 1894}, {1904, 1908}, {1920, 1930},
      {1936, 1941}, {1952, 1959}, {1984, 1993},
      // MQ.
      {2001, 2014}, {2016, 2027}, {2029, 2031}, {2033, 2053}, {2055, 2059}, {2061, 2063},
      {2065, 2072}, {2075, 2080}, {2082, 2082}, {2085, 2087}, {2090, 2104}, {2109, 2120},
      {2127, 2127}, {2129, 2132}, {2138, 2138}, {2140, 2140}, {2143, 2146}, {2150, 2150},
      {2157, 2157}, {2160, 2163}, {2173, 2173}, {2182, 2184}, {2186, 2186}, {2192, 2199},
      {2201, 2204}, {2206, 2209}, {2216, 2219}, {2222, 2227}, {2280, 2296}};
  auto listed = [&](int code) {
    for (const Range& r : ranges) {
      if (code >= r.first && code <= r.last && (code - r.first) % r.step == 0) return true;
    }
    return false;
  };
  int known = 0;
  for (int code = 256; code <= 2400; ++code) {
    if (code > 1280 && code < 1536) continue;  // system errors
    const std::string text = ErrorMsg(code);
    if (listed(code)) {
      EXPECT_NE(text, Unknown(code)) << "code " << code;
      if (code > 2000) {
        EXPECT_EQ(text.rfind("MQRC_", 0), 0u) << "code " << code;
      }
      ++known;
    } else {
      EXPECT_EQ(text, Unknown(code)) << "code " << code;
    }
  }
  EXPECT_EQ(known, 155 + 37 + 40 + 131 + 168);
}

TEST(GuardCoreVersion, WritesTheTerminatedVersionTextInsideTheBuffer) {
  const std::string full = std::string("GuardCore: ") + GUARD_BUILD_ID + "d ";
  const std::string expected = full.substr(0, 20);

  char large[64];
  std::memset(large, 'x', sizeof large);
  GuardCoreVersion(large, sizeof large);
  EXPECT_STREQ(large, expected.c_str());
  for (size_t i = expected.size(); i <= 20; ++i) EXPECT_EQ(large[i], '\0') << i;
  for (size_t i = 21; i < sizeof large; ++i) EXPECT_EQ(large[i], 'x') << i;

  for (int length : {1, 8, 20, 21}) {
    char small[32];
    std::memset(small, 'x', sizeof small);
    GuardCoreVersion(small, length);
    EXPECT_EQ(std::string(small), full.substr(0, std::min<size_t>(length - 1, 20))) << length;
    for (size_t i = static_cast<size_t>(length); i < sizeof small; ++i) EXPECT_EQ(small[i], 'x') << length;
  }

  char untouched[4] = {'x', 'x', 'x', 'x'};
  GuardCoreVersion(untouched, 0);
  EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

}  // namespace
