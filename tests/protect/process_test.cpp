// Behaviour kept per process or written to the log, each case in a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "core/codepage.h"
#include "core/status.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/revocation.h"
#include "protect/sign.h"
#include "tests/protect/golden.h"
#include "tests/protect/memory_keys.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using testing::Golden;
using testing::RunInChild;

// In a child with the data area's debug switch on: reads a version-5 trailer
// of the given type whose sender CCSID 500 has no conversion table here.
testing::ChildResult ReadUnconvertibleTrailer(uint32_t type) {
  return RunInChild([type] {
    PPLRDAT area = nullptr;
    if (SetStaticArea(&area, 0) != kOk) return 1;
    area->PLRExitDebug = 1;
    setThreadLocalCCSID(819);
    Golden tr(kTrailerSize);
    tr.Be32(16, 500).Text(20, "U").Be32(68, 100).Byte(172, 4).Text(180, "MQSTR   ").Be32(192, 208);
    tr.Text(196, "APPL").Be32(200, 5).Be32(204, type);
    TRAILER host;
    return GetTrailer(kAnchorAppl, tr.bytes().data(), kTrailerSize, &host);
  });
}

TEST(ReceivedTextLog, FailedCcsidConversionIsReportedWhenDebugIsOn) {
  // A no-action trailer converts nothing; an enveloped one converts its user id.
  const auto quiet = ReadUnconvertibleTrailer(258);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.output, "");
  const auto logged = ReadUnconvertibleTrailer(257);
  EXPECT_EQ(logged.exit_code, 0);
  EXPECT_THAT(logged.output, HasSubstr("ConvertFields(): Warning - CCSID conversion failed with rc="));
  EXPECT_THAT(logged.output, HasSubstr("; using default conversion.\n"));
}

// Runs `body` in a child whose thread has a data area and whose keys are
// those of BOB (password "pw") alone.
testing::ChildResult RunWithBob(const std::function<int(PPLRDAT)>& body) {
  return RunInChild([&] {
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    testing::MemoryKeys keys;
    keys.AddUser("BOB", "pw", 1024);
    testing::UseKeys use(keys);
    return body(area);
  });
}

TEST(RevocationOutcomeTest, RevokedAndUnknownKeysAreLoggedAndRefused) {
  struct Case {
    int result, expected;
    const char* line;
  } cases[] = {
      {kOk, kOk, ""},
      {kOcspNoAnswer, kOk, ""},
      {kOcspRevoked, kOcspRevoked, "Encryption for userid: BOB failed.  Key revoked.\n"},
      {kOcspUnknown, kOcspUnknown, "Encryption for userid: BOB failed.  Key revoked.\n"},
      {kInvalidParameters, kInvalidParameters, ""},
  };
  for (const auto& c : cases) {
    const auto result = RunInChild([&] { return RevocationOutcome(c.result, "Encryption", "BOB") == c.expected; });
    EXPECT_EQ(result.exit_code, 1) << c.result;
    EXPECT_EQ(result.output, c.line);
  }
}

// Message protection carried without the certificate services that install
// the revocation checker: no key is used, whatever could be checked.
TEST(RevocationOutcomeTest, WithoutACheckerEveryKeyIsRefused) {
  const auto result = RunWithBob([](PPLRDAT) {
    SetDefaultRevocationChecker(nullptr);
    std::vector<unsigned char> msg(1024);
    long len = 1024;
    const int sealed = EnvelopeMsg(kAnchorAppl, "BOB", reinterpret_cast<const unsigned char*>("hello"), 5,
                                   msg.data(), &len, 4, nullptr, nullptr);
    const uint8_t entry[16] = {};
    const bool refused = sealed == kOcspUnknown && Revocation().CheckUser("BOB") == kOcspUnknown &&
                         Revocation().CheckEmbeddedChain(entry, {}) == kOcspUnknown;
    return refused ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Encryption for userid: BOB failed.  Key revoked.\n"));
  EXPECT_THAT(result.output, HasSubstr("no revocation checker is installed"));
}

// Signs twice in a child with the setting given (or unset) and reports the
// statuses and the trailers' algorithm bytes as "rc/alg rc/alg".
std::string SignTwiceWithSetting(const char* setting) {
  const auto result = RunInChild([setting] {
    if (setting) {
      setenv("PELORINE_SIGNING_ALGORITHM", setting, 1);
    } else {
      unsetenv("PELORINE_SIGNING_ALGORITHM");
    }
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    testing::MemoryKeys keys;
    keys.AddUser("SIGNER", "pw", 768);
    testing::UseKeys use(keys);
    for (int i = 0; i < 2; ++i) {
      std::vector<unsigned char> out(1024);
      long len = static_cast<long>(out.size());
      const int rc = SignMessage(kAnchorAppl, "SIGNER", "pw", reinterpret_cast<const unsigned char*>("m"), 1,
                                 out.data(), &len, 4, nullptr, nullptr, 0);
      std::printf("%d/%d ", rc, rc == kOk ? out[static_cast<size_t>(len) - 18] : -1);
    }
    return 0;
  });
  return result.output;
}

TEST(EnvelopeLog, DebugSwitchTracesTheKeyAndItsReuse) {
  const auto result = RunWithBob([](PPLRDAT area) {
    AllocateKeyReuseAreas(&area->KeyReuseData);
    std::vector<unsigned char> msg(1024), out(1024);
    long len = 1024;
    EnvelopeMsg(kAnchorAppl, "BOB", reinterpret_cast<const unsigned char*>("hello"), 5, msg.data(), &len, 4, nullptr,
                nullptr);
    area->KeyReuseData.KeyPLRExitDebug = 1;
    for (int i = 0; i < 2; ++i) {
      long outLen = 1024;
      if (AnalyzeMsg(kAnchorAppl, "BOB", "pw", msg.data(), len, out.data(), &outLen, nullptr, nullptr, nullptr, 0,
                     nullptr, nullptr) != kOk)
        return 1;
    }
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0);
  // The private key's length varies by a byte or two from key to key.
  std::string output = result.output;
  const size_t digits = output.find("priv_klen=") + 10;
  output.replace(digits, output.find(',', digits) - digits, "N");
  EXPECT_EQ(output,
            "OpenMsgEnvelope: KeyInUseFlag=1\n"
            " Calling RSADecrypt with blob_len=128, priv_klen=N, SLen=48, ModulusSize=1024\n"
                " Calling Encrypt with SLen=16, EncKeyLen=32\n"
                " Calling DecryptDES with inDLen=8, OutDLen=1024\n"
                "OpenMsgEnvelope: KeyInUseFlag=0\n"
                "Reusing symmetric key\n"
                " Calling DecryptDES with inDLen=8, OutDLen=1024\n");
}

TEST(SigningAlgorithmSetting, IsReadOnceAndHeldForTheProcess) {
  EXPECT_EQ(SignTwiceWithSetting(nullptr), "0/0 0/0 ");
  EXPECT_EQ(SignTwiceWithSetting("rsasha1"), "0/2 0/2 ");
  EXPECT_EQ(SignTwiceWithSetting("RsaMd5"), "0/1 0/1 ");
  // An unrecognised value fails the first signing, which says so; the next
  // signs with RSA-MD5.
  for (const char* unknown : {"DSA", "RSASHA-1", "RSASHA256"}) {
    EXPECT_EQ(SignTwiceWithSetting(unknown), std::string("PELORINE_SIGNING_ALGORITHM value <") + unknown +
                                                 "> is not recognised: this signing fails (1112), later ones use "
                                                 "RSAMD5\n1112/-1 0/1 ");
  }
}

}  // namespace
}  // namespace guard
