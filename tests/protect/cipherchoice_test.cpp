#include "protect/cipherchoice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "protect/symcipher.h"
#include "tests/support/child_process.h"

namespace {

using guard::testing::RunInChild;

struct Setting {
  const char* name;
  const char* value;
};

struct ChoiceCase {
  std::vector<Setting> settings;
  int encrypt;
  int decrypt;
};

// Runs in a fresh child: sets the variables, then reports both choices as
// exit code encrypt * 16 + decrypt.
int ChoicesWith(const std::vector<Setting>& settings) {
  auto result = RunInChild([&] {
    for (const char* name :
         {"PELORINE_SYM_ENCRYPT", "PELORINE_SYM_DECRYPT", "PELORINE_PBE_ENCRYPT", "PELORINE_PBE_DECRYPT"}) {
      unsetenv(name);
    }
    for (const Setting& s : settings) setenv(s.name, s.value, 1);
    char encrypt = -1, decrypt = -1;
    if (SetSymmetricEncryptType(&encrypt) != 0 || SetSymmetricDecryptType(&decrypt) != 0) return 255;
    return encrypt * 16 + decrypt;
  });
  return result.exit_code;
}

TEST(CipherChoice, SettingsSelectTypesEachInItsOwnProcess) {
  const ChoiceCase cases[] = {
      {{}, 0, 0},
      {{{"PELORINE_SYM_ENCRYPT", "aes256"}}, 15, 0},
      {{{"PELORINE_SYM_ENCRYPT", "RC2"}, {"PELORINE_SYM_DECRYPT", "RC2"}}, 2, 2},
      {{{"PELORINE_SYM_ENCRYPT", "RC2 "}, {"PELORINE_SYM_DECRYPT", "rc2 "}}, 2, 2},
      {{{"PELORINE_SYM_ENCRYPT", "pbe"}, {"PELORINE_SYM_DECRYPT", "AES256  "}}, 1, 15},
      {{{"PELORINE_SYM_ENCRYPT", "PBE "}}, 1, 0},
      {{{"PELORINE_PBE_ENCRYPT", ""}}, 1, 0},
      {{{"PELORINE_SYM_ENCRYPT", "DES"}, {"PELORINE_PBE_ENCRYPT", "no"}}, 1, 0},
      {{{"PELORINE_SYM_ENCRYPT", "TDES"}, {"PELORINE_PBE_ENCRYPT", "x"}}, 3, 0},
      {{{"PELORINE_SYM_DECRYPT", "TDES"}}, 0, 3},
      {{{"PELORINE_PBE_DECRYPT", "anything"}}, 0, 1},
      {{{"PELORINE_SYM_ENCRYPT", " AES128"}}, 0, 0},
  };
  for (const ChoiceCase& c : cases) {
    std::string label;
    for (const Setting& s : c.settings) label += std::string(s.name) + "=<" + s.value + "> ";
    EXPECT_EQ(ChoicesWith(c.settings), c.encrypt * 16 + c.decrypt) << label;
  }
}

TEST(CipherChoice, EveryNameMapsToItsType) {
  const std::array<const char*, 15> names{"PBE ",   "RC2 ",   "TDES",   "RC4128", "RC4192",
                                          "RC4256", "RC5128", "RC5192", "RC5256", "RC6128",
                                          "RC6192", "RC6256", "AES128", "AES192", "AES256"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ChoicesWith({{"PELORINE_SYM_ENCRYPT", names[i]}, {"PELORINE_SYM_DECRYPT", names[i]}}),
              static_cast<int>(i + 1) * 17)
        << names[i];
  }
}

