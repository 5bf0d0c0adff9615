#include "protect/hardware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "protect/symcipher.h"
#include "tests/protect/environment.h"
#include "tests/support/child_process.h"

namespace {

using guard::testing::RunInChild;

// In a fresh child with PELORINE_HARDWARE_ENABLED set to `value` (or unset):
// two CCPOpen calls, printed as "<first second enabled>".
std::string OpenTwice(const char* value) {
  auto result = RunInChild([value] {
    guard::testing::SetOrUnset("PELORINE_HARDWARE_ENABLED", value);
    long reason = 5;
    cryptoCP* descriptor = nullptr;
    const int first = CCPOpen(&reason, &descriptor);
    if (descriptor == nullptr || reason != 0) return 1;
    cryptoCP* again = nullptr;
    const int second = CCPOpen(nullptr, &again);
    if (again != descriptor || descriptor->Crypto_Init != 8) return 2;
    std::printf("<%d %d %s>", first, second, descriptor->Crypto_Hw_Enabled);
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

TEST(HardwareSwitch, TheSettingIsReadOnceAndReported) {
  EXPECT_EQ(OpenTwice(nullptr), "<0 1097 >");
  EXPECT_EQ(OpenTwice("none"), "<1097 1097 NONE>");
  EXPECT_EQ(OpenTwice("nonesuchthing"), "<1097 1097 NONESUC>");
  EXPECT_EQ(OpenTwice("yes"), "<1109 1097 YES>");
}

TEST(HardwareSwitch, MissingDescriptorPointer) {
  auto result = RunInChild([] {
    long reason = 5;
    return CCPOpen(&reason, nullptr) == 1095 && reason == 0 ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0);
}

TEST(HardwareSwitch, SoftwareStillEncryptsWhenHardwareIsAskedFor) {
  auto result = RunInChild([] {
    setenv("PELORINE_HARDWARE_ENABLED", "YES", 1);
    cryptoCP* descriptor = nullptr;
    if (CCPOpen(nullptr, &descriptor) != 1109) return 1;
    unsigned char key[48] = {0}, body[64], back[64];
    const unsigned char plain[] = "still in software";
    int slen = 0;
    char type = 13;
    long length = sizeof body, back_length = sizeof back;
    if (EncryptDES(plain, sizeof plain, key, &slen, body, &length, &type, descriptor) != 0) return 2;
    if (DecryptDES(body, length, key, back, &back_length, &type, descriptor) != 0) return 3;
    return back_length == sizeof plain ? 0 : 4;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// CCA_Install answers -1 whatever happens; what it logs tells why.
std::string InstallTwice(const char* value) {
  auto result = RunInChild([value] {
    guard::testing::SetOrUnset("PELORINE_HARDWARE_ENABLED", value);
    cryptoCP* descriptor = nullptr;
    if (CCA_Install("TDES", nullptr) != -1) return 1;
    if (CCA_Install("SIGN", &descriptor) != -1) return 2;
    if (CCA_Install("GENERATE", &descriptor) != -1) return 3;
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

TEST(HardwareSwitch, InstallNeverSucceeds) {
  EXPECT_EQ(InstallTwice(nullptr),
            "CCA_Install: Invalid input parameter - ppCryptoCP\nCCA_Install: CCA Service not available.\n");
  EXPECT_EQ(InstallTwice("YES"),
            "CCA_Install: Invalid input parameter - ppCryptoCP\n"
            "CCA_Install: CCPOpen failed with (Cryptographic hardware not supported on this platform), reason(0)\n");
  EXPECT_EQ(InstallTwice("NONE"), "CCA_Install: Invalid input parameter - ppCryptoCP\n");
}

}  // namespace
