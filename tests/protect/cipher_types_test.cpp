// Every cipher type through envelopes and ranges. The cipher choice is kept
// per process, so each type runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/data_area.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/range_crypt.h"
#include "tests/protect/memory_keys.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using testing::RunInChild;

const std::string kPayload = "header <0123456789abcdef> middle <x> trailer text";

int8_t TypeByte(const std::vector<uint8_t>& msg) { return static_cast<int8_t>(msg[msg.size() - 19]); }

// Opens `msg` as BOB and compares it with the payload.
bool OpensToPayload(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(msg.size());
  long len = static_cast<long>(out.size());
  return AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), static_cast<long>(msg.size()), out.data(), &len, nullptr,
                    nullptr, nullptr, 0, nullptr, nullptr) == kOk &&
         std::string(out.begin(), out.begin() + len) == kPayload;
}

// In a child with PELORINE_SYM_ENCRYPT set: an envelope, a message of two
// ranges and one of one range, each opened again. Prints the cipher type
// each trailer carries and whether envelopes reused a key.
std::string RunWithCipher(const char* setting) {
  return RunInChild([setting] {
    if (setting) setenv("PELORINE_SYM_ENCRYPT", setting, 1);
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    testing::MemoryKeys keys;
    keys.AddUser("BOB", "pw", 1024);
    testing::UseKeys use(keys);
    AllocateKeyReuseAreas(&area->KeyReuseData);
    area->KeyReuseData.nKeyReusesMax = area->KeyReuseData.nKeyReusesLeft = 5;
    const auto* in = reinterpret_cast<const unsigned char*>(kPayload.data());
    const long inLen = static_cast<long>(kPayload.size());

    std::vector<uint8_t> out(4096);
    long reasons = 0;
    for (int i = 0; i < 2; ++i) {
      long len = 4096, reason = 0;
      out.resize(4096);
      if (EnvelopeMsg(kAnchorAppl, "BOB", in, inLen, out.data(), &len, 4, nullptr, &reason) != kOk) return 1;
      out.resize(static_cast<size_t>(len));
      if (!OpensToPayload(out)) return 2;
      reasons += reason;
    }
    std::printf("envelope %d new keys %ld;", TypeByte(out), reasons);

    const RANGE two[] = {{7, 18, 0}, {33, 3, 0}};
    for (long n : {2L, 1L}) {
      out.assign(4096, 0);
      long len = 4096;
      if (EncryptWithRanges(kAnchorAppl, "BOB", in, inLen, out.data(), &len, n, two, nullptr, 4) != kOk) return 3;
      out.resize(static_cast<size_t>(len));
      if (!OpensToPayload(out)) return 4;
      std::printf(" ranges(%ld) %d;", n, TypeByte(out));
    }
    FreeSenderKeyReuseAreas(&area->KeyReuseData);
    FreeReceiverKeyReuseAreas(&area->KeyReuseData);
    return 0;
  }).output;
}

std::string Expected(int type, bool rc4) {
  const int ranges2 = rc4 ? 2 : type;
  return "envelope " + std::to_string(type) + " new keys " + (rc4 ? "2" : "1") + "; ranges(2) " +
         std::to_string(ranges2) + "; ranges(1) " + std::to_string(type) + ";";
}

TEST(CipherTypes, EveryTypeRoundTripsAndRc4NeverReusesAKeyStream) {
  EXPECT_EQ(RunWithCipher(nullptr), Expected(2, false));
  const char* const settings[] = {"PBE ",   "RC2 ",   "TDES",   "RC4128", "RC4192", "RC4256", "RC5128", "RC5192",
                                  "RC5256", "RC6128", "RC6192", "RC6256", "AES128", "AES192", "aes256"};
  const int types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(settings[i]);
    EXPECT_EQ(RunWithCipher(settings[i]), Expected(types[i], types[i] >= 4 && types[i] <= 6));
  }
}

}  // namespace
}  // namespace guard