TEST(CipherChoice, ARecognisedChoiceIsKeptAnUnsetOneIsReadAgain) {
  auto result = RunInChild([] {
    unsetenv("PELORINE_SYM_ENCRYPT");
    unsetenv("PELORINE_PBE_ENCRYPT");
    char type = -1;
    SetSymmetricEncryptType(&type);
    if (type != 0) return 1;
    setenv("PELORINE_SYM_ENCRYPT", "RC6192", 1);
    SetSymmetricEncryptType(&type);
    if (type != 11) return 2;
    setenv("PELORINE_SYM_ENCRYPT", "AES128", 1);
    SetSymmetricEncryptType(&type);
    if (type != 11) return 3;
    return SetSymmetricEncryptType(nullptr) == 0 ? 0 : 4;
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// A value that names no cipher is said once, with what it gives; an
// unrecognised restriction accepts nothing rather than everything.
TEST(CipherChoice, UnrecognisedValuesAreLoggedOnceAndNeverLiftTheRestriction) {
  auto choices = [](const std::vector<Setting>& settings) {
    return RunInChild([&] {
      for (const char* name :
           {"PELORINE_SYM_ENCRYPT", "PELORINE_SYM_DECRYPT", "PELORINE_PBE_ENCRYPT", "PELORINE_PBE_DECRYPT"}) {
        unsetenv(name);
      }
      for (const Setting& s : settings) setenv(s.name, s.value, 1);
      char encrypt = 0, decrypt = 0;
      for (int i = 0; i < 3; ++i) {
        if (SetSymmetricEncryptType(&encrypt) != 0 || SetSymmetricDecryptType(&decrypt) != 0) return 1;
      }
      std::printf("[%d %d]", encrypt, decrypt);
      return 0;
    }).output;
  };
  EXPECT_EQ(choices({{"PELORINE_SYM_ENCRYPT", "AES-256"}, {"PELORINE_SYM_DECRYPT", "AES-256"}}),
            "PELORINE_SYM_ENCRYPT value <AES-256> is not recognised: RC2 is used instead\n"
            "PELORINE_SYM_DECRYPT value <AES-256> is not recognised: every decryption is refused (1098)\n"
            "[0 -1]");
  EXPECT_EQ(choices({{"PELORINE_SYM_ENCRYPT", "DES"}, {"PELORINE_PBE_ENCRYPT", "x"}, {"PELORINE_PBE_DECRYPT", "x"},
                     {"PELORINE_SYM_DECRYPT", "RC2-"}}),
            "PELORINE_SYM_ENCRYPT value <DES> is not recognised: PBE is used instead\n"
            "PELORINE_SYM_DECRYPT value <RC2-> is not recognised: every decryption is refused (1098)\n"
            "[1 -1]");
  EXPECT_EQ(choices({{"PELORINE_SYM_DECRYPT", ""}}), "[0 0]");
}

// Decrypts an RC2 body (trailer type `type`) and an AES body under a
// restriction; reports the two statuses as exit code (s1 == 0) + 2 * (s2 == 0)
// or 100 + which one returned something other than 0 or 1098.
int DecryptUnder(const char* restriction, const char* pbe_restriction, char first_type, char second_type) {
  auto result = RunInChild([&] {
    unsetenv("PELORINE_SYM_DECRYPT");
    unsetenv("PELORINE_PBE_DECRYPT");
    if (restriction) setenv("PELORINE_SYM_DECRYPT", restriction, 1);
    if (pbe_restriction) setenv("PELORINE_PBE_DECRYPT", pbe_restriction, 1);
    unsigned char key[48] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                             18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    const unsigned char plain[20] = "restricted payload";
    int verdict = 0;
    int bit = 1;
    for (char type : {first_type, second_type}) {
      unsigned char body[48], out[48];
      long length = sizeof body;
      int slen = 0;
      char encrypt_as = type;
      if (EncryptDES(plain, sizeof plain, key, &slen, body, &length, &encrypt_as, nullptr) != 0) return 200;
      long out_length = sizeof out;
      int rc = DecryptDES(body, length, key, out, &out_length, &type, nullptr);
      if (rc == 0)
        verdict += bit;
      else if (rc != 1098)
        return 100 + bit;
      bit *= 2;
    }
    return verdict;
  });
  return result.exit_code;
}

TEST(CipherChoice, DecryptionRestriction) {
  EXPECT_EQ(DecryptUnder(nullptr, nullptr, 13, 0), 3);  // no restriction
  EXPECT_EQ(DecryptUnder("TDES", nullptr, 13, 0), 0);   // both refused
  EXPECT_EQ(DecryptUnder("TDES", nullptr, 3, 13), 1);   // only triple DES
  EXPECT_EQ(DecryptUnder("RC2 ", nullptr, 0, 2), 3);    // type 0 is RC2
  EXPECT_EQ(DecryptUnder(nullptr, "", 0, 1), 2);        // PBE only: type 0 refused
  EXPECT_EQ(DecryptUnder("aes256", "x", 15, 14), 1);
  EXPECT_EQ(DecryptUnder("AES-256", nullptr, 15, 0), 0);  // misspelt: nothing accepted
  EXPECT_EQ(DecryptUnder("RC2", nullptr, 2, 13), 1);      // without its blank: RC2 alone
  EXPECT_EQ(DecryptUnder("rc2", nullptr, 0, 2), 3);
}

}  // namespace
