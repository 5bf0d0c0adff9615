// Every cipher type through envelopes and ranges. The cipher choice is kept
// per process, so each type runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/range_crypt.h"
#include "protect/ranges.h"
#include "tests/protect/cipher_settings.h"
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
      const int rc = EncryptWithRanges(kAnchorAppl, "BOB", in, inLen, out.data(), &len, n, two, nullptr, 4);
      if (rc == kInvalidRequest) {
        std::printf(" ranges(%ld) refused;", n);
        continue;
      }
      if (rc != kOk) return 3;
      out.resize(static_cast<size_t>(len));
      if (!OpensToPayload(out)) return 4;
      std::printf(" ranges(%ld) %d;", n, TypeByte(out));
    }
    FreeSenderKeyReuseAreas(&area->KeyReuseData);
    FreeReceiverKeyReuseAreas(&area->KeyReuseData);
    return 0;
  }).output;
}

// Under RC4 two ranges would share one key stream; they are refused rather
// than sealed with another cipher than the configured one.
std::string Expected(int type, bool rc4) {
  const std::string ranges2 = rc4 ? "Range encryption under RC4 takes one range; 2 were given\n ranges(2) refused;"
                                  : " ranges(2) " + std::to_string(type) + ";";
  return "envelope " + std::to_string(type) + " new keys " + (rc4 ? "2" : "1") + ";" + ranges2 + " ranges(1) " +
         std::to_string(type) + ";";
}

TEST(CipherTypes, EveryTypeRoundTripsAndRc4NeverReusesAKeyStream) {
  EXPECT_EQ(RunWithCipher(nullptr), Expected(2, false));
  for (const auto& c : testing::kCipherSettings) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(RunWithCipher(c.setting), Expected(c.type, c.type >= 4 && c.type <= 6));
  }
}

// In a child with PELORINE_SYM_ENCRYPT set: one clear range of the largest
// length, encrypted and opened by the message's own range table and by the
// caller giving its piece. Prints each opening's status and where the clear
// range landed.
std::string RunMaximalRange(const char* setting) {
  return RunInChild([setting] {
    setenv("PELORINE_SYM_ENCRYPT", setting, 1);
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    testing::MemoryKeys keys;
    keys.AddUser("BOB", "pw", 1024);
    testing::UseKeys use(keys);
    const std::string payload = "head" + std::string(kMaxRangeLength, 'r') + "tail";
    const RANGE range{4, kMaxRangeLength, 0};
    std::vector<uint8_t> msg(payload.size() + 4096);
    long len = static_cast<long>(msg.size());
    RANGE piece{};
    if (EncryptWithRanges(kAnchorAppl, "BOB", reinterpret_cast<const unsigned char*>(payload.data()),
                          static_cast<long>(payload.size()), msg.data(), &len, 1, &range, &piece, 4) != kOk)
      return 1;
    msg.resize(static_cast<size_t>(len));
    for (const RANGE* given : std::initializer_list<const RANGE*>{nullptr, &piece}) {
      std::vector<uint8_t> out(msg.size());
      long outLen = static_cast<long>(out.size());
      RANGE placed{};
      const int rc = AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), static_cast<long>(msg.size()), out.data(),
                                &outLen, nullptr, nullptr, given, given ? 1 : 0, given ? &placed : nullptr, nullptr);
      const bool same = rc == kOk && std::string(out.begin(), out.begin() + outLen) == payload;
      std::printf(" %s %d %s;", given ? "offsets" : "table", rc, same ? "same" : "differs");
      if (given) std::printf(" placed %d %d;", placed.offset, placed.length);
    }
    return 0;
  }).output;
}

TEST(CipherTypes, EveryTypeOpensAMaximalRangeByTableAndByGivenOffsets) {
  for (const auto& c : testing::kCipherSettings) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(RunMaximalRange(c.setting),
              " table 0 same; offsets 0 same; placed 4 " + std::to_string(kMaxRangeLength) + ";");
  }
}

}  // namespace
}  // namespace guard
